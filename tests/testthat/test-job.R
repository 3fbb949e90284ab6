# A job of many trainings in one compiled call: the rows once, the tasks on
# a pool of threads, each with its own random stream drawn before the call.

job_problem <- function(k = 5, n = 400, seed = 4) {
  set.seed(seed)
  centres <- matrix(stats::rnorm(k * 3, sd = 2), k)
  class <- rep(seq_len(k), each = n)
  x <- centres[class, ] + matrix(stats::rnorm(k * n * 3), ncol = 3)
  list(x = x, y = factor(letters[class]))
}

# The tasks of every pair of classes of p, as the many-class training
# makes them, with the settings changed by name.
pair_tasks <- function(p, ...) {
  class <- as.integer(p$y)
  pairs <- utils::combn(nlevels(p$y), 2L)
  set.seed(9)
  lapply(seq_len(ncol(pairs)), function(q) {
    rows <- which(class %in% pairs[, q])
    list(rows = rows, y = ifelse(class[rows] == pairs[2L, q], 1, -1),
         settings = entry_settings(...), seed = floor(stats::runif(2) * 2^31),
         start = NULL, name = sprintf("pair %d/%d", pairs[1L, q], pairs[2L, q]))
  })
}

job <- function(x, tasks, threads) {
  .Call("osmirR_osmirJob", x, tasks, as.integer(threads), PACKAGE = "osmirR")
}

test_that("a job gives the same models for every thread count, order and plan", {
  p <- job_problem()
  tasks <- pair_tasks(p, epochs = 2L, selection = 1L)
  one <- job(p$x, tasks, 1L)
  expect_length(one, length(tasks))
  for (threads in c(2L, 3L, 15L)) {
    expect_identical(job(p$x, tasks, threads), one, label = paste(threads, "threads"))
  }
  # A task's model does not depend on the others or on when it runs.
  reversed <- rev(seq_along(tasks))
  expect_identical(job(p$x, tasks[reversed], 4L), one[reversed])
  expect_identical(job(p$x, tasks[2:3], 1L), one[2:3])
  # Rows in compressed form give the same coefficients.
  compressed <- osmirR:::dense_to_csr(p$x)
  sparse <- job(compressed, tasks, 3L)
  for (q in seq_along(tasks)) {
    expect_identical(sparse[[q]][c("alpha", "bias", "index")], one[[q]][c("alpha", "bias", "index")])
  }
  # The tasks running at once share the cache's budget: with 3 MB, one
  # thread holds a pair's whole kernel matrix (800 rows) and three threads
  # hold 1 MB each, so rows are dropped and formed again (more kernel
  # values); the values and the models stay.
  small <- pair_tasks(p, epochs = 2L, selection = 1L, cachesize = 3L)
  without_count <- function(fits) lapply(fits, function(f) f[names(f) != "kcalcs"])
  shared <- job(p$x, small, 3L)
  expect_identical(without_count(shared), without_count(job(p$x, small, 1L)))
  expect_identical(without_count(shared), without_count(one))
  expect_gt(sum(sapply(shared, `[[`, "kcalcs")), sum(sapply(one, `[[`, "kcalcs")))
  # Without its support vectors a task returns the same fit, SV left out.
  bare <- tasks
  bare[[2]]$support_vectors <- FALSE
  fits <- job(p$x, bare, 2L)
  expect_null(fits[[2]]$SV)
  expect_identical(fits[[2]][names(fits[[2]]) != "SV"], one[[2]][names(one[[2]]) != "SV"])
  expect_identical(fits[-2], one[-2])
  # Another seed is another stream.
  tasks[[1]]$seed <- tasks[[1]]$seed + 1
  expect_false(identical(job(p$x, tasks[1], 1L)[[1]]$alpha, one[[1]]$alpha))

  # The many-class model: every thread count and plan.
  set.seed(2)
  model <- osmir(p$x, p$y, threads = 1L)
  keep <- setdiff(names(model), c("call", "threads", "time"))
  for (threads in c(4L, 15L)) {
    set.seed(2)
    expect_identical(osmir(p$x, p$y, threads = threads)[keep], model[keep])
  }
  skip_if_children_unchecked()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(2)
  expect_identical(osmir(p$x, p$y, threads = 1L)[keep], model[keep])
})

test_that("a task's model does not depend on the other rows of the job", {
  # Rows of class c reach a fifth column: the tasks with c share the job's
  # copy of the rows, the pair a/b makes a narrower one of its own; alone
  # on its rows each task shares the copy of just those rows.
  p <- job_problem(k = 3, n = 150)
  set.seed(5)
  x <- cbind(p$x, stats::rnorm(nrow(p$x)), 0)
  x[p$y == "c", 5] <- stats::rnorm(sum(p$y == "c"))
  tasks <- pair_tasks(list(x = x, y = p$y))
  # A regression on rows of a and c: each row enters as two examples.
  ac <- which(p$y != "b")
  tasks[[4]] <- list(rows = ac, y = x[ac, 1] + x[ac, 2], seed = c(3, 4),
                     settings = entry_settings(type = 1L, epsilon = 0.2),
                     name = "regression")
  whole <- job(x, tasks, 2L)
  for (q in seq_along(tasks)) {
    alone <- tasks[q]
    rows <- alone[[1]]$rows
    alone[[1]]$rows <- seq_along(rows)
    fit <- job(x[rows, , drop = FALSE], alone, 1L)[[1]]
    expect_identical(fit, whole[[q]], label = tasks[[q]]$name)
  }
})

test_that("a task's error names the task, and a bad task is said before any training's error", {
  p <- job_problem(k = 3, n = 60)
  tasks <- pair_tasks(p)
  sigmoid <- pair_tasks(p, kernel = 3L, coef0 = -0.5)
  tasks[[2]] <- sigmoid[[2]]
  expect_error(job(p$x, tasks, 2L), "^pair 1/3: Kernel is not positive")
  cases <- list(
    list(function(t) { t$settings$cost <- NaN; t }, "^pair 1/2: cost must be a finite number, not NaN$"),
    list(function(t) { t$rows <- c(t$rows, 1000); t }, "^pair 1/2: rows must be row numbers of x \\(1 to 180\\)"),
    list(function(t) { t$rows <- c(t$rows[-1], 181L); t }, "^pair 1/2: rows must be row numbers of x \\(1 to 180\\), not 181$"),
    list(function(t) { t$rows[2] <- NA_integer_; t }, "^pair 1/2: rows must be row numbers of x \\(1 to 180\\), not NA$"),
    list(function(t) { t$rows[1] <- 0L; t }, "^pair 1/2: rows must be row numbers of x \\(1 to 180\\), not 0$"),
    list(function(t) { t$y <- t$y[-1]; t }, "^pair 1/2: y has 119 labels for 120 rows$"),
    list(function(t) { t$seed <- 1; t }, "^pair 1/2: seed must be two finite numbers$"),
    list(function(t) { t$settings$progress <- function(...) NULL; t }, "^pair 1/2: a task of a job has no progress function"),
    list(function(t) { t$settings$gamma <- NULL; t }, "^pair 1/2: missing settings: gamma$"))
  for (case in cases) {
    bad <- pair_tasks(p)
    bad[[1]] <- case[[1]](bad[[1]])
    expect_error(job(p$x, bad, 2L), case[[2]])
  }
  # A bad task read while those before it train (one of them failing):
  # its fault is the one said, and the pool stops for a job that follows.
  late <- pair_tasks(p)
  late[[2]] <- sigmoid[[2]]
  late[[3]]$settings$cost <- NaN
  for (threads in c(1L, 3L)) {
    expect_error(job(p$x, late, threads), "^pair 2/3: cost must be a finite number, not NaN$")
  }
  expect_identical(job(p$x, pair_tasks(p), 3L), job(p$x, pair_tasks(p), 1L))
  # Row numbers as doubles or as integers name the same rows.
  as_doubles <- lapply(pair_tasks(p), function(t) { t$rows <- as.double(t$rows); t })
  expect_identical(job(p$x, as_doubles, 1L), job(p$x, pair_tasks(p), 1L))
  expect_error(job(p$x, pair_tasks(p), 0L), "threads must be a whole number of at least 1")
  # The many-class model says which pair failed.
  expect_error(osmir(p$x, p$y, kernel = "sigmoid", coef0 = -5, gamma = 5, cost = 1e6),
               "pair [a-c]/[a-c]")
})

test_that("an interrupt stops every task of a job and leaves a working session", {
  skip_if_children_unchecked()
  rs <- child_session()
  on.exit(close_child(rs), add = TRUE)
  started <- tempfile()
  on.exit(unlink(started), add = TRUE)
  rs$call(function(started) {
    set.seed(1)
    n <- 6000
    x <- matrix(stats::rnorm(n * 5), n)
    y <- factor(sample(letters[1:6], n, replace = TRUE))
    writeLines("training", started)
    tryCatch({
      osmir(x, y, epochs = 200L, cost = 100, threads = 4L)
      "returned"
    }, interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
  }, list(started = started))
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(1)
  expect_identical(rs$get_state(), "busy")
  rs$interrupt()
  expect_identical(rs$poll_process(30000), "ready")
  expect_identical(rs$read()$result, "interrupt")
  after <- rs$run(function() {
    m <- osmir(as.matrix(iris[, 1:4]), iris$Species)
    mean(predict(m, as.matrix(iris[, 1:4])) == iris$Species)
  })
  expect_gt(after, 0.9)
})

test_that("the pairs' tasks hold the rows, signs, settings and streams of each pair", {
  # Classes of unequal sizes in no order, one of them with a single row,
  # and rows of the job given through `within`.
  set.seed(11)
  class <- c(sample(rep(1:4, c(7L, 1L, 5L, 9L))), 4L)
  labels <- osmirR:::new_labels(class, c("w", "x", "y", "z"), "factor")
  weights <- c(w = 0.5, x = 2, y = 1, z = 3)
  settings <- list(kernel = "radial", gamma = 0.5, degree = 3, coef0 = 0, cost = 2,
                   finish = TRUE, finish_all = TRUE, selection = "random", stop = "none",
                   stop_value = NULL, cachesize = 16L, bias = TRUE, epochs = 1L,
                   tolerance = 0.001, threads = 1L, verbose = FALSE)
  within <- 100L + rev(seq_along(class))
  set.seed(3)
  tasks <- osmirR:::pair_tasks(labels, settings, weights, within = within, prefix = "fold 2, ")
  set.seed(3)
  seeds <- matrix(floor(stats::runif(12) * 2^31), 2)
  core <- osmirR:::native_settings(settings, c(1, 1))
  core$verbose <- FALSE
  pairs <- utils::combn(4, 2)
  expect_length(tasks, ncol(pairs))
  for (p in seq_len(ncol(pairs))) {
    a <- pairs[1, p]
    b <- pairs[2, p]
    rows <- which(class %in% c(a, b))
    expected <- core
    expected$weights <- unname(weights[c(a, b)])
    expect_identical(tasks[[p]], list(
      rows = within[rows], local_rows = rows, y = ifelse(class[rows] == b, 1, -1),
      settings = expected, seed = seeds[, p], start = NULL,
      name = sprintf("fold 2, pair %s/%s", labels$levels[a], labels$levels[b]),
      support_vectors = FALSE), label = sprintf("pair %d/%d", a, b))
  }
  # Without `within` the rows are those of the classes; a warm start is
  # each pair's part of the rows' starting values.
  start <- matrix(seq_len(length(class) * 6) / 7, length(class))
  warm <- osmirR:::pair_tasks(labels, settings, weights, start = start)
  for (p in seq_along(warm)) {
    expect_identical(warm[[p]]$rows, warm[[p]]$local_rows)
    expect_identical(warm[[p]]$start, list(alpha = start[warm[[p]]$rows, p],
                                           gradient = numeric(), exact = 0L))
  }
  # Held rows are given as with_held_rows gives them.
  held <- c(3L, 1L, 2L)
  set.seed(3)
  with_held <- osmirR:::pair_tasks(labels, settings, weights, within = within,
                                   prefix = "fold 2, ", held = held)
  set.seed(3)
  expect_identical(with_held, osmirR:::with_held_rows(tasks, held))
  # Tasks formed like earlier ones are the same tasks on the very same
  # rows and signs; tasks of other pairs cannot lend them theirs.
  set.seed(3)
  alike <- osmirR:::pair_tasks(labels, settings, weights, within = within,
                               prefix = "fold 2, ", like = tasks)
  expect_identical(alike, tasks)
  for (field in c("rows", "local_rows", "y")) {
    expect_true(identical(.Internal(address(alike[[6]][[field]])),
                          .Internal(address(tasks[[6]][[field]]))), label = field)
  }
  three <- osmirR:::new_labels(class[class < 4], c("w", "x", "y"), "factor")
  expect_error(osmirR:::pair_tasks(three, settings, weights[1:3], like = tasks[1:3]),
               "like must be NULL or the tasks of the same pairs")
  expect_error(osmirR:::pair_tasks(labels, settings, weights, like = tasks[1:5]),
               "like must be NULL or the tasks of the same pairs")
  expect_error(.Call("osmirR_osmirPairTasks", c(1L, 5L), 4L, core, as.double(weights),
                     seeds, rep("p", 6), NULL, NULL, NULL, PACKAGE = "osmirR"),
               "class must hold class numbers from 1 to 4; row 2 has another")
})

test_that("a many-class model's layout holds every pair's fit where its support vectors are", {
  p <- job_problem(k = 4, n = 60)
  class <- as.integer(p$y)
  k <- 4L
  labels <- osmirR:::check_labels(p$y, nrow(p$x))
  settings <- list(kernel = "radial", gamma = 0.5, degree = 3, coef0 = 0, cost = 10,
                   finish = TRUE, finish_all = TRUE, selection = "random", stop = "none",
                   stop_value = NULL, cachesize = 16L, bias = TRUE, epochs = 1L,
                   tolerance = 0.001, threads = 1L, verbose = FALSE)
  tasks <- osmirR:::pair_tasks(labels, settings, c(1, 1, 1, 1))
  fits <- job(p$x, tasks, 2L)
  fit <- osmirR:::pairs_fit(fits, tasks, p$x, labels, settings, TRUE, FALSE)
  # Every support vector of any pair once, by class, then row.
  expect_identical(fit$index, sort(fit$index)[order(class[sort(fit$index)])])
  expect_identical(fit$nSV, tabulate(class[fit$index], k))
  expect_identical(fit$SV, p$x[fit$index, , drop = FALSE])
  # Each pair's coefficients and gradients in its columns of its support
  # vectors' rows, and nothing in any other cell.
  pairs <- utils::combn(k, 2)
  seen <- matrix(FALSE, length(fit$index), k - 1L)
  for (q in seq_len(ncol(pairs))) {
    a <- pairs[1, q]
    b <- pairs[2, q]
    rows <- tasks[[q]]$local_rows[fits[[q]]$index]
    cell <- cbind(match(rows, fit$index), ifelse(class[rows] == a, b - 1L, a))
    expect_false(anyNA(cell))
    expect_identical(fit$coefs[cell], fits[[q]]$alpha)
    expect_identical(fit$gradients[cell], fits[[q]]$gradient)
    # The pair's coefficients meet its bias' constraint.
    expect_equal(sum(fit$coefs[cell]), 0, tolerance = 1e-8)
    seen[cell] <- TRUE
  }
  expect_true(all(fit$coefs[!seen] == 0))
  # A model's pairs give every row's exact gradient, which fills the other
  # cells of their columns; without them those cells hold 0.
  expect_true(all(fit$gradients_exact))
  plain <- osmirR:::pairs_fit(lapply(fits, function(f) { f$row_gradients <- NULL; f }),
                              tasks, p$x, labels, settings, TRUE, FALSE)
  expect_false(any(plain$gradients_exact))
  expect_true(all(plain$gradients[!seen] == 0))
  expect_identical(plain$gradients[seen], fit$gradients[seen])
  expect_identical(fit$rho, vapply(fits, function(f) f$bias, 0))
  expect_identical(fit$kernel_evaluations, sum(vapply(fits, function(f) f$kcalcs, 0)))
  expect_true(fit$converged)
  fits[[2]]$converged <- -1L
  expect_identical(osmirR:::pairs_fit(fits, tasks, p$x, labels, settings, TRUE, FALSE)$converged, NA)
  fits[[3]]$converged <- 0L
  expect_warning(stopped <- osmirR:::pairs_fit(fits, tasks, p$x, labels, settings, TRUE, FALSE),
                 "^Pair a/d: The finishing stopped")
  expect_identical(stopped$converged, NA)
  fits[[2]]$converged <- 1L
  expect_false(suppressWarnings(osmirR:::pairs_fit(fits, tasks, p$x, labels, settings, FALSE,
                                                   FALSE))$converged)
})
