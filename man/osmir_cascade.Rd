\name{osmir_cascade}
\alias{osmir_cascade}
\title{Train one osmir model in parts: cascade training}
\description{
  Splits the training rows into parts, trains the parts side by side (on
  the threads of this process, or on the workers of the current
  \pkg{future} plan), and merges the models pairwise down to one model,
  as in the cascade SVM of Graf et al., "Parallel Support Vector
  Machines: The Cascade SVM", NIPS 2004. Each merge trains the support
  vectors of two models, starting from both models' coefficients (a warm
  start). The final model then goes back to every part (the feedback):
  the rows that break its optimality conditions are trained in with the
  final support vectors, starting from the final coefficients, until no row of
  any part breaks them. The result is an ordinary \code{"osmir"} model for
  \code{\link{predict.osmir}}. Works for two classes, for every pair of
  a many-class problem, for regression and for one class models.
}
\usage{
osmir_cascade(x, y = NULL, parts = 4, rounds = 10,
              kernel = c("radial", "linear", "polynomial", "sigmoid"),
              cost = 1, gamma = NULL, degree = 3, coef0 = 0,
              scale = TRUE, epochs = 1,
              selection = c("random", "violation", "margin"),
              bias = TRUE, tolerance = 0.001, cachesize = 256,
              class.weights = NULL, threads = NULL, type = NULL,
              epsilon = 0.1, nu = 0.5, ...)
}
\arguments{
  \item{x}{either a numeric matrix or data frame of training rows, with
    their classes in \code{y}, which the main process splits into
    \code{parts} at random (every class dealt evenly to the parts); or a
    formula such as \code{class ~ .}, with its \code{data} (and
    \code{subset} and \code{na.action}) given by name and \code{y} left
    out, whose model matrix (built as by \code{\link{osmir}()}'s formula
    method) is split so, and the model is a formula model; or a
    list of parts, one per worker task, each of them
    \itemize{
      \item a list with elements \code{x} (a numeric matrix or data frame)
        and \code{y} (the classes of its rows), shipped to the worker;
      \item the path of an \code{.rds} file holding such a list, read by
        the worker (the path is the worker's: give one that exists where
        the worker runs);
      \item a function of no arguments that returns such a list, called on
        the worker, for example one that reads a file in another format.
    }
    Loaded parts never pass through the main process: each worker loads
    its own part, first to agree on the classes and the scaling, then for
    the first layer and for every round of feedback. Every part must hold
    rows of every class.}
  \item{y}{the classes or targets of the rows of a matrix \code{x}, as in
    \code{\link{osmir}()}, or \code{NULL} for a one class model;
    \code{NULL} when \code{x} is a list of parts.}
  \item{parts}{the number of parts P of a matrix \code{x}; every class
    needs at least P rows (a regression or one class model P rows in all).
    One part is the ordinary training
    (\code{\link{osmir}()} in this process). For a list of parts it is
    their number and may be left out.}
  \item{rounds}{for a list of parts, the most rounds of feedback; the
    feedback stops earlier as soon as no row breaks the optimality
    conditions (after three to six rounds in the benchmark). Rows in
    memory are checked by one training of all rows from the cascade's
    model, whose finishing takes in the rows that break the conditions
    round by round until none does. 0 skips the feedback.}
  \item{kernel, cost, gamma, degree, coef0, scale, epochs, selection, bias,
    tolerance, cachesize, class.weights}{as in \code{\link{osmir}()}, for
    every training of the cascade; \code{gamma = NULL} means
    \code{1 / ncol(x)}. The scaling of loaded parts is formed from the
    column statistics of all parts together. Every training finishes over
    all of its rows.}
  \item{threads}{the threads of this process that the trainings of a step
    share, as in \code{\link{osmir}()}; on a worker of a future plan, the
    threads are shared among the plan's workers.}
  \item{type, epsilon, nu}{the problem, as in \code{\link{osmir}()}:
    \code{"C-classification"}, \code{"eps-regression"} (the default for a
    numeric \code{y} of more than two values) or
    \code{"one-classification"} (the default without \code{y}), with the
    tube's width \code{epsilon} of a regression and the share \code{nu}
    of a one class model. A one class cascade keeps the sum of the
    coefficients at \code{nu} times all rows in every merge. Parts given
    as a list train classifiers.}
  \item{...}{not used; other arguments of \code{osmir()} (probabilities,
    cross-validation, stop rules) are an error.}
}
\details{
  Every step (the parts of the first layer, each layer of merges, the
  check of every row) is one call of the compiled core that runs its
  trainings side by side on \code{threads} threads, over rows given once
  and shared by their indices. Under a \code{future::plan()} other than
  sequential, the first layer and large layers of merges go to the
  workers in chunks, one call per worker with the rows of its parts;
  loaded parts are trained and checked by the workers that load them: \code{plan(multisession, workers = 4)} on one
  machine, \code{plan(cluster, workers = c("host1", "host2"))} on several
  machines, or a scheduler through \pkg{future.batchtools}. The split and
  a random-number stream for every training are drawn on the main process
  from its stream, so under one \code{set.seed()} the model is the same
  for every plan, number of workers and threads, given the same
  \code{parts}. The merges of small sets (fewer than 20000 rows in a
  layer) run in this process, where a round trip to the workers costs
  more than they do.

  The feedback checks each row that is not a support vector against the
  final model: a row breaks the conditions when
  \eqn{y f(x) < 1 - \mathrm{tolerance}}{y f(x) < 1 - tolerance} in a pair
  of its class, when its target lies farther than \code{epsilon} plus the
  tolerance from \eqn{f(x)}{f(x)} (regression), or when
  \eqn{f(x) < -\mathrm{tolerance}}{f(x) < -tolerance} (one class). These rows, the ones a training of the part with the
  final support vectors would take in, are trained together with the
  final support vectors from the final coefficients, which makes the next
  final model. When no row breaks the conditions the final model meets
  them over every training row, as the training of all rows in one
  process does with its finishing over every example; the two models
  then agree to the tolerance.

  A task that fails stops the training with an error that names the part
  (or the merge) and says what went wrong, such as a part that could not
  be loaded; a worker that is lost gives an error that names the part it
  was running. In either case every other task of the step is waited for
  before the error, and no model is returned.

  \code{bench/cascade.R} in the sources measures the cascade against one
  process on mlbench's twonorm with 200000 rows (and up to a million).
}
\value{
  A model of class \code{"osmir"}, as \code{\link{osmir}()} returns it
  (without probabilities or cross-validation). \code{index} numbers the
  support vectors' rows in \code{x}, or, for a list of parts, in the parts
  one after another; \code{nobs} counts all rows; \code{converged} is
  \code{TRUE} when the last training converged and the feedback found no
  row breaking the optimality conditions. \code{cascade} holds \code{parts},
  the rows of each part (\code{rows}), the support vectors of every layer
  (\code{layers}), the feedback \code{rounds} taken, the rows each round
  brought in (\code{new}; for rows in memory the support vectors that the
  check of every row brought in, in all) and whether the feedback settled
  (\code{converged}). A feedback that has not settled after \code{rounds}
  rounds warns.
}
\references{
  Graf, H. P. et al. (2004). Parallel support vector machines: the cascade
  SVM. In \emph{Advances in Neural Information Processing Systems} 17, MIT
  Press.
}
\seealso{\code{\link{osmir}}, \code{\link{osmir_continue}},
  \code{\link{predict.osmir}}}
\examples{
set.seed(1)
model <- osmir_cascade(iris[, 1:4], iris$Species, parts = 2)
model$cascade$layers
table(predict(model, iris[, 1:4]), iris$Species)

\dontrun{
# Parts that every worker reads itself, on a cluster of machines that
# see the same files:
future::plan(future::cluster, workers = c("host1", "host2"))
parts <- sprintf("/shared/train-part-\%d.rds", 1:4)  # each list(x = , y = )
set.seed(1)
model <- osmir_cascade(as.list(parts), cost = 10)
}
\donttest{
# A cluster of local R processes stands in for several machines:
cl <- parallel::makePSOCKcluster(2)
old <- future::plan(future::cluster, workers = cl)
set.seed(1)
local <- osmir_cascade(iris[, 1:4], iris$Species, parts = 2)
future::plan(old)
parallel::stopCluster(cl)
identical(local$SV, model$SV)
}
}
\keyword{classif}
