# An interrupt during training ends the call with R's interrupt condition
# and leaves the session fit for the next call.

test_that("an interrupted training leaves a working session", {
  skip_if_children_unchecked()
  rs <- child_session()
  on.exit(close_child(rs), add = TRUE)
  define_in_child(rs, fit_functions())
  started <- tempfile()
  on.exit(unlink(started), add = TRUE)

  rs$call(function(started) {
    args <- endless_train_args()
    set.seed(1)
    writeLines("training", started)
    t0 <- proc.time()[["elapsed"]]
    outcome <- tryCatch({
      call_compiled(train_entry, args)
      "returned"
    }, interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
    list(outcome = outcome, seconds = proc.time()[["elapsed"]] - t0)
  }, list(started = started))
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(started))
  Sys.sleep(1)
  expect_identical(rs$get_state(), "busy")  # still training after a second
  rs$interrupt()
  expect_identical(rs$poll_process(30000), "ready")
  r <- rs$read()
  expect_null(r$error)
  expect_identical(r$result$outcome, "interrupt")
  expect_true(rs$is_alive())

  after <- rs$run(function() seeded_fit())
  fresh <- callr::r(function(fns) {
    for (f in names(fns)) assign(f, fns[[f]], envir = globalenv())
    suppressPackageStartupMessages(library(osmirR))
    seeded_fit()
  }, list(fns = fit_functions()), libpath = .libPaths())
  expect_identical(after, fresh)
  expect_gt(length(after$model$alpha), 0L)
})
