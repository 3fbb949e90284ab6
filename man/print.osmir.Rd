\name{print.osmir}
\alias{print.osmir}
\alias{summary.osmir}
\alias{print.summary.osmir}
\alias{update.osmir}
\title{Print, summarise and update an osmir model}
\description{
  \code{print()} shows the call, the kernel with its settings, the cost,
  the support vectors per class, the probability model and the
  cross-validation accuracy when the model has them, and the training
  time. \code{summary()} adds the training settings, the stop rule, the
  bias (its range over the pairs of a many-class model), the scaling, the
  cache, the classes, the size of the training data, the kernel
  evaluations and, for a continued model, its continuations. Each field
  is one line when it fits the console (\code{getOption("width")}); a
  longer one, such as the classes of a model with many, is wrapped after
  its commas and indented to the values.

  For a regression both show the cost, epsilon and the support vectors
  in place of the classes, and \code{summary()} the training MSE when the
  model kept its fitted values (\code{fitted = TRUE}); for a one class
  model nu in place of the cost, and the share of training rows called
  inliers when it kept them. With \code{cross} the cross-validated mean
  squared error and squared correlation (regression) or the share of
  held-out rows called inliers (one class) follow.

  \code{update()} refits the model from its call with the arguments
  changed. A model continued by \code{\link{osmir_continue}()} keeps the
  call of its first training, so the refit learns from the first data
  alone: \code{update()} then warns that it does, before it refits.
}
\usage{
\method{print}{osmir}(x, ...)

\method{summary}{osmir}(object, ...)

\method{print}{summary.osmir}(x, ...)

\method{update}{osmir}(object, ..., evaluate = TRUE)
}
\arguments{
  \item{x}{a model returned by \code{\link{osmir}()}, or its summary.}
  \item{object}{a model returned by \code{\link{osmir}()}.}
  \item{...}{not used; for \code{update()}, the arguments to change, as
    in \code{\link[stats]{update}()}.}
  \item{evaluate}{whether \code{update()} refits the model (the default)
    or returns the new call.}
}
\value{
  \code{print()} returns its argument invisibly. \code{summary()} returns
  an object of class \code{"summary.osmir"} holding the model and the
  printed fields. \code{update()} returns the refitted model, or the
  call with \code{evaluate = FALSE}.
}
\seealso{\code{\link{osmir}}}
\examples{
set.seed(3)
x <- matrix(rnorm(100), ncol = 2)
y <- factor(ifelse(x[, 1]^2 + x[, 2]^2 > 1.4, "out", "in"))
model <- osmir(x, y, cost = 5)
print(model)
summary(model)
update(model, cost = 1)

# A regression, with the training MSE in its summary.
fit <- osmir(mpg ~ ., data = mtcars, fitted = TRUE)
summary(fit)
}
\keyword{print}
