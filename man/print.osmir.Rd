\name{print.osmir}
\alias{print.osmir}
\alias{summary.osmir}
\alias{print.summary.osmir}
\title{Print and summarise an osmir model}
\description{
  \code{print()} shows the call, the kernel with its settings, the cost,
  the support vectors per class, the probability model and the
  cross-validation accuracy when the model has them, and the training
  time. \code{summary()} adds the training settings, the stop rule, the
  bias (its range over the pairs of a many-class model), the scaling, the
  cache, the classes and the size of the training data.
}
\usage{
\method{print}{osmir}(x, ...)

\method{summary}{osmir}(object, ...)

\method{print}{summary.osmir}(x, ...)
}
\arguments{
  \item{x}{a model returned by \code{\link{osmir}()}, or its summary.}
  \item{object}{a model returned by \code{\link{osmir}()}.}
  \item{...}{not used.}
}
\value{
  \code{print()} returns its argument invisibly. \code{summary()} returns
  an object of class \code{"summary.osmir"} holding the model and the
  printed fields.
}
\seealso{\code{\link{osmir}}}
\examples{
set.seed(3)
x <- matrix(rnorm(100), ncol = 2)
y <- factor(ifelse(x[, 1]^2 + x[, 2]^2 > 1.4, "out", "in"))
model <- osmir(x, y, cost = 5)
print(model)
summary(model)
}
\keyword{print}
