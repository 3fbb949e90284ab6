\name{osmir_continue}
\alias{osmir_continue}
\title{Continue training an osmir model on new rows}
\description{
  Takes a trained model and new rows with their classes and returns the
  model trained further, without the rows it has already seen: the core
  starts from the model's support vectors and their coefficients (a warm
  start), offers the new rows online and finishes over the support vectors
  and the new rows together. Works for two classes and for every pair of a
  many-class model, for a model trained on sparse data (which stays
  sparse, whatever form the new rows take) and for a model read back with
  \code{readRDS()}.
  (\code{update(model, cost = 10)} keeps its usual meaning: it refits the
  model from its call with changed arguments.)
}
\usage{
osmir_continue(object, x, y = NULL, epochs = 1,
               selection = object$selection, finish = object$finish,
               stop = c("none", "steps", "svs", "seconds"),
               stop_value = NULL, verbose = FALSE, ..., keep = NULL,
               threads = NULL)
}
\arguments{
  \item{object}{a model returned by \code{\link{osmir}()} (without
    \code{probability}, whose sigmoids belong to the old training).}
  \item{x}{the new rows: for a model of the default method a matrix, a
    data frame or a sparse matrix (as \code{\link{osmir}()} takes them)
    with the training columns (matched as by
    \code{\link{predict.osmir}}); for a formula model a data frame with the
    formula's variables, the response among them. They are scaled with the
    model's stored scaling and must not contain \code{NA}, \code{NaN} or
    \code{Inf}.}
  \item{y}{for a model of the default method, the class of every new row,
    one of the model's classes; \code{NULL} for a formula model.}
  \item{epochs, selection, finish, stop, stop_value, verbose}{as in
    \code{\link{osmir}()}, for the new training. The first pass offers the
    new rows; later passes offer the support vectors again as well. The
    kernel, cost, class weights, tolerance, cache and finishing over every
    example are the model's.}
  \item{...}{not used; other arguments are an error.}
  \item{keep}{the budget of kept rows of the continued model: at most this
    many of the rows it learnt from (a sample of each class and the
    support vectors that left it), trained on again by its next
    continuation. \code{NULL} takes the budget of \code{object} (a model
    of \code{\link{osmir_stream}()} or an earlier continuation), else
    5000; 0 keeps none.}
  \item{threads}{as in \code{\link{osmir}()}.}
}
\details{
  The continued training solves the SVM problem over the model's support
  vectors, the rows it kept (see \code{keep}) and the new rows. Rows of
  the earlier trainings that were neither support vectors nor kept are
  gone; where they matter the result differs from a training on all rows.
  On kernlab's spam (2700 rows, then 300 more) the continued model's test
  accuracy was that of the training on all 3000 rows within 0.1 points, at
  0.31 of its time (15 cores, one thread).

  \strong{Order.} New rows of other classes than the old ones (a
  continuation on one class, then on another) move the model; the support
  vectors of the other classes drop out, and without kept rows nothing
  brings them back: on two Gaussian classes in 5 dimensions, a model of
  270 rows of one class and 30 of the other continued on the rest of each
  class in turn lost 17 points of accuracy against a training on all 1200
  rows, and was within 0.2 points with \code{keep = 400}. A model of
  \code{\link{osmir}()} keeps no rows, so its first continuation has its
  support vectors only; from then on the continued model keeps rows for
  the next. To continue a model in such an order from its first rows,
  train it with \code{\link{osmir_stream}()} on one chunk (which keeps its
  rows), or on all the rows together with \code{\link{osmir}()}. See
  \code{\link{osmir_stream}} for what a class-sorted order still costs.

  A new row equal to a support vector or a kept row of the same class (or
  to an earlier new row) is skipped, so that a row offered again does not
  become a support vector twice; it still counts in \code{nobs}. With no
  new rows the model is returned unchanged. The training shows its
  progress as \code{\link{osmir}()} does (a bar of the examples offered
  for two classes, of the pairs for more).

  A regression continues in the same way, from the coefficients and the
  (scaled) targets of its support vectors, which the model keeps in
  \code{targets}; the new targets are scaled as the model's were. A one
  class model cannot be continued: its coefficients sum to \code{nu}
  times the rows, which new rows change.
}
\value{
  A model like that of \code{\link{osmir}()}. \code{SV}, \code{coefs},
  \code{rho}, \code{nSV}, \code{tot.nSV} and \code{converged} are those of
  the continued training; \code{index} numbers the rows of the support
  vectors within the support vectors of \code{object} followed by the new
  rows (less the repeated ones) and the kept rows; \code{nobs} counts
  every row the model has learnt from; \code{kept}, \code{kept_seen} and
  \code{keep} are as for \code{\link{osmir_stream}()};
  \code{continued} holds the number of new rows of each continuation;
  \code{time} is this training's. A cross-validation of \code{object} is
  dropped: it does not describe the new model. A model of two classes
  also holds \code{live}, its training kept alive (the kernel cache and
  the solver of the continuation, cut down to the support vectors, in an
  external pointer that R frees with the model): continuing it again goes
  on from there instead of starting warm. The first continuation of a
  model takes its live training over, so a copy continued later, and a
  model read back with \code{readRDS()} (whose pointer is empty), start
  warm from their support vectors, to the same optimum.
}
\seealso{\code{\link{osmir}}, \code{\link{predict.osmir}}}
\examples{
set.seed(1)
first <- sample(150, 100)
model <- osmir(Species ~ ., data = iris[first, ])
model <- osmir_continue(model, iris[-first, ])
model$nobs
table(predict(model, iris), iris$Species)
}
\keyword{classif}
