\name{osmirModelInfo}
\alias{osmirModelInfo}
\title{osmir as a caret model}
\description{
  Returns the model list that \code{caret::train(method = )} takes, for
  the radial or the linear kernel. Its tuning parameters carry the names
  of caret's \code{"svmRadial"} and \code{"svmLinear"}: \code{sigma} (the
  radial kernel's \code{gamma}) and \code{C} (the \code{cost}), so that
  their tuning grids can be reused.
}
\usage{
osmirModelInfo(kernel = c("radial", "linear"))
}
\arguments{
  \item{kernel}{\code{"radial"} or \code{"linear"}.}
}
\details{
  The list has the elements caret documents for custom models:
  \code{library}, \code{type} (\code{"Classification"} and \code{"Regression"}),
  \code{parameters}, \code{grid}, \code{fit}, \code{predict},
  \code{prob}, \code{sort}, \code{levels}, \code{predictors},
  \code{tags} and \code{label}.

  \code{grid()} with \code{search = "grid"} tries \code{C} =
  \code{2^((1:len) - 3)} (as \code{"svmRadial"} does) and, for the radial
  kernel, \code{sigma} at \code{len} powers of two around
  \code{1 / ncol(x)}; with \code{search = "random"} it draws \code{C} from
  \code{2^runif(-5, 10)} and \code{sigma} within a factor of 16 of
  \code{1 / ncol(x)}.

  \code{fit()} calls \code{\link{osmir}()} with \code{probability = TRUE}
  when \code{trainControl(classProbs = TRUE)}; further arguments of
  \code{train()} reach \code{osmir()} (\code{epochs}, \code{class.weights}
  and so on). osmir has no case weights: \code{train(weights = )} is an
  error. The outcome must be a factor (classes) or numbers (a regression with
  \code{type = "eps-regression"}, predicting numbers).
}
\value{A list, for \code{caret::train(method = )}.}
\seealso{\code{\link{osmir_tune}} for tuning without caret.}
\examples{
\dontrun{
library(caret)
set.seed(1)
fit <- train(Species ~ ., data = iris, method = osmirModelInfo("radial"),
             trControl = trainControl(method = "cv", number = 5,
                                      classProbs = TRUE),
             tuneGrid = expand.grid(sigma = c(0.1, 0.5), C = c(1, 10)))
predict(fit, iris, type = "prob")
}
}
