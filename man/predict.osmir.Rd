\name{predict.osmir}
\alias{predict.osmir}
\title{Classify new data with a trained osmir model}
\description{
  Returns the classes, the decision values or the class probabilities of
  new examples under a model trained by \code{\link{osmir}()}.
}
\usage{
\method{predict}{osmir}(object, newdata, type = c("class", "decision", "prob"), ...,
        threads = NULL)
}
\arguments{
  \item{object}{a model returned by \code{\link{osmir}()}.}
  \item{newdata}{the examples to classify: a matrix or a data frame, or
    a sparse matrix of a class \code{\link{osmir}} accepts, whether the
    model was trained on dense or on sparse data. For a
    model of the default method it must have the training columns (by name
    when both have column names, otherwise by position); by name, other
    columns are left out. A sparse \code{newdata} may have fewer columns
    than the training data: the missing last columns are read as empty,
    as a file without values in them gives. It may have more only when
    the extra columns hold no value. Sparse rows stay sparse, except for a
    model trained on dense data with centred columns, whose centring makes
    the rows dense. For a formula
    model it must hold the variables of the formula, and it goes through
    the model's terms.}
  \item{type}{\code{"class"} for the classes, \code{"decision"} for the
    decision values, \code{"prob"} for the class probabilities (for a
    model trained with \code{probability = TRUE}). For a regression,
    \code{"class"} (the default) gives the predicted targets; for novelty
    detection \code{TRUE} for an inlier (decision value at least 0) and
    \code{FALSE} for an outlier; \code{"decision"} gives
    \eqn{\sum_j \beta_j K(x_j, x) - \rho}{sum beta_j K(x_j, x) - rho} for
    both, in scaled units for a regression with scaled targets.}
  \item{...}{not used; other arguments are an error.}
  \item{threads}{(named only) the threads of the compiled prediction, a
    whole number of at least 1; each thread takes whole rows, so the
    results are the same for every number of threads. \code{NULL}, the
    default, takes the option \code{osmirR.threads}, and without it the
    cores available to the process, at most 4, as for
    \code{\link{osmir}()}.}
}
\details{
  The new data are scaled with the centres and scales of the training
  data. The decision value of a row \eqn{z} is
  \eqn{\sum_k coefs_k K(SV_k, z) - rho}{sum_k coefs[k] K(SV[k, ], z) - rho},
  positive for the +1 class (the second level); a decision value of 0
  counts as +1. A row with \code{NA}, \code{NaN} or \code{Inf} gets
  \code{NA}.

  With more than two classes there is one decision value per pair of
  classes \eqn{a/b} (\eqn{a} before \eqn{b} in level order), with the
  same sign convention: positive (or 0) for \eqn{b}, the pair's second
  class, negative for \eqn{a}. Each pair gives its class a vote and the
  class with the most votes is predicted; a tie goes to the class that
  comes first in level order. The kernel value between a new row and a
  support vector is computed once and serves every pair.

  For a formula model, a factor of \code{newdata} may hold a level that
  the training factor had but that no training row had: the model knows
  nothing of that level, so such rows get \code{NA}, with a warning that
  names the levels. A level that the training factor did not have at all
  (or, for a variable given as text, a value no training row had) is an
  error.

  Large predictions run in blocks of rows, so that an interrupt ends them
  within a block. For dense data the option \code{osmirR.blas = TRUE}
  takes the dot products between new rows and support vectors from
  matrix products through the BLAS that R uses, one product for each
  thread's chunk of rows; the decision values then agree with those of
  the default direct loop to about \eqn{10^{-11}}{1e-11} relative. It
  pays only with an optimised BLAS that runs each product on one thread
  (OpenBLAS with \env{OPENBLAS_NUM_THREADS=1}, for example): with R's
  reference BLAS the direct loop is faster, and a BLAS that starts
  threads of its own inside the threads of the prediction is much
  slower.
}
\value{
  For \code{type = "class"}, labels of the type of the training \code{y}:
  a factor with the training levels, logicals, or the two numbers of the
  training \code{y}. For \code{type = "decision"}, a numeric vector for two
  classes and a matrix with one column per pair, named \code{"a/b"}, for
  more. For \code{type = "prob"}, a matrix with one column per class, named
  by the levels, whose rows sum to 1. Each has one element (row) per row of
  \code{newdata}, named by its row names when it has any. A regression
  gives numbers, novelty detection logicals.
}
\seealso{\code{\link{osmir}}}
\examples{
set.seed(2)
x <- matrix(rnorm(200), ncol = 2)
y <- x[, 1] + x[, 2] > 0
model <- osmir(x, y, kernel = "linear")
head(predict(model, x))
head(predict(model, x, type = "decision", threads = 2))
mean(predict(model, x) == y)

model <- osmir(Species ~ ., data = iris, probability = TRUE)
head(predict(model, iris, type = "decision"))
head(predict(model, iris, type = "prob"))
}
\keyword{classif}
