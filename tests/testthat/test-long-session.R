# A thousand small trainings and predictions in one process, with errors and
# interrupts among them, leave its memory where it was and its results as
# they were.

# One cycle of the session; returns what ended it.
session_cycle <- function(i) {
  n <- 100L
  d <- toy_problem(n)
  x <- cbind(d$x, d$x^2, d$x[, 1] * d$x[, 2], 1)  # 8 columns, none zero
  if (i %% 50L == 0L) {
    # An interrupt from outside while the training runs.
    system2("sh", c("-c", shQuote(sprintf("sleep 0.1; kill -INT %d", Sys.getpid()))),
            wait = FALSE)
    return(tryCatch({
      call_compiled(train_entry, endless_train_args(300L))
      "value"
    }, interrupt = function(e) "interrupt"))
  }
  outcome <- tryCatch({
    if (i %% 10L == 0L) {
      # A label the solver refuses, after the whole training set is built.
      big <- toy_problem(1000L)
      y <- big$y
      y[1000L] <- 0
      wide <- cbind(big$x, big$x^2, big$x, 1, 2)
      call_compiled(train_entry, base_train_args(x = wide, y = y))
    } else if (i %% 25L == 0L) {
      call_compiled(train_entry, base_train_args(x = x, y = d$y, gamma = "wide"))
    } else if (i %% 15L == 0L) {
      call_compiled(predict_entry, base_predict_args(sv = x[1:2, ]))
    }
    # Linear, polynomial and radial kernels (the sigmoid one may refuse
    # the data), every selection and every stop rule.
    kernel <- i %% 3L
    model <- call_compiled(train_entry, base_train_args(
      x = x, y = d$y, kernel_code = kernel, gamma = 0.2,
      selection_mode = (i %/% 3L) %% 3L, termination_mode = i %% 4L,
      stop_value = 20,
      with_bias = as.integer(i %% 7L != 0L)))
    args <- base_predict_args(x = x[1:20, ], sv = model$SV,
                              coefficients = model$alpha, bias = model$bias,
                              kernel_code = kernel, gamma = 0.2)
    call_compiled(predict_entry, args)
    call_compiled(decision_entry, c(args, list(threads = 2L, products = FALSE)))
    "value"
  }, error = function(e) "error")
  outcome
}

# Resident set size of the calling process in megabytes.
resident_mb <- function() {
  status <- readLines("/proc/self/status")
  line <- grep("^VmRSS:", status, value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

test_that("a long session with errors and interrupts keeps its memory and results", {
  skip_if_children_unchecked()
  skip_if_not(file.exists("/proc/self/status"), "no /proc on this system")
  rs <- child_session()
  on.exit(close_child(rs), add = TRUE)
  fns <- c(fit_functions(), list(session_cycle = session_cycle,
                                 resident_mb = resident_mb,
                                 decision_entry = decision_entry))
  fns[c("session_cycle", "resident_mb")] <- lapply(
    fns[c("session_cycle", "resident_mb")],
    function(f) { environment(f) <- globalenv(); f })
  define_in_child(rs, fns)

  rs$call(function() {
    # Collecting R's garbage every 50 cycles keeps R's own heap from
    # growing in steps, which would hide what the library does.
    run <- function(cycles) vapply(cycles, function(i) {
      if (i %% 50L == 0L) invisible(gc())
      session_cycle(i)
    }, character(1))
    first <- seeded_fit()
    run(1:100)  # let the heap and the allocator settle
    invisible(gc())
    before <- resident_mb()
    outcomes <- run(1:500)
    half <- resident_mb()
    outcomes <- c(outcomes, run(501:1000))
    invisible(gc())
    list(before = before, half = half, after = resident_mb(),
         outcomes = table(outcomes), same = identical(first, seeded_fit()))
  })
  expect_identical(rs$poll_process(240000), "ready")
  r <- rs$read()
  expect_null(r$error)
  res <- r$result
  expect_true(res$same)
  i <- 1:1000
  interrupts <- sum(i %% 50L == 0L)
  errors <- sum(i %% 50L != 0L & (i %% 10L == 0L | i %% 25L == 0L | i %% 15L == 0L))
  expect_equal(as.vector(res$outcomes[c("error", "interrupt", "value")]),
               c(errors, interrupts, 1000 - errors - interrupts))
  growth <- res$after - res$before
  message(sprintf(paste("long session: resident memory %.1f MB before,",
                        "%.1f MB after 500 and %.1f MB after 1000 cycles (%+.1f MB)"),
                  res$before, res$half, res$after, growth))
  # The sanitizers' allocator holds freed memory back; their leak checker
  # watches this session instead.
  if (!grepl("libasan", Sys.getenv("LD_PRELOAD"))) expect_lt(growth, 8)
})
