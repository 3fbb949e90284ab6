# What the core says during a training of the model entry reaches R as it
# is meant: text is printed while the training runs, an error carries its
# own reason, and a warning becomes an R warning. The old entry keeps
# printing the reason and raising the bare "error.".

sigmoid_args <- function(named = FALSE) {
  set.seed(1)
  x <- matrix(stats::rnorm(200), 100)
  y <- ifelse(x[, 1] > 0, 1, -1)
  if (named) {
    return(list(x, y, entry_settings(kernel = 3L, coef0 = -0.5, stop_value = 0),
                NULL))
  }
  list(x, y, 0.5, 1, 3, -0.5, 1L, 3L, 0L, 3L, 0, 16L, 1L, 1L, 0.001, FALSE)
}

call_entry <- function(entry, args) {
  do.call(.Call, c(list(entry), args, list(PACKAGE = "osmirR")))
}

test_that("an error of the core is its own text in the model entry only", {
  cases <- list(
    list(entry = "osmirR_osmirTrain", args = sigmoid_args(named = TRUE),
         message = "^Kernel is not positive \\(negative curvature\\)$",
         printed = character()),
    list(entry = "osmirR_osmirTrainWrapper", args = sigmoid_args(),
         message = "^error\\.$",
         printed = "Kernel is not positive (negative curvature)"))
  for (case in cases) {
    printed <- capture.output(
      condition <- tryCatch(call_entry(case$entry, case$args), error = identity))
    expect_match(conditionMessage(condition), case$message, label = case$entry)
    printed <- trimws(printed)
    expect_identical(printed[nzchar(printed)], case$printed, label = case$entry)
  }
})

test_that("a finishing that stops is one R warning and nothing printed", {
  pima <- MASS::Pima.tr
  x <- scale(as.matrix(pima[, 1:7]))
  for (finish_all in c(TRUE, FALSE)) {
    set.seed(1)
    warnings <- character()
    printed <- capture.output(withCallingHandlers(
      model <- osmir(x, pima$type, cost = 2^15, gamma = 2, scale = FALSE,
                     tolerance = 1e-300, finish_all = finish_all),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }))
    expect_identical(printed, character())
    expect_length(warnings, 1L)
    expect_match(warnings, "^The finishing stopped before every training row")
    expect_false(model$converged)
  }
})

test_that("verbose text appears while the training still runs", {
  skip_if_children_unchecked()
  rs <- callr::r_session$new(callr::r_session_options(
    libpath = .libPaths(), stdout = "|"))
  on.exit(close_child(rs), add = TRUE)
  rs$run(function() suppressPackageStartupMessages(library(osmirR)))
  # Passes until ten seconds have gone by; the settings are printed first.
  rs$call(function() {
    set.seed(1)
    i <- seq_len(3000L)
    x <- cbind(sin(i * 0.37), cos(i * 0.91), sin(i * 0.13) * cos(i * 0.07))
    y <- factor(x[, 1] * x[, 2] + 0.3 * x[, 3] > 0)
    osmir(x, y, epochs = 1e6, stop = "seconds", stop_value = 10,
          finish = FALSE, verbose = TRUE)
    "returned"
  })
  seen <- ""
  deadline <- Sys.time() + 8
  while (!grepl("Training with kernel", seen) && Sys.time() < deadline) {
    Sys.sleep(0.1)
    seen <- paste0(seen, rs$read_output())
  }
  expect_match(seen, "Training with kernel radial, gamma 0.333333, cost 1 on 3,000 rows")
  expect_identical(rs$get_state(), "busy")
  rs$interrupt()
  rs$poll_process(30000)
  rs$read()
})
