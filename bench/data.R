# Data sets of the benchmark: real two-class tasks from installed packages
# and a synthetic one whose size can grow. Every set is split once with a
# fixed seed and standardised with the training half's means and standard
# deviations, so all contenders get the same numbers and none rescales.
# Labels are +1/-1 doubles.

# Standardises both parts with the training part's column statistics;
# constant columns are left centred.
standardise <- function(xtr, xte) {
  mu <- colMeans(xtr)
  s <- apply(xtr, 2, stats::sd)
  s[!is.finite(s) | s == 0] <- 1
  list(train = scale(xtr, mu, s), test = scale(xte, mu, s))
}

strip <- function(x) {
  x <- unname(as.matrix(x))
  attr(x, "scaled:center") <- NULL
  attr(x, "scaled:scale") <- NULL
  storage.mode(x) <- "double"
  x
}

# Splits rows at random into n_train training rows and the rest.
split_set <- function(name, x, y, n_train, seed, cost, gamma, note) {
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  set.seed(seed)
  order <- sample.int(nrow(x))
  tr <- order[seq_len(n_train)]
  te <- order[-seq_len(n_train)]
  parts <- standardise(x[tr, , drop = FALSE], x[te, , drop = FALSE])
  list(name = name, note = note,
       x_train = strip(parts$train), y_train = y[tr],
       x_test = strip(parts$test), y_test = y[te],
       cost = cost, gamma = gamma)
}

pm1 <- function(positive) ifelse(positive, 1, -1)

# A data set shipped with an installed package, without attaching it.
package_data <- function(name, package) {
  e <- new.env()
  utils::data(list = name, package = package, envir = e)
  e[[name]]
}

load_letter <- function() {
  d <- package_data("LetterRecognition", "mlbench")
  split_set("letter", d[, -1], pm1(d$lettr %in% LETTERS[1:13]), 15000, 11,
            cost = 1, gamma = 1 / 16,
            note = "mlbench LetterRecognition, A-M against N-Z, 16 features")
}

load_spam <- function() {
  d <- package_data("spam", "kernlab")
  split_set("spam", d[, -58], pm1(d$type == "spam"), 3000, 12,
            cost = 1, gamma = 1 / 57,
            note = "kernlab spam, spam against non-spam, 57 features")
}

load_satellite <- function() {
  d <- package_data("Satellite", "mlbench")
  grey <- d$classes %in% c("grey soil", "damp grey soil", "very damp grey soil")
  split_set("satellite", d[, -37], pm1(grey), 4500, 13,
            cost = 1, gamma = 1 / 36,
            note = "mlbench Satellite, the three grey soils against the rest, 36 features")
}

load_shuttle <- function() {
  d <- package_data("Shuttle", "mlbench")
  split_set("shuttle", d[, -10], pm1(d$Class == "Rad.Flow"), 43500, 14,
            cost = 1, gamma = 1 / 9,
            note = "mlbench Shuttle, Rad.Flow against the other classes, 9 features")
}

# twonorm of n training rows and a test set of fixed size; the same test
# rows for every n (they are drawn first under their own seed).
load_twonorm <- function(n, n_test = 5000, d = 20) {
  set.seed(21)
  test <- mlbench::mlbench.twonorm(n_test, d)
  set.seed(1000 + n)
  train <- mlbench::mlbench.twonorm(n, d)
  parts <- standardise(train$x, test$x)
  list(name = sprintf("twonorm-%dk", n %/% 1000), n = n,
       note = sprintf("mlbench twonorm, %d features, %d training rows", d, n),
       x_train = strip(parts$train), y_train = pm1(train$classes == 1),
       x_test = strip(parts$test), y_test = pm1(test$classes == 1),
       cost = 1, gamma = 1 / d)
}

# Real sets in the order they are run; the quick mode keeps the two small
# ones, and `only` names the sets to keep.
real_sets <- function(quick, only = NULL) {
  loaders <- list(spam = load_spam, satellite = load_satellite,
                  letter = load_letter, shuttle = load_shuttle)
  if (quick) loaders <- loaders[c("spam", "satellite")]
  if (!is.null(only)) loaders <- loaders[intersect(names(loaders), only)]
  lapply(loaders, function(f) f())
}
