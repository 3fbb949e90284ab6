# A model list for caret::train(method = ...). The parameters carry the
# names of caret's own "svmRadial" and "svmLinear" (sigma, the radial
# kernel's gamma, and C, the cost), so that their tuning grids work
# unchanged.

osmirModelInfo <- function(kernel = c("radial", "linear")) {
  kernel <- check_choice(kernel, c("radial", "linear"), "kernel")
  radial <- kernel == "radial"
  parameters <- if (radial) {
    data.frame(parameter = c("sigma", "C"), class = c("numeric", "numeric"),
               label = c("Sigma", "Cost"))
  } else {
    data.frame(parameter = "C", class = "numeric", label = "Cost")
  }

  grid <- function(x, y, len = NULL, search = "grid") {
    sigma <- 1 / ncol(x)
    if (search == "grid") {
      out <- data.frame(C = 2^((seq_len(len)) - 3))
      if (radial) out <- expand.grid(sigma = sigma * 2^(seq_len(len) - ceiling(len / 2)),
                                     C = out$C)
    } else {
      out <- data.frame(C = 2^stats::runif(len, -5, 10))
      if (radial) out$sigma <- sigma * 2^stats::runif(len, -4, 4)
      out <- out[, parameters$parameter, drop = FALSE]
    }
    out
  }

  fit <- function(x, y, wts, param, lev, last, weights, classProbs, ...) {
    if (!is.null(wts)) {
      fail(paste("osmirR takes no case weights; give the weight of each class",
                 "through `class.weights` instead."))
    }
    regression <- is.numeric(y) && !is.factor(y)
    if (!is.factor(y) && !regression) {
      fail("osmirR's caret model takes a factor (classes) or numbers (regression) as the outcome.")
    }
    args <- if (regression) {
      list(x = as.matrix(x), y = y, kernel = kernel, cost = param$C,
           type = "eps-regression")
    } else {
      list(x = as.matrix(x), y = y, kernel = kernel, cost = param$C,
           probability = isTRUE(classProbs))
    }
    if (radial) args$gamma <- param$sigma
    do.call(osmir, c(args, list(...)))
  }

  list(
    label = sprintf("Online SVM with %s kernel (osmirR)",
                    if (radial) "radial basis function" else "linear"),
    library = "osmirR",
    type = c("Classification", "Regression"),
    parameters = parameters,
    grid = grid,
    loop = NULL,
    fit = fit,
    predict = function(modelFit, newdata, preProc = NULL, submodels = NULL) {
      predicted <- predict(modelFit, as.matrix(newdata))
      if (is_job_model(modelFit)) unname(predicted) else as.character(predicted)
    },
    prob = function(modelFit, newdata, preProc = NULL, submodels = NULL) {
      as.data.frame(predict(modelFit, as.matrix(newdata), type = "prob"))
    },
    predictors = function(x, ...) x$columns,
    tags = c("Kernel Method", "Support Vector Machines", if (!radial) "Linear Classifier"),
    levels = function(x) as.character(x$levels),
    sort = function(x) {
      if (radial) x[order(x$C, -x$sigma), , drop = FALSE] else x[order(x$C), , drop = FALSE]
    }
  )
}
