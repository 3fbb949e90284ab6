# An interrupt during training ends the call with R's interrupt condition
# and leaves the session fit for the next call.

# Starts a training of args in the child, interrupts it once it has run
# for a second, and returns how the call ended; NULL when the child did not
# answer within 30 seconds of the interrupt.
interrupt_training <- function(rs, args) {
  started <- tempfile()
  on.exit(unlink(started))
  rs$call(function(started, args) {
    set.seed(1)
    writeLines("training", started)
    tryCatch({
      call_compiled(train_entry, args)
      "returned"
    }, interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
  }, list(started = started, args = args))
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(1)
  if (rs$get_state() != "busy") return(list(outcome = "ended before the interrupt"))
  rs$interrupt()
  if (rs$poll_process(30000) != "ready") return(NULL)
  r <- rs$read()
  list(outcome = if (is.null(r$error)) r$result else conditionMessage(r$error))
}

# seeded_fit in a new process.
fresh_seeded_fit <- function() {
  callr::r(function(fns) {
    for (f in names(fns)) assign(f, fns[[f]], envir = globalenv())
    suppressPackageStartupMessages(library(osmirR))
    seeded_fit()
  }, list(fns = fit_functions()), libpath = .libPaths())
}

test_that("an interrupted training leaves a working session", {
  skip_if_children_unchecked()
  rs <- child_session()
  on.exit(close_child(rs), add = TRUE)
  define_in_child(rs, fit_functions())

  ended <- interrupt_training(rs, endless_train_args())
  expect_identical(ended$outcome, "interrupt")
  if (is.null(ended)) return(invisible())  # the child is stuck
  expect_true(rs$is_alive())

  after <- rs$run(function() seeded_fit())
  expect_identical(after, fresh_seeded_fit())
  expect_gt(length(after$model$alpha), 0L)
})

# Interrupts a training of args in a new child and expects R's interrupt,
# then a child that trains as a fresh one does.
expect_clean_interrupt <- function(args) {
  rs <- child_session()
  on.exit(close_child(rs), add = TRUE)
  define_in_child(rs, fit_functions())
  ended <- interrupt_training(rs, args)
  expect_identical(ended$outcome, "interrupt")
  if (is.null(ended)) return(invisible())  # the child is stuck
  expect_identical(rs$run(function() seeded_fit()), fresh_seeded_fit())
}

test_that("the finishing of a training can be interrupted", {
  skip_if_children_unchecked()
  # One pass, then a finishing that runs for minutes: a linear kernel with
  # a very large cost on classes that overlap.
  i <- seq_len(500L)
  x <- cbind(sin(i * 0.37), cos(i * 0.91), sin(i * 0.13), cos(i * 0.29), sin(i * 0.71))
  y <- ifelse(x[, 1] + sin(i * 2.3) > 0, 1, -1)
  expect_clean_interrupt(base_train_args(x = x, y = y, kernel_code = 0L,
                                         cost = 1e6, epoch_count = 1L))
})

test_that("a long pass is interrupted within it, not at its end", {
  # One margin-selection pass over 45000 rows runs for most of a minute;
  # the interrupt must end it well before the 30 seconds the helper waits.
  skip_if_children_unchecked()
  i <- seq_len(45000L)
  x <- cbind(sin(i * 0.37), cos(i * 0.91), sin(i * 0.13) * cos(i * 0.07))
  y <- ifelse(x[, 1] * x[, 2] + 0.3 * x[, 3] > 0, 1, -1)
  expect_clean_interrupt(base_train_args(x = x, y = y, selection_mode = 2L,
                                         epoch_count = 1L, optimizer_mode = 0L,
                                         cache_mb = 8L))
})

test_that("a long prediction is interrupted and the session goes on", {
  skip_if_children_unchecked()
  rs <- child_session()
  on.exit(close_child(rs), add = TRUE)
  started <- tempfile()
  on.exit(unlink(started), add = TRUE)
  rs$call(function(started) {
    set.seed(1)
    x <- matrix(rnorm(4000), ncol = 4)
    # Nearly every row is a support vector at this cost: the prediction of
    # a million rows takes well over ten seconds.
    model <- osmir(x, x[, 1] + rnorm(1000) > 0, cost = 0.01)
    big <- matrix(rnorm(4e6), ncol = 4)
    writeLines("predicting", started)
    outcome <- tryCatch({
      predict(model, big)
      "returned"
    }, interrupt = function(e) "interrupt")
    list(outcome = outcome, after = mean(predict(model, x) == (x[, 1] > 0)))
  }, list(started = started))
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(0.5)
  expect_identical(rs$get_state(), "busy")
  rs$interrupt()
  # Within a block or two, not at the end of the prediction.
  expect_identical(rs$poll_process(3000), "ready")
  if (rs$poll_process(60000) != "ready") return(invisible())
  result <- rs$read()$result
  expect_identical(result$outcome, "interrupt")
  expect_gt(result$after, 0.7)
})
