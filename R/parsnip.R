# The "osmirR" engine of parsnip's svm_rbf(), svm_poly() and svm_linear()
# in classification and regression mode. parsnip is only suggested: the engine is
# registered when osmirR loads into a session that has parsnip loaded, or
# when parsnip loads later, and never twice.

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("parsnip")) {
    register_parsnip_engine()
  }
  # Loading parsnip after osmirR (or again) registers the engine then, so
  # that loading osmirR never pays for loading parsnip.
  setHook(packageEvent("parsnip", "onLoad"),
          function(...) register_parsnip_engine())
  invisible()
}

# The kernel of each parsnip model and its main arguments: parsnip's name
# and the name osmir() gives it. `margin` is the epsilon of a regression;
# a classifier refuses it with a plain message (parsnip drops a main
# argument that an engine does not map without a word).
parsnip_models <- list(
  svm_rbf = list(kernel = "radial",
                 args = c(cost = "cost", rbf_sigma = "gamma", margin = "margin")),
  svm_poly = list(kernel = "polynomial",
                  args = c(cost = "cost", degree = "degree", scale_factor = "gamma",
                           margin = "margin")),
  svm_linear = list(kernel = "linear", args = c(cost = "cost", margin = "margin"))
)

# The range tune draws each argument from (on dials' transformed scale:
# log2 for cost, log10 for gamma). The columns are centred and scaled
# before training, so that a gamma far below 1e-3 makes every kernel value
# nearly 1 and only slows the online passes; kernlab's ranges reach 1e-10.
# A cost below 2^-5 leaves nearly every example a bounded support vector.
parsnip_tuning <- list(
  cost = list(pkg = "dials", fun = "cost", range = c(-5, 10)),
  rbf_sigma = list(pkg = "dials", fun = "rbf_sigma", range = c(-3, 1)),
  scale_factor = list(pkg = "dials", fun = "scale_factor", range = c(-3, 0)),
  degree = list(pkg = "dials", fun = "prod_degree", range = c(1L, 3L)),
  margin = list(pkg = "dials", fun = "svm_margin")
)

register_parsnip_engine <- function() {
  if (!isNamespaceLoaded("parsnip")) {
    return(invisible(FALSE))
  }
  registered <- FALSE
  for (model in names(parsnip_models)) {
    engines <- parsnip::get_model_env()[[model]]
    if (is.null(engines) || any(engines$engine == "osmirR")) {
      next
    }
    register_parsnip_model(model, parsnip_models[[model]])
    registered <- TRUE
  }
  invisible(registered)
}

register_parsnip_model <- function(model, info) {
  engine <- "osmirR"
  mode <- "classification"
  parsnip::set_model_engine(model, mode = mode, eng = engine)
  parsnip::set_dependency(model, eng = engine, pkg = "osmirR", mode = mode)
  register_parsnip_regression(model, info)
  for (name in names(info$args)) {
    parsnip::set_model_arg(
      model = model, eng = engine, parsnip = name, original = info$args[[name]],
      func = parsnip_tuning[[name]], has_submodel = FALSE
    )
  }
  register_parsnip_fit(model, engine, mode, info$kernel)
  parsnip::set_pred(
    model = model, eng = engine, mode = mode, type = "class",
    value = list(pre = NULL, post = NULL,
                 func = c(fun = "predict"),
                 args = list(object = quote(object$fit),
                             newdata = quote(new_data), type = "class"))
  )
  parsnip::set_pred(
    model = model, eng = engine, mode = mode, type = "prob",
    value = list(pre = NULL,
                 post = function(result, object) as.data.frame(result),
                 func = c(fun = "predict"),
                 args = list(object = quote(object$fit),
                             newdata = quote(new_data), type = "prob"))
  )
}

# The fit and the encoding of a mode: one fit function for both modes,
# which trains a regression for a numeric outcome.
register_parsnip_fit <- function(model, engine, mode, kernel) {
  parsnip::set_fit(
    model = model, eng = engine, mode = mode,
    value = list(
      interface = "matrix",
      protect = c("x", "y"),
      func = c(pkg = "osmirR", fun = "osmir_parsnip_fit"),
      defaults = list(kernel = kernel)
    )
  )
  parsnip::set_encoding(
    model = model, eng = engine, mode = mode,
    options = list(predictor_indicators = "traditional",
                   compute_intercept = FALSE, remove_intercept = TRUE,
                   allow_sparse_x = FALSE)
  )
}

# Regression mode: the same fit function, which trains a regression for a
# numeric outcome, and numeric predictions.
register_parsnip_regression <- function(model, info) {
  engine <- "osmirR"
  mode <- "regression"
  parsnip::set_model_engine(model, mode = mode, eng = engine)
  parsnip::set_dependency(model, eng = engine, pkg = "osmirR", mode = mode)
  register_parsnip_fit(model, engine, mode, info$kernel)
  parsnip::set_pred(
    model = model, eng = engine, mode = mode, type = "numeric",
    value = list(pre = NULL, post = function(result, object) unname(result),
                 func = c(fun = "predict"),
                 args = list(object = quote(object$fit),
                             newdata = quote(new_data)))
  )
}

# What parsnip calls to train: for a numeric outcome a regression with
# `margin` as its epsilon; for a factor osmir() with a probability model,
# so that predict(type = "prob") is at hand, and a plain message for
# `margin`, which no classifier has.
osmir_parsnip_fit <- function(x, y, ..., margin = NULL) {
  if (is.numeric(y) && !is.factor(y)) {
    return(osmir(x, y, ..., type = "eps-regression",
                 epsilon = if (is.null(margin)) 0.1 else margin))
  }
  if (!is.null(margin)) {
    fail(paste("`margin` is the epsilon of support vector regression;",
               "the osmirR engine classifies and has no such setting:",
               "leave `margin` unset."))
  }
  if (!is.factor(y)) {
    fail(sprintf("The osmirR engine classifies: the outcome must be a factor, not %s.",
                 describe_value(y)))
  }
  osmir(x, y, ..., probability = TRUE)
}
