\name{plot.osmir}
\alias{plot.osmir}
\title{Plot the decision regions of an osmir model}
\description{
  For a model with two predictors, draws the decision regions over a grid,
  the decision boundary, the data points coloured by class and the support
  vectors as crosses, all in the units of the data. For a model with more,
  \code{formula} chooses two of them, as in \pkg{e1071}, and the others
  are held at the values of \code{slice}; the support vectors are then
  marked among the rows of \code{y} when \code{y} has as many rows as the
  training data had (before \code{na.action}), taken to be those rows.
}
\usage{
\method{plot}{osmir}(x, y, labels = NULL, grid = 50,
     col = NULL, formula = NULL, slice = list(), ...)
}
\arguments{
  \item{x}{a model returned by \code{\link{osmir}()} on dense data.}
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
  \item{formula}{two predictors to draw, \code{vertical ~ horizontal}:
    variables of a formula model (factors among the others are held at a
    level), named columns of another. Needed when the model has more than
    two predictors. As in \pkg{e1071}, a formula given third (in the
    place of \code{labels}) is taken as \code{formula}.}
  \item{slice}{a named list with the value at which each predictor not
    drawn is held: by default 0 for a number and the first level for a
    factor, as in \pkg{e1071}.}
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

# Two of four predictors, the others held.
model <- osmir(Species ~ ., data = iris)
plot(model, iris, formula = Petal.Width ~ Petal.Length,
     slice = list(Sepal.Width = 3, Sepal.Length = 4))
}
\keyword{hplot}
