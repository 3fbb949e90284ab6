\name{osmir_cascade}
\alias{osmir_cascade}
\title{Train one osmir model across many workers: cascade training}
\description{
  Splits the training rows into parts, trains each part on a worker of the
  current \pkg{future} plan, and merges the models pairwise down to one
  model, as in the cascade SVM of Graf et al., "Parallel Support Vector
  Machines: The Cascade SVM", NIPS 2004. Each merge trains the support
  vectors of two models, starting from both models' coefficients (a warm
  start). The final model then goes back to every part (the feedback):
  the rows that break its margin conditions are trained in with the final
  support vectors, starting from the final coefficients, until no row of
  any part breaks them. The result is an ordinary \code{"osmir"} model for
  \code{\link{predict.osmir}}. Works for two classes and for every pair of
  a many-class problem.
}
\usage{
osmir_cascade(x, y = NULL, parts = 4, rounds = 10,
              kernel = c("radial", "linear", "polynomial", "sigmoid"),
              cost = 1, gamma = NULL, degree = 3, coef0 = 0,
              scale = TRUE, epochs = 1,
              selection = c("random", "violation", "margin"),
              bias = TRUE, tolerance = 0.001, cachesize = 256,
              class.weights = NULL, ...)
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
  \item{y}{the classes of the rows of a matrix \code{x}, as in
    \code{\link{osmir}()}; \code{NULL} when \code{x} is a list of parts.}
  \item{parts}{the number of parts P of a matrix \code{x}; every class
    needs at least P rows. One part is the ordinary training
    (\code{\link{osmir}()} in this process). For a list of parts it is
    their number and may be left out.}
  \item{rounds}{the most rounds of feedback; the feedback stops earlier as
    soon as no row breaks the margin conditions (after three to six
    rounds in the benchmark). 0 skips it.}
  \item{kernel, cost, gamma, degree, coef0, scale, epochs, selection, bias,
    tolerance, cachesize, class.weights}{as in \code{\link{osmir}()}, for
    every training of the cascade; \code{gamma = NULL} means
    \code{1 / ncol(x)}. The scaling of loaded parts is formed from the
    column statistics of all parts together. Every training finishes over
    all of its rows.}
  \item{...}{not used; other arguments of \code{osmir()} (probabilities,
    cross-validation, stop rules) are an error.}
}
\details{
  Every task (a part of the first layer, a merge, a feedback check, the
  training after a feedback round) runs as a future under the user's
  \code{future::plan()}: \code{plan(multisession, workers = 4)} on one
  machine, \code{plan(cluster, workers = c("host1", "host2"))} on several
  machines, or a scheduler through \pkg{future.batchtools}. The split and
  a random-number stream for every task are drawn on the main process
  from its stream, so under one \code{set.seed()} the model is the same
  for every plan and number of workers, given the same \code{parts}.
  The merges of small sets (fewer than 20000 rows in a layer) run in one
  task, where a round trip to the workers costs more than they do.

  The feedback checks each row that is not a support vector against the
  final model: a row breaks the margin conditions when
  \eqn{y f(x) < 1 - \mathrm{tolerance}}{y f(x) < 1 - tolerance} in a pair
  of its class. These rows, the ones a training of the part with the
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
  process on mlbench's twonorm with 200000 rows and on its Shuttle.
}
\value{
  A model of class \code{"osmir"}, as \code{\link{osmir}()} returns it
  (without probabilities or cross-validation). \code{index} numbers the
  support vectors' rows in \code{x}, or, for a list of parts, in the parts
  one after another; \code{nobs} counts all rows; \code{converged} is
  \code{TRUE} when the last training converged and the feedback found no
  row breaking the margin conditions. \code{cascade} holds \code{parts},
  the rows of each part (\code{rows}), the support vectors of every layer
  (\code{layers}), the feedback \code{rounds} taken, the rows each round
  brought in (\code{new}) and whether the feedback settled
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
