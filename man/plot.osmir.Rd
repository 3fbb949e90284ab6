\name{plot.osmir}
\alias{plot.osmir}
\title{Plot the decision regions of an osmir model}
\description{
  For a model with two predictors, draws the decision regions over a grid,
  the decision boundary, the data points coloured by class and the support
  vectors as crosses, all in the units of the data.
}
\usage{
\method{plot}{osmir}(x, y, labels = NULL, grid = 50,
     col = NULL, ...)
}
\arguments{
  \item{x}{a model returned by \code{\link{osmir}()} whose data have two
    columns.}
  \item{y}{the data to draw, as for \code{newdata} of
    \code{\link{predict.osmir}()}; needed, since the model does not keep
    its training data. For a formula model, a data frame that
    also holds the response gives the points their colours.}
  \item{labels}{the classes of the rows of \code{y}, to colour the points
    (taken from the response for a formula model when not given).}
  \item{grid}{the number of grid points per axis, from 2 to 1000.}
  \item{col}{one colour per class, in level order; by default two
    fixed colours for two classes and \code{hcl.colors(k, "Dark 3")} for
    more.}
  \item{...}{further arguments to \code{\link[graphics]{image}()}, such as
    \code{main}.}
}
\value{The model, invisibly.}
\seealso{\code{\link{osmir}}}
\examples{
set.seed(4)
d <- data.frame(a = rnorm(80), b = rnorm(80))
d$class <- factor(ifelse(d$a * d$b > 0, "same", "opposite"))
model <- osmir(class ~ a + b, data = d, cost = 10, gamma = 2)
plot(model, d, main = "osmir, radial kernel")
}
\keyword{hplot}
