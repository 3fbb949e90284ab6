\name{coef.osmir}
\alias{coef.osmir}
\alias{fitted.osmir}
\alias{residuals.osmir}
\title{Weights, fitted values and residuals of an osmir model}
\description{
  \code{coef()} returns the weight vector of a model with a linear kernel.
  \code{fitted()} returns the classes of the training rows that a model
  trained with \code{fitted = TRUE} kept (\code{predict(model)} returns
  the same); for a model that kept none it is an error that says how to
  get them. An osmir model stores no residuals, so \code{residuals()} is
  an error that says how to get them with \code{\link{predict.osmir}()}.
}
\usage{
\method{coef}{osmir}(object, ...)

\method{fitted}{osmir}(object, ...)

\method{residuals}{osmir}(object, ...)
}
\arguments{
  \item{object}{a model returned by \code{\link{osmir}()}.}
  \item{...}{not used; other arguments are an error for \code{coef()}
    and \code{fitted()}.}
}
\details{
  The weights are in the units of the training data after scaling: a row
  \eqn{x} is first scaled column by column to
  \eqn{z = (x - center) / scale}{z = (x - center) / scale} with the stored
  \code{x.scale}, and its decision value is
  \eqn{\sum_j w_j z_j - rho}{sum(w * z) - rho}. Columns that were not
  scaled keep their own units. The weights are
  \code{t(SV) \%*\% coefs}.

  With a radial, polynomial or sigmoid kernel the classifier has no weight
  vector in the input space; it reaches the data only through the support
  vectors \code{SV} and their coefficients \code{coefs}, and
  \code{coef()} is an error.
}
\value{
  For \code{coef()}, a numeric vector with one weight per training column,
  named by the columns. For \code{fitted()}, the classes of the training
  rows, of the type \code{\link{predict.osmir}()} gives them.
}
\seealso{\code{\link{osmir}}, \code{\link{predict.osmir}}}
\examples{
set.seed(2)
x <- matrix(rnorm(200), ncol = 2, dimnames = list(NULL, c("a", "b")))
y <- x[, 1] - 2 * x[, 2] > 0
model <- osmir(x, y, kernel = "linear", cost = 10)
w <- coef(model)
w
z <- scale(x, model$x.scale$center, model$x.scale$scale)
all.equal(drop(z \%*\% w) - model$rho, predict(model, x, type = "decision"))
}
\keyword{classif}
