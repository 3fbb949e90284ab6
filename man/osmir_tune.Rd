\name{osmir_tune}
\alias{osmir_tune}
\alias{print.osmir_tune}
\alias{plot.osmir_tune}
\title{Tune an osmir model by cross-validation over a grid}
\description{
  Cross-validates every combination of the given costs, gammas, kernels
  and numbers of epochs on one set of stratified folds, returns the table
  of accuracies and trains the best setting again on all rows. Each fold
  of a classifier is one compiled job of every grid point (and every pair
  of classes of it), on the threads and, under a \code{future::plan()}
  other than sequential, on the plan's workers in chunks; with settings in
  \code{...} that the job does not read (such as \code{na.action}), and
  for a regression, the trainings (one per grid point and fold) run through
  \pkg{future.apply} instead. Under one \code{set.seed()} the table and
  the model are the same for every plan and number of workers.
}
\usage{
osmir_tune(x, y, cost = 2^(-2:6), gamma = NULL, kernel = "radial",
           epochs = 1, folds = 5, refit = TRUE, ...)

\method{print}{osmir_tune}(x, ...)

\method{plot}{osmir_tune}(x, kernel = x$best$kernel, epochs = x$best$epochs,
     col = grDevices::hcl.colors(20L, "viridis"), ...)
}
\arguments{
  \item{x}{a numeric matrix or data frame, as for \code{\link{osmir}()};
    or a formula such as \code{class ~ .}, with its \code{data} (and
    \code{subset} and \code{na.action}) given by name in \code{...} and
    \code{y} left out: the grid is then tuned on the model matrix that
    \code{osmir()}'s formula method builds, and the refitted
    \code{model} is a formula model, whose call is that of
    \code{osmir()} at the best point. For the methods, the result of
    \code{osmir_tune()}.}
  \item{y}{the classes of the rows, as for \code{\link{osmir}()}, or the
    targets of a regression (a numeric \code{y} of more than two values,
    or any numbers with \code{type = "eps-regression"} in \code{...}).}
  \item{cost, gamma, epochs}{vectors of the values to try. \code{gamma}
    \code{NULL} is \code{1 / ncol(x)}, \code{osmir()}'s default; it is not
    varied for the linear kernel, whose rows have \code{gamma} \code{NA}.}
  \item{kernel}{the kernels to try: any of \code{"radial"},
    \code{"linear"}, \code{"polynomial"} and \code{"sigmoid"}.}
  \item{folds}{the number of folds, from 2 to the number of rows; every
    class needs at least two rows.}
  \item{refit}{train the best setting on all rows and return it as
    \code{model}.}
  \item{...}{for \code{osmir_tune()}, further arguments of
    \code{\link{osmir}()} used for every training (such as
    \code{class.weights}, \code{selection} or \code{degree}); \code{cross}
    and \code{probability} are refused. For \code{plot()}, arguments of
    \code{\link[graphics]{image}()}.}
  \item{col}{the colours of the heat map.}
}
\details{
  Each training gets an equal share of the threads (see \code{threads} in
  \code{\link{osmir}()}) among the plan's workers, unless \code{...}
  gives \code{threads}.

  The folds are drawn from the user's random-number stream on the main
  process, as in \code{osmir(cross = )}: the rows of each class are dealt
  to the folds in a random order. Every training gets a random stream of
  its own, drawn before it runs. The best setting is the one with
  the highest accuracy, the first in the table's order among equals. A
  regression's folds are drawn at random, its table has \code{MSE}, the
  mean squared error over all held-out rows, and \code{sd}, that of the
  folds' errors, and the best setting has the lowest \code{MSE}.
  Training times are not part of the table, since they depend on the
  plan.

  \code{plot()} draws the accuracy over cost and gamma for one kernel and
  one number of epochs (by default those of the best setting) as a heat
  map with the accuracies written into its cells.
}
\value{
  An object of class \code{"osmir_tune"}: a list with \code{results} (a
  data frame with the columns \code{kernel}, \code{cost}, \code{gamma},
  \code{epochs}, \code{accuracy}, the percentage of all rows classified
  correctly when held out, and \code{sd}, the standard deviation of the
  folds' accuracies), \code{best} (its best row), \code{folds} (the fold
  of every row) and \code{model} (the best setting trained on all rows, or
  \code{NULL} for \code{refit = FALSE}).
}
\seealso{\code{\link{osmir}}, \code{\link{osmirModelInfo}} for caret,
  \code{\link{osmir_parsnip_fit}} for tidymodels.}
\examples{
set.seed(1)
tuned <- osmir_tune(iris[, 1:4], iris$Species, cost = c(1, 10),
                    gamma = c(0.1, 1), folds = 3)
tuned
plot(tuned)
\dontrun{
# The same table with the trainings spread over four processes:
future::plan(future::multisession, workers = 4)
set.seed(1)
osmir_tune(iris[, 1:4], iris$Species, cost = c(1, 10), gamma = c(0.1, 1),
           folds = 3)
}
}
