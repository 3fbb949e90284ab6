\name{predict.osmir}
\alias{predict.osmir}
\title{Classify new data with a trained osmir model}
\description{
  Returns the classes, the decision values or the class probabilities of
  new examples under a model trained by \code{\link{osmir}()}.

  \strong{Sign of the decision values:} a decision value is positive for
  the \emph{second} class of its pair (for two classes, the second level),
  where e1071's are positive for the first. The columns of
  \code{type = "decision"} are named \code{"a/b"} for the pair of
  \code{a} and \code{b} (\code{a} first in level order), as e1071 names
  them, so code ported from e1071 that reads them must change the sign.
  The attribute \code{"decision.values"} holds the same values with each
  column named the other way round, \code{"b/a"}: as e1071's names read,
  the class named first is the one a positive value favours, and a lookup
  by e1071's name finds no column rather than the opposite sign.
}
\usage{
\method{predict}{osmir}(object, newdata, type = c("class", "decision", "prob"),
        decision.values = FALSE, probability = FALSE, ..., threads = NULL)
}
\arguments{
  \item{object}{a model returned by \code{\link{osmir}()}.}
  \item{newdata}{the examples to classify: a matrix or a data frame, or
    a sparse matrix of a class \code{\link{osmir}} accepts, whether the
    model was trained on dense or on sparse data. For a
    model of the default method it must have the training columns (by name
    when both have column names, otherwise by position); by name, other
    columns are left out. For a model trained on sparse data, a sparse
    \code{newdata} may have fewer columns than the training data: the
    missing last columns are read as empty, as a file without values in
    them gives. It may have more only when the extra columns hold no
    value. A model trained on dense data takes exactly its column count,
    dense or sparse. Sparse rows stay sparse, except for a
    model trained on dense data with centred columns, whose centring makes
    the rows dense. For a formula
    model it must hold the variables of the formula, and it goes through
    the model's terms. A numeric vector with names is one row, its names
    matched to the columns (or variables), as in
    \code{predict(model, unlist(iris[1, 1:4]))}; a vector without names is
    one row when it has a value per column, and one value per row for a
    model of one column. Without \code{newdata}, the classes of the
    training rows are returned when the model kept them (trained with
    \code{fitted = TRUE}), as \code{fitted(model)} returns them; otherwise
    it is an error that says so.}
  \item{type}{\code{"class"} for the classes, \code{"decision"} for the
    decision values, \code{"prob"} for the class probabilities (for a
    model trained with \code{probability = TRUE}). For a regression,
    \code{"class"} (the default) gives the predicted targets; for novelty
    detection \code{TRUE} for an inlier (decision value at least 0) and
    \code{FALSE} for an outlier; \code{"decision"} gives
    \eqn{\sum_j \beta_j K(x_j, x) - \rho}{sum beta_j K(x_j, x) - rho} for
    both, in scaled units for a regression with scaled targets.}
  \item{decision.values}{\code{TRUE} attaches the decision values to the
    result as the attribute \code{"decision.values"}, as e1071 does: a
    matrix with one row per row of \code{newdata} and one column per pair
    of classes (one column for two classes), named \code{"b/a"} for the
    pair \code{a/b}; see the sign above.}
  \item{probability}{\code{TRUE} attaches the class probabilities as the
    attribute \code{"probabilities"}, as e1071 does: the matrix
    \code{type = "prob"} returns, one column per class. The model must have
    been trained with \code{probability = TRUE}.}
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
  the training rows show first (the model's \code{vote_order}), as e1071
  breaks its ties, so that both give the same class. The kernel value between a new row and a
  support vector is computed once and serves every pair.

  The model is checked before use: a model whose fields were edited into
  values training never gives (a scale of 0, a centre that is \code{NA},
  a \code{cost} that is text) is an error that names the field.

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
  \code{decision.values} and \code{probability} add the attributes
  described above to that result.
}
\seealso{\code{\link{osmir}}, \code{\link{fitted.osmir}}}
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
# e1071's attributes; note the column names "b/a" (positive for b).
p <- predict(model, iris[c(1, 51, 101), ], decision.values = TRUE,
             probability = TRUE)
attr(p, "decision.values")
attr(p, "probabilities")
predict(model, unlist(iris[1, 1:4]))
}
\keyword{classif}
