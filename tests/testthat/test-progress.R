# Progress bars: silent unless asked in a non-interactive session, and
# without effect on the model.

test_that("progress is shown only when asked, and changes nothing", {
  run <- function() {
    set.seed(1)
    osmir(Species ~ ., data = iris, cross = 3)
  }
  messages <- capture.output(invisible(output <- capture.output(quiet <- run())),
                             type = "message")
  expect_identical(c(output, messages), character())
  old <- options(osmirR.progress = TRUE)
  on.exit(options(old), add = TRUE)
  shown <- capture.output(invisible(capture.output(loud <- run())), type = "message")
  expect_true(any(grepl("100%", shown)))
  expect_identical(loud[c("SV", "coefs", "rho", "folds")], quiet[c("SV", "coefs", "rho", "folds")])
})

# A two-class problem whose passes run for about a second, several times
# the interval between reports, so that they report between their start
# and their end however fast the machine is that day.
long_problem <- function(n = 12000L) {
  set.seed(7)
  x <- matrix(stats::rnorm(n * 5L), n)
  list(x = x, y = ifelse(x[, 1] * x[, 2] + stats::rnorm(n, sd = 0.3) > 0, 1, -1))
}

test_that("a training reports the examples offered, growing to epochs times rows", {
  d <- long_problem()
  seen <- list()
  record <- function(offered, to_offer, expansion, phase) {
    seen[[length(seen) + 1L]] <<- data.frame(offered, to_offer, expansion, phase)
  }
  args <- c(base_train_args(x = d$x, y = d$y, gamma = 0.2, epoch_count = 3L,
                            cache_mb = 64L),
            list(check_all = TRUE, weights = c(1, 1), online = FALSE, threads = 1L))
  set.seed(1)
  quiet <- call_entry(model_entry, c(args, list(progress = NULL)))
  set.seed(1)
  heard <- call_entry(model_entry, c(args, list(progress = record)))
  seen <- do.call(rbind, seen)
  expect_identical(heard, quiet)

  total <- 3 * nrow(d$x)
  expect_true(all(seen$to_offer == total))
  passes <- seen[seen$phase == "pass", ]
  expect_gt(nrow(passes), 0L)
  expect_true(all(passes$offered > 0 & passes$offered < total))
  expect_false(is.unsorted(seen$offered, strictly = FALSE))
  expect_true(all(diff(passes$offered) > 0))
  # The passes, then the finishing once, then the end, both after every
  # example was offered.
  expect_identical(tail(seen$phase, 2L), c("finishing", "done"))
  expect_identical(tail(seen$offered, 2L), c(total, total))
  # The expansion holds every support vector.
  expect_gte(tail(seen$expansion, 1L), length(heard$alpha))
})

test_that("a training without finishing or passes reports what it does", {
  phases <- function(...) {
    seen <- character()
    offered <- numeric()
    args <- c(base_train_args(...),
              list(check_all = TRUE, weights = c(1, 1), online = FALSE, threads = 1L,
                   progress = function(o, t, e, phase) {
                     seen <<- c(seen, phase)
                     offered <<- c(offered, o, t)
                   }))
    call_entry(model_entry, args)
    list(phases = seen, offered = offered)
  }
  expect_identical(phases(optimizer_mode = 0L),
                   list(phases = "done", offered = c(80, 80)))
  expect_identical(phases(epoch_count = 0L),
                   list(phases = c("finishing", "done"), offered = c(0, 0, 0, 0)))
})

test_that("a failing progress function ends the training; one that trains leaves the run as it was", {
  args <- c(base_train_args(), list(check_all = TRUE, weights = c(1, 1),
                                    online = FALSE, threads = 1L))
  expect_error(call_entry(model_entry, c(args, list(progress = function(...) stop("full disk")))),
               "^the progress function failed: full disk$")
  # Each training keeps its state in its own record: a progress function
  # may train, and the outer run's model is the one it gives alone when the
  # inner training hands back the random stream it drew from.
  inner <- list()
  nested <- function(...) {
    seed <- get(".Random.seed", envir = globalenv())
    set.seed(11)
    inner[[length(inner) + 1L]] <<- call_entry(model_entry, c(args, list(progress = NULL)))
    assign(".Random.seed", seed, envir = globalenv())
  }
  set.seed(3)
  outer <- call_entry(model_entry, c(args, list(progress = nested)))
  set.seed(3)
  expect_identical(outer, call_entry(model_entry, c(args, list(progress = NULL))))
  expect_gte(length(inner), 2L)
  set.seed(11)
  alone <- call_entry(model_entry, c(args, list(progress = NULL)))
  for (model in inner) expect_identical(model, alone)
})

test_that("an interrupt inside the progress function interrupts the training", {
  skip_if_children_unchecked()
  rs <- child_session()
  on.exit(close_child(rs), add = TRUE)
  define_in_child(rs, fit_functions())
  ended <- rs$run(function(args) {
    args$progress <- function(...) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(10)
    }
    tryCatch({
      call_compiled(model_entry, args)
      "returned"
    }, interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
  }, list(args = c(base_train_args(), list(check_all = TRUE, weights = c(1, 1),
                                           online = FALSE, threads = 1L))))
  expect_identical(ended, "interrupt")
  expect_identical(rs$run(function() seeded_fit()), seeded_fit())
})

# The progressr conditions a call signals, as (amount, message) rows.
progressions <- function(code) {
  seen <- list()
  withCallingHandlers(code, progression = function(p) {
    if (identical(p$type, "update")) {
      message <- if (length(p$message) > 0L) as.character(p$message)[[1L]] else ""
      seen[[length(seen) + 1L]] <<- data.frame(amount = p$amount, message = message)
    }
  })
  do.call(rbind, seen)
}

test_that("osmir() shows a two-class training's progress only when asked", {
  d <- long_problem(2000L)
  y <- factor(d$y)
  set.seed(2)
  quiet <- NULL
  expect_null(progressions(quiet <- osmir(d$x, y, epochs = 2)))

  old <- options(osmirR.progress = TRUE)
  on.exit(options(old), add = TRUE)
  set.seed(2)
  invisible(capture.output(
    seen <- progressions(loud <- osmir(d$x, y, epochs = 2)), type = "message"))
  expect_identical(loud[c("SV", "coefs", "rho", "index")], quiet[c("SV", "coefs", "rho", "index")])
  # Every example offered is one step, and the end one more.
  expect_identical(sum(seen$amount), 2 * 2000 + 1)
  last <- tail(seen$message, 1L)
  expect_match(last, sprintf("^4,000/4,000 examples offered, [0-9,]+ support vectors, done, [0-9]+s elapsed$"))
  expect_true(any(grepl(", finishing, ", seen$message)))

  # Verbose output and a bar do not mix: the core's own report stands.
  printed <- capture.output(seen <- progressions(osmir(d$x[1:200, ], y[1:200], verbose = TRUE)))
  expect_null(seen)
})

test_that("continued and streamed trainings show their progress when asked", {
  d <- long_problem(600L)
  y <- factor(d$y)
  old <- options(osmirR.progress = TRUE)
  on.exit(options(old), add = TRUE)
  invisible(capture.output(type = "message", {
    model <- osmir(d$x[1:300, ], y[1:300])
    continued <- progressions(osmir_continue(model, d$x[301:600, ], y[301:600]))
    chunks <- list(list(x = d$x[1:300, ], y = y[1:300]),
                   list(x = d$x[301:600, ], y = y[301:600]))
    streamed <- progressions(osmir_stream(chunks))
  }))
  expect_match(tail(continued$message, 1L),
               sprintf("^%d/%d examples offered", 300 + model$tot.nSV, 300 + model$tot.nSV))
  expect_true(all(c("chunk 1", "chunk 2", "support vectors") %in%
                    sub(":.*", "", streamed$message[nzchar(streamed$message)])))
})

test_that("the time in a progress message reads as a person would say it", {
  cases <- list(c(0.4, "0s"), c(8, "8s"), c(59.6, "1m 00s"), c(185, "3m 05s"),
                c(7260, "2h 01m"))
  for (case in cases) {
    expect_identical(osmirR:::format_duration(as.numeric(case[[1]])), case[[2]])
  }
})

# A progress handler whose reporter fails at `where` ("reset" when the bar
# is set up, "initiate", "update", or "finish" at the last step).
failing_handler <- function(where) {
  function(...) {
    reporter <- list(reset = function(...) NULL, initiate = function(...) NULL,
                     update = function(...) NULL, finish = function(...) NULL)
    reporter[[where]] <- function(...) stop("the display is gone")
    progressr::make_progression_handler("failing", reporter = reporter,
                                        intrusiveness = 0, interval = 0, ...)
  }
}

test_that("a failing progress display is one warning and the run goes on", {
  d <- long_problem(1500L)
  y <- factor(d$y)
  set.seed(1)
  two <- osmir(d$x, y)
  set.seed(1)
  three <- osmir(Species ~ ., data = iris, cross = 3)
  blocks_model <- osmir(d$x[1:300, ], y[1:300])
  many_rows <- d$x[rep(seq_len(1500L), 40L), ]
  predicted <- predict(blocks_model, many_rows)
  old <- options(osmirR.progress = TRUE)
  on.exit(options(old), add = TRUE)
  old_handlers <- progressr::handlers()
  on.exit(progressr::handlers(old_handlers), add = TRUE)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  runs <- list(
    two = function() { set.seed(1); osmir(d$x, y)[c("SV", "coefs", "rho")] },
    three = function() {
      set.seed(1)
      osmir(Species ~ ., data = iris, cross = 3)[c("SV", "coefs", "rho", "folds")]
    },
    blocks = function() predict(blocks_model, many_rows))
  expected <- list(two = two[c("SV", "coefs", "rho")],
                   three = three[c("SV", "coefs", "rho", "folds")], blocks = predicted)
  for (where in c("reset", "initiate", "update", "finish")) {
    for (name in names(runs)) {
      # A new handler each time: progress stays off after a failure only
      # while the same handlers are set.
      progressr::handlers(failing_handler(where))
      warnings <- character()
      result <- withCallingHandlers(runs[[name]](), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      info <- paste(where, name)
      expect_identical(result, expected[[name]], info = info)
      expect_length(warnings, 1L)
      expect_match(warnings, paste("^Progress is no longer shown: the progress handler failed",
                                   "\\(the display is gone\\)\\. The results are not affected"),
                   info = info)
      # With the same handlers the next run is silent.
      expect_silent(runs[[name]]())
    }
  }
})

test_that("parts done on future workers move the bar once each", {
  old <- options(osmirR.progress = TRUE)
  on.exit(options(old), add = TRUE)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(1)
  invisible(capture.output(type = "message",
                           seen <- progressions(model <- osmir(Species ~ ., data = iris))))
  # One step per pair of classes, relayed from the workers.
  expect_identical(sum(seen$amount), 3)
  old_handlers <- progressr::handlers()
  on.exit(progressr::handlers(old_handlers), add = TRUE)
  progressr::handlers(failing_handler("update"))
  set.seed(1)
  expect_warning(again <- osmir(Species ~ ., data = iris), "^Progress is no longer shown")
  expect_identical(again[c("SV", "coefs", "rho")], model[c("SV", "coefs", "rho")])
})
