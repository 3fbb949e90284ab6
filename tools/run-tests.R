# Runs the whole test suite against the installed package and ends with one
# line "N passed, N failed"; the exit status is non-zero on any failure. A
# second argument runs only the test file of that name (as in test-NAME.R).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else ".lib"
only <- if (length(args) >= 2L) paste0("^", args[[2L]], "$") else NULL
.libPaths(c(lib, .libPaths()))

library(testthat)
results <- testthat::test_dir(
  "tests/testthat",
  package = "osmirR",
  load_package = "installed",
  filter = only,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
summary <- as.data.frame(results)
passed <- sum(summary$passed)
failed <- sum(summary$failed) + sum(summary$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0L) 1L else 0L)
