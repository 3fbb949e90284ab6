# Exact gradients: a model whose training ended in a converged check over
# every row stores its rows' gradients as exact sums and says so; a
# continuation goes on from them by the coefficients that changed.

radial <- function(u, v, gamma) {
  exp(-gamma * pmax(outer(rowSums(u^2), rowSums(v^2), "+") - 2 * tcrossprod(u, v), 0))
}

four_clouds <- function(n, seed) {
  set.seed(seed)
  centres <- rbind(c(0, 0), c(1.5, 0), c(0, 1.5), c(1.5, 1.5))
  class <- rep(1:4, length.out = n)
  list(x = centres[class, ] + matrix(stats::rnorm(2 * n), n), class = class,
       y = factor(letters[class]))
}

# Checks a classifier trained on `rows` (classes `row_class`, the model's
# class numbers), whose support vector k is row sv_at[k]: for every pair,
# the optimality conditions over the pair's rows by gradients recomputed
# here, and, where the model marks the pair exact, that its stored
# gradient of every support vector of the pair's two classes is that
# gradient. Returns the marks.
check_pairs <- function(model, rows, row_class, sv_at, gamma, label) {
  k <- length(model$levels)
  pairs <- if (k == 2L) matrix(1:2, 2L) else class_pairs(k)
  sv_class <- support_vector_classes(model)
  exact <- model$gradients_exact
  expect_true(is.logical(exact) && length(exact) == ncol(pairs), label = label)
  coefs <- as.matrix(model$coefs)
  gradients <- as.matrix(model$gradients)
  for (p in seq_len(ncol(pairs))) {
    a <- pairs[1L, p]
    b <- pairs[2L, p]
    where <- sprintf("%s, pair %d/%d", label, a, b)
    of_pair <- which(row_class %in% c(a, b))
    labels <- ifelse(row_class[of_pair] == b, 1, -1)
    in_pair <- which(sv_class %in% c(a, b))
    column <- if (k == 2L) rep(1L, length(in_pair)) else
      ifelse(sv_class[in_pair] == a, b - 1L, a)
    at <- match(sv_at[in_pair], of_pair)
    alpha <- numeric(length(of_pair))
    alpha[at] <- coefs[cbind(in_pair, column)]
    z <- rows[of_pair, , drop = FALSE]
    g <- labels - drop(radial(z, z, gamma) %*% alpha)
    up <- ifelse(labels > 0, alpha < model$cost - 1e-9, alpha < -1e-9)
    down <- ifelse(labels > 0, alpha > 1e-9, alpha > -model$cost + 1e-9)
    expect_lt(max(g[up]) - min(g[down]), model$tolerance + 1e-9, label = where)
    expect_lt(abs(sum(alpha)), 1e-9, label = where)
    if (exact[[p]]) {
      expect_lt(max(abs(gradients[cbind(in_pair, column)] - g[at])), 1e-9,
                label = where)
    }
  }
  exact
}

test_that("a converged check over every row marks every pair's gradients exact", {
  d <- four_clouds(400, 51)
  cases <- list(two = d$class <= 2L, four = rep(TRUE, 400))
  for (name in names(cases)) {
    use <- cases[[name]]
    set.seed(1)
    model <- osmir(d$x[use, ], droplevels(d$y[use]), gamma = 0.5, scale = FALSE)
    exact <- check_pairs(model, d$x[use, ], d$class[use], model$index, 0.5, name)
    expect_true(all(exact), label = name)
    # Saved and read back, the marks stay.
    path <- tempfile(fileext = ".rds")
    saveRDS(model, path)
    expect_identical(readRDS(path)$gradients_exact, model$gradients_exact)
    unlink(path)
  }
})

test_that("gradients not ending in a converged check over every row are not marked", {
  d <- four_clouds(400, 52)
  two <- d$class <= 2L
  x <- d$x[two, ]
  y <- droplevels(d$y[two])
  fits <- list(
    "held-only finishing" = function() osmir(x, y, finish_all = FALSE),
    "held-only finishing, four classes" = function() osmir(d$x, d$y, finish_all = FALSE),
    "no finishing" = function() osmir(x, y, finish = FALSE),
    "a finishing stopped at its limit" = function() {
      suppressWarnings(osmir(x, y, cost = 2^15, gamma = 2, tolerance = 1e-16))
    },
    "a cascade" = function() osmir_cascade(d$x, d$y, parts = 2),
    "a continuation without finishing" = function() {
      osmir_continue(osmir(x[1:150, ], y[1:150]), x[151:200, ], y[151:200],
                     finish = FALSE)
    })
  for (name in names(fits)) {
    set.seed(1)
    model <- fits[[name]]()
    expect_false(any(model$gradients_exact), label = name)
  }
})

test_that("continued models meet the optimality conditions from exact and unmarked gradients", {
  d <- four_clouds(600, 53)
  starts <- list(
    exact = identity,
    # An earlier version's model: no mark, and no gradient where a
    # coefficient is 0.
    unmarked = function(m) {
      m$gradients_exact <- NULL
      m$gradients[m$coefs == 0] <- 0
      m
    })
  for (classes in c(2L, 4L)) {
    use <- d$class <= classes
    x <- d$x[use, ]
    y <- droplevels(d$y[use])
    row_class <- d$class[use]
    first <- seq_len(nrow(x)) %% 5 != 0
    set.seed(1)
    part <- osmir(x[first, ], y[first], gamma = 0.5, cost = 1, scale = FALSE)
    # The rows the pairs go on with: the model's support vectors, then
    # the new rows.
    rows <- rbind(unname(part$SV), x[!first, ])
    classes_of <- c(support_vector_classes(part), row_class[!first])
    key <- function(m) do.call(paste, as.data.frame(m))
    evaluations <- c()
    for (name in names(starts)) {
      label <- sprintf("%d classes, %s", classes, name)
      start <- starts[[name]](part)
      start$live <- NULL
      set.seed(2)
      continued <- osmir_continue(start, x[!first, ], y[!first])
      expect_true(isTRUE(continued$converged), label = label)
      sv_at <- match(key(unname(continued$SV)), key(rows))
      expect_false(anyNA(sv_at), label = label)
      # Both end in a converged check, so both are marked again.
      expect_true(all(check_pairs(continued, rows, classes_of, sv_at, 0.5, label)),
                  label = label)
      evaluations[[name]] <- continued$kernel_evaluations - part$kernel_evaluations
    }
    # The old rows' gradients from the stored ones: fewer kernel values.
    expect_lt(evaluations[["exact"]], evaluations[["unmarked"]])
  }
})

test_that("the core forms old rows' gradients from exact ones given", {
  d <- four_clouds(300, 54)
  two <- d$class <= 2L
  x <- d$x[two, ]
  y <- ifelse(d$class[two] == 2L, 1, -1)
  n <- nrow(x)
  old <- seq_len(100)
  settings <- list(kernel = "radial", gamma = 0.5, degree = 3, coef0 = 0,
                   cost = 1, finish = TRUE, finish_all = TRUE, selection = "random",
                   stop = "none", stop_value = NULL, cachesize = 40, bias = TRUE,
                   epochs = 1L, tolerance = 0.001, threads = 1L, verbose = FALSE)
  core <- native_settings(settings, c(1, 1))
  set.seed(1)
  fit <- native_train(x[old, ], y[old], core)
  expect_identical(fit$gradients_exact, TRUE)
  alpha <- numeric(n)
  alpha[fit$index] <- fit$alpha
  # Every old row's exact gradient, also where its coefficient is 0.
  gradient <- c(y[old] - drop(radial(x[old, ], x[old, ], 0.5) %*% alpha[old]),
                numeric(n - 100))
  train <- function(exact) {
    set.seed(2)
    native_train(x, y, core, list(alpha = alpha, gradient = gradient, exact = exact))
  }
  given <- train(100L)
  summed <- train(0L)
  for (fit in list(given, summed)) {
    a <- numeric(n)
    a[fit$index] <- fit$alpha
    g <- y - drop(radial(x, x, 0.5) %*% a)
    up <- ifelse(y > 0, a < 1 - 1e-9, a < -1e-9)
    down <- ifelse(y > 0, a > 1e-9, a > -1 + 1e-9)
    expect_lt(max(g[up]) - min(g[down]), 0.001 + 1e-9)
    expect_identical(fit$converged, 1L)
  }
  expect_lt(given$kcalcs, summed$kcalcs)

  bad <- list(
    list(-1L, "start\\$exact must be one whole number of rows, at least 0"),
    list(1.5, "start\\$exact must be one whole number of rows, at least 0"),
    list(c(1L, 2L), "start\\$exact must be one whole number of rows, at least 0"),
    list("all", "start\\$exact must be one whole number of rows, at least 0"),
    list(NA_integer_, "start\\$exact must be one whole number of rows, at least 0"),
    list(n + 1L, sprintf("start\\$exact must count rows of x, from 0 to %d, not %d", n, n + 1L)))
  for (case in bad) expect_error(train(case[[1]]), case[[2]])
  expect_error(native_train(x, y, core, list(alpha = alpha, gradient = numeric(), exact = 5L)),
               "start\\$exact counts rows with exact gradients, but start_gradient is empty")
  at_zero <- which(alpha[old] == 0)[1]
  gradient[at_zero] <- NaN
  expect_error(train(100L), sprintf("start gradient %d is not a finite number", at_zero))
})
