\name{osmir_parsnip_fit}
\alias{osmir_parsnip_fit}
\alias{osmirR-parsnip}
\title{The osmirR engine of parsnip's support vector machines}
\description{
  osmirR is an engine of \pkg{parsnip}'s \code{svm_rbf()},
  \code{svm_poly()} and \code{svm_linear()} in classification and
  regression mode:
  \code{set_engine("osmirR")}. The engine is registered when osmirR loads
  into a session that has parsnip loaded, or when parsnip loads later;
  parsnip is not needed for anything else in osmirR.
  \code{osmir_parsnip_fit()} is the function parsnip calls to train; users
  do not call it.
}
\usage{
osmir_parsnip_fit(x, y, ..., margin = NULL)
}
\arguments{
  \item{x}{the predictors as a numeric matrix.}
  \item{y}{the outcome: a factor (classification) or numbers (regression).}
  \item{...}{the settings of \code{\link{osmir}()}: the main arguments
    mapped as below, the kernel of the model and the engine arguments of
    \code{set_engine()}.}
  \item{margin}{the epsilon of a regression (0.1 when unset); refused in
    classification.}
}
\details{
  The main arguments map to \code{osmir()} as follows.
  \tabular{lll}{
    model \tab argument \tab \code{osmir()} \cr
    all three \tab \code{cost} \tab \code{cost} \cr
    \code{svm_rbf()} \tab \code{rbf_sigma} \tab \code{gamma}, with
      \code{kernel = "radial"} \cr
    \code{svm_poly()} \tab \code{degree} \tab \code{degree}, with
      \code{kernel = "polynomial"} \cr
    \code{svm_poly()} \tab \code{scale_factor} \tab \code{gamma} \cr
    \code{svm_linear()} \tab \tab \code{kernel = "linear"} \cr
  }
  \code{margin} is the epsilon of support vector regression: in regression
  mode (a numeric outcome) the engine trains \code{osmir(type =
  "eps-regression", epsilon = margin)} and predicts numbers
  (\code{.pred}); in classification it does not apply, and the engine
  refuses it with an error rather than ignore it. Any other argument of \code{osmir()} (\code{epochs},
  \code{class.weights}, \code{selection}, \code{coef0}, ...) is an engine
  argument: \code{set_engine("osmirR", epochs = 2)}.

  Every fit has a probability model (\code{probability = TRUE}), so that
  \code{predict(type = "prob")} gives one column \code{.pred_<class>} per
  class; \code{predict(type = "class")} gives the classes. The
  probability model is calibrated as \code{osmir()}'s default
  \code{calibration = "auto"} chooses (a 5-fold cross-validation for
  pairs of classes under 1500 rows), so that tune's \code{roc_auc} and
  \code{mn_log_loss} match \pkg{e1071}'s on small sets too; it needs two
  rows of every class in the training data (see \code{calibration} in
  \code{\link{osmir}()}).

  The columns are centred and scaled before training, and the ranges tune
  draws from are set for that: \code{cost} in \code{2^[-5, 10]},
  \code{rbf_sigma} in \code{10^[-3, 1]}, \code{scale_factor} in
  \code{10^[-3, 0]} and \code{degree} in 1 to 3 (kernlab's
  \code{rbf_sigma} and \code{scale_factor} reach down to 1e-10, where
  every kernel value is nearly 1).
}
\value{An \code{"osmir"} model.}
\seealso{\code{\link{osmir}}, \code{\link{osmirModelInfo}} for caret,
  \code{\link{osmir_tune}} for tuning without a framework.}
\examples{
\dontrun{
library(parsnip)
svm_model <- svm_rbf(cost = 10, rbf_sigma = 0.1) |>
  set_engine("osmirR", epochs = 2) |>
  set_mode("classification")
fit <- fit(svm_model, Species ~ ., data = iris)
predict(fit, iris, type = "prob")
}
}
