# Threads: how many a call gets, and that the model does not depend on it.

test_that("a thread count is a whole number of at least 1, from the call, the option or the cores", {
  expect_identical(osmirR:::resolve_threads(2), 2L)
  expect_identical(osmirR:::resolve_threads(1L), 1L)
  for (bad in list(0, -1, 1.5, NA, NA_integer_, Inf, "2", c(1, 2), TRUE)) {
    expect_error(osmirR:::resolve_threads(bad),
                 "^`threads` must be a whole number of threads of at least 1, not ",
                 info = deparse(bad))
  }
  withr_option <- function(value, code) {
    old <- options(osmirR.threads = value)
    on.exit(options(old))
    code
  }
  expect_identical(withr_option(2, osmirR:::resolve_threads(NULL)), 2L)
  expect_identical(withr_option(2, osmirR:::resolve_threads(1)), 1L)
  expect_error(withr_option(0, osmirR:::resolve_threads(NULL)),
               "^`osmirR.threads` must be a whole number of threads of at least 1, not 0")
  cores <- withr_option(NULL, osmirR:::resolve_threads(NULL))
  expect_true(is.integer(cores) && length(cores) == 1L && cores >= 1L &&
                cores <= 64L)
})

test_that("the available cores are read from the affinity and held to mc.cores and R CMD check's limit", {
  cases <- list(list("0-14", 15L), list("\t0-3,8,10-11 ", 7L), list("5", 1L),
                list("", NA_integer_), list("0-a", NA_integer_), list("4-2", NA_integer_),
                list("1-2-3", NA_integer_))
  for (case in cases) {
    expect_identical(osmirR:::cpu_list_count(case[[1]]), case[[2]], info = case[[1]])
  }
  cores <- osmirR:::available_threads()
  expect_true(cores >= 1L && cores <= 64L)
  old <- options(mc.cores = 1L)
  expect_identical(osmirR:::available_threads(), 1L)
  options(old)
  old_env <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_identical(osmirR:::available_threads(), min(cores, 2L))
  if (is.na(old_env)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
    Sys.setenv("_R_CHECK_LIMIT_CORES_" = old_env)
  # Without a choice of the user's, a job of many trainings takes every
  # available core and one training at most 4; a count given is kept.
  old <- options(osmirR.threads = NULL)
  default <- osmirR:::resolve_threads(NULL)
  options(old)
  expect_identical(osmirR:::job_threads(default), osmirR:::available_threads())
  expect_identical(as.integer(default), min(osmirR:::available_threads(), 4L))
  expect_identical(osmirR:::job_threads(2L), 2L)
  expect_identical(osmirR:::job_threads(NULL), 1L)
})

# Rows of more than one block of kernel values and many support vectors,
# so that kernel rows, the check of every example and the polishing are
# shared out when there are threads to share them.
threaded_problem <- function() {
  set.seed(31)
  n <- 1600
  x <- matrix(stats::rnorm(n * 4), n, 4)
  y <- ifelse(x[, 1] * x[, 2] + stats::rnorm(n, sd = 0.8) > 0, 1, -1)
  list(x = x, y = y)
}

train_threaded <- function(d, threads, kernel = 2L, gamma = 0.25, cost = 10,
                           degree = 3, cachesize = 256L) {
  set.seed(7)
  osmirR:::native_train(d$x, d$y, entry_settings(
    kernel = kernel, gamma = gamma, cost = cost, degree = degree,
    cachesize = cachesize, threads = threads))
}

test_that("one and two threads give the same model bit for bit", {
  d <- threaded_problem()
  for (cachesize in c(256L, 1L)) {
    one <- train_threaded(d, 1L, cachesize = cachesize)
    two <- train_threaded(d, 2L, cachesize = cachesize)
    expect_gt(length(one$alpha), 512)
    expect_identical(two, one, label = paste("cache", cachesize, "MB"))
  }
  linear_one <- train_threaded(d, 1L, kernel = 0L, cost = 0.1)
  expect_identical(train_threaded(d, 2L, kernel = 0L, cost = 0.1), linear_one)
})

test_that("a cache of many rows, shared out among threads, gives the same model", {
  # 9000 examples make the cache's range 16384 positions, enough for each
  # exchange of positions to share the rows between two threads; the pass
  # stops after 3000 examples, and the check of every example offers the
  # rest. The small cache cuts rows in those exchanges too.
  set.seed(37)
  n <- 9000
  x <- matrix(stats::rnorm(n * 2), n, 2)
  y <- ifelse(x[, 1]^2 - x[, 2] + stats::rnorm(n, sd = 0.6) > 0, 1, -1)
  train <- function(threads, cachesize) {
    set.seed(5)
    osmirR:::native_train(x, y, entry_settings(
      stop = 0L, stop_value = 3000, cachesize = cachesize, threads = threads))
  }
  for (cachesize in c(256L, 1L)) {
    one <- train(1L, cachesize)
    expect_gt(length(one$alpha), 1000)
    expect_identical(train(2L, cachesize), one,
                     label = paste("cache", cachesize, "MB"))
  }
})

test_that("a kernel value that is not finite is the same error on two threads", {
  d <- threaded_problem()
  d$x[900, ] <- d$x[900, ] * 1e80
  messages <- vapply(1:2, function(threads) {
    tryCatch({
      train_threaded(d, threads, kernel = 1L, gamma = 1, degree = 5)
      "no error"
    }, error = conditionMessage)
  }, character(1))
  expect_match(messages[1], "polynomial kernel .* not finite .*row")
  expect_identical(messages[2], messages[1])
})

test_that("predictions on one and two threads are the same bit for bit", {
  set.seed(41)
  n <- 1000
  x <- matrix(stats::rnorm(n * 5), n, 5)
  x[abs(x) < 0.4] <- 0
  y <- factor(ifelse(x[, 1] > 0.5, "a", ifelse(x[, 2] > 0, "b", "c")))
  # Many chunks of rows of the core, in several blocks of rows.
  new <- matrix(stats::rnorm(9000 * 5), 9000, 5)
  new[abs(new) < 0.4] <- 0
  sparse_new <- Matrix::Matrix(new, sparse = TRUE)
  for (labels in list(y == "a", y)) {
    set.seed(3)
    # At this cost nearly every row is a support vector.
    dense <- osmir(x, labels, cost = 0.01, threads = 1L)
    set.seed(3)
    sparse <- osmir(Matrix::Matrix(x, sparse = TRUE), labels, cost = 0.01,
                    threads = 1L)
    expect_gt(length(osmirR:::row_blocks(nrow(new), nrow(dense$SV), threads = 2L)), 1L)
    for (model in list(dense, sparse)) {
      for (data in list(new, sparse_new)) {
        one <- predict(model, data, type = "decision", threads = 1L)
        expect_identical(predict(model, data, type = "decision", threads = 2L),
                         one)
        expect_identical(predict(model, data, threads = 2L),
                         predict(model, data, threads = 1L))
      }
    }
  }
})

test_that("decisions that overflow are the same on two threads; no threads is refused", {
  d <- threaded_problem()
  sv <- d$x[1:200, ]
  coefs <- ifelse(d$y[1:200] > 0, 0.5, -0.5)
  x <- d$x[201:500, ]
  x[c(150, 250), ] <- 1e80
  model <- list(SV = sv, coefs = coefs, rho = 0.1, kernel = 1L, gamma = 1,
                degree = 5, coef0 = 0)
  # The polynomial kernel overflows at these rows; their decisions say so.
  values <- lapply(1:2, function(threads) {
    osmirR:::native_decide(x, model, threads)$decision
  })
  expect_true(all(!is.finite(values[[1]][c(150, 250)])))
  expect_identical(values[[2]], values[[1]])
  expect_error(osmirR:::native_decide(x, model, 0L),
               "^threads must be a whole number of at least 1, not 0$")
})

# Runs fun(...) in a new R session and returns its value; a failure when the
# session dies, raises an error or has not answered after `timeout`
# seconds. A session that does not answer is killed with every process it
# forked, so that a child hung in the thread runtime does not outlive the
# test. Under the thread sanitizer, whose runtime is preloaded into the
# testing R alone (tools/tsan.sh), a child session does not start, and fun
# runs in this process.
in_child_session <- function(fun, args = list(), timeout = 180) {
  if (grepl("libtsan", Sys.getenv("LD_PRELOAD"))) {
    return(do.call(fun, args))
  }
  rs <- child_session()
  rs$call(fun, args)
  if (rs$poll_process(timeout * 1000) != "ready") {
    rs$kill_tree()
    fail(sprintf("the child session did not answer within %d seconds", timeout))
    return(NULL)
  }
  r <- rs$read()
  if (!is.null(r$error)) {
    rs$kill_tree()
    fail(paste("the child session failed:", conditionMessage(r$error)))
    return(NULL)
  }
  close_child(rs)
  r$result
}

test_that("a count past the machine's cores is held to them with a warning and gives the model of one thread", {
  skip_if_children_unchecked()
  result <- in_child_session(function() {
    caught <- function(code) {
      warnings <- character()
      value <- withCallingHandlers(code, warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      list(value = value, warnings = warnings)
    }
    i <- 1:10
    tiny <- list(x = cbind(cos(i * 0.7), sin(i * 1.3)))
    tiny$y <- factor(ifelse(tiny$x[, 1] + tiny$x[, 2] > 0, "a", "b"))
    iris_set <- list(x = as.matrix(iris[, 1:4]), y = iris$Species)
    fit <- function(d, threads) {
      set.seed(3)
      m <- osmir(d$x, d$y, threads = threads)
      list(model = m[setdiff(names(m), c("call", "time"))],
           decision = predict(m, d$x, type = "decision", threads = threads))
    }
    cases <- list(
      list(label = "1e6 on iris", data = iris_set, threads = 1e6),
      list(label = "integer.max on iris", data = iris_set,
           threads = .Machine$integer.max),
      list(label = "1e5 on iris", data = iris_set, threads = 1e5),
      list(label = "1000 on 10 rows", data = tiny, threads = 1000),
      list(label = "integer.max on 10 rows", data = tiny,
           threads = .Machine$integer.max))
    c(lapply(cases, function(case) {
      list(label = case$label, threads = case$threads,
           one = fit(case$data, 1L), many = caught(fit(case$data, case$threads)))
    }), list(list(label = "the option at 1e6", threads = 1e6, name = "osmirR.threads",
                  one = fit(iris_set, 1L), many = caught({
                    options(osmirR.threads = 1e6)
                    on.exit(options(osmirR.threads = NULL))
                    fit(iris_set, NULL)
                  }))))
  })
  for (case in result) {
    expect_identical(case$many$value, case$one, label = case$label)
    # One warning for the training and one for the prediction.
    expect_length(case$many$warnings, 2L)
    pattern <- sprintf(paste0(
      "^`%s` is %s, more than (the [0-9]+ cores of this machine|64, the most",
      " a call uses): using [0-9]+ threads[.]$"), case$name %||% "threads",
      format(case$threads, scientific = FALSE))
    for (w in case$many$warnings) expect_match(w, pattern, info = case$label)
  }
})

test_that("the compiled entries hold a huge thread count given to them directly", {
  skip_if_children_unchecked()
  result <- in_child_session(function(d) {
    set.seed(7)
    train <- function(threads) {
      set.seed(7)
      settings <- list(kernel = 2L, gamma = 0.25, degree = 3, coef0 = 0,
                       cost = 10, weights = c(1, 1), finish = TRUE,
                       finish_all = TRUE, selection = 0L, stop = 3L,
                       stop_value = 1e8, cachesize = 256L, bias = TRUE,
                       epochs = 1L, tolerance = 0.001, threads = threads,
                       verbose = FALSE, online = FALSE, progress = NULL)
      osmirR:::native_train(d$x, d$y, settings)
    }
    new <- matrix(stats::rnorm(3000 * 4), 3000, 4)
    decide <- function(threads) {
      kernel <- list(kernel = 2L, gamma = 0.25, degree = 3, coef0 = 0)
      list(osmirR:::native_decide(new, c(list(SV = d$x[1:300, ],
                                              coefs = rep(c(0.5, -0.5), 150),
                                              rho = 0.1), kernel), threads),
           osmirR:::native_decide(new, c(list(SV = d$x[1:300, ],
                                              coefs = matrix(rep(c(0.5, -0.5), 300), 300, 2),
                                              rho = c(0, 0.1, -0.1),
                                              nSV = c(100, 100, 100)), kernel), threads))
    }
    huge <- .Machine$integer.max
    list(train_one = train(1L), train_huge = train(huge),
         decide_one = decide(1L), decide_huge = decide(huge))
  }, list(d = threaded_problem()))
  expect_gt(length(result$train_one$alpha), 512)
  expect_identical(result$train_huge, result$train_one)
  expect_identical(result$decide_huge, result$decide_one)
})

test_that("a forked child trains and predicts after a threaded call in its parent", {
  skip_if_children_unchecked()
  skip_on_os("windows")
  result <- in_child_session(function(d) {
    caught <- function(code) {
      warnings <- character()
      value <- withCallingHandlers(code, warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      list(value = value, warnings = warnings)
    }
    y <- factor(ifelse(d$y > 0, "up", "down"))
    new <- matrix(stats::rnorm(9000 * 4), 9000, 4)
    fit <- function(threads) {
      # A future's own streams are of another kind.
      set.seed(7, kind = "Mersenne-Twister")
      m <- osmir(d$x, y, cost = 10, gamma = 0.25, threads = threads)
      list(model = m[setdiff(names(m), c("call", "time"))],
           decision = predict(m, new, type = "decision", threads = threads))
    }
    # Training and prediction on four threads start the runtime's pool in
    # this process before it forks.
    parent <- fit(4L)
    forked <- parallel::mclapply(list(NULL, 4L), function(threads) {
      caught(fit(threads))
    }, mc.cores = 2L)
    future::plan(future::multicore, workers = 2L)
    on.exit(future::plan(future::sequential))
    futures <- lapply(list(NULL, 4L), function(threads) {
      future::future(caught(fit(threads)), seed = TRUE)
    })
    tuned <- caught(osmir_tune(d$x[1:300, ], y[1:300], cost = c(1, 10),
                               gamma = 0.25, folds = 2))
    list(parent = parent, children = c(forked, lapply(futures, future::value)),
         tune_warnings = tuned$warnings)
  }, list(d = threaded_problem()))
  expect_gt(result$parent$model$tot.nSV, 512)
  fork_warning <- paste0(
    "^`threads` is 4, but this R process is a fork .*: using 1 thread[.]$")
  for (k in seq_along(result$children)) {
    child <- result$children[[k]]
    expect_identical(child$value, result$parent, label = paste("child", k))
    # The default is one thread without a word; four asked for is named.
    if (k %% 2L == 1L) {
      expect_identical(child$warnings, character(), label = paste("child", k))
    } else {
      expect_length(child$warnings, 2L)
      for (w in child$warnings) expect_match(w, fork_warning)
    }
  }
  # Tuning on forked workers gives them one thread each, without warning.
  expect_identical(result$tune_warnings, character())
})
