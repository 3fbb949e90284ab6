# Probabilities: a sigmoid per pair of classes fitted to out-of-sample
# decision values (Platt's method, by the robust Newton iteration of Lin,
# Lin and Weng 2007), and for more than two classes the pairwise
# probabilities coupled into one distribution (Wu, Lin and Weng 2004,
# their second method).

# The sigmoid P(positive | f) = 1 / (1 + exp(A f + B)) fitted to decision
# values `f` of rows whose labels are `positive` (TRUE for the +1 side),
# with Platt's targets in place of 0 and 1 so that a separable sample does
# not drive A to infinity. Returns c(A, B).
platt_sigmoid <- function(f, positive, iterations = 100L) {
  n_pos <- sum(positive)
  n_neg <- length(positive) - n_pos
  target <- ifelse(positive, (n_pos + 1) / (n_pos + 2), 1 / (n_neg + 2))
  # The negative log-likelihood, with no exp() of a large positive number.
  objective <- function(a, b) {
    z <- f * a + b
    sum(ifelse(z >= 0, target * z + log1p(exp(-z)),
               (target - 1) * z + log1p(exp(z))))
  }
  a <- 0
  b <- log((n_neg + 1) / (n_pos + 1))
  value <- objective(a, b)
  ridge <- 1e-12
  for (iteration in seq_len(iterations)) {
    z <- f * a + b
    p <- ifelse(z >= 0, exp(-z) / (1 + exp(-z)), 1 / (1 + exp(z)))
    q <- 1 - p
    d2 <- p * q
    h11 <- ridge + sum(f * f * d2)
    h22 <- ridge + sum(d2)
    h21 <- sum(f * d2)
    d1 <- target - p
    g1 <- sum(f * d1)
    g2 <- sum(d1)
    if (abs(g1) < 1e-5 && abs(g2) < 1e-5) {
      break
    }
    det <- h11 * h22 - h21 * h21
    da <- -(h22 * g1 - h21 * g2) / det
    db <- -(-h21 * g1 + h11 * g2) / det
    slope <- g1 * da + g2 * db
    step <- 1
    while (step >= 1e-10) {
      new_value <- objective(a + step * da, b + step * db)
      if (new_value < value + 1e-4 * step * slope) {
        a <- a + step * da
        b <- b + step * db
        value <- new_value
        break
      }
      step <- step / 2
    }
    if (step < 1e-10) {
      break
    }
  }
  c(a, b)
}

sigmoid_probability <- function(f, sigmoid) {
  z <- f * sigmoid[[1L]] + sigmoid[[2L]]
  p <- ifelse(z >= 0, exp(-z) / (1 + exp(-z)), 1 / (1 + exp(z)))
  pmin(pmax(p, 1e-7), 1 - 1e-7)
}

# The class probabilities of rows from their decision values (a vector for
# two classes, a matrix of pairs otherwise) and the sigmoids of the pairs
# (probA, probB). NA rows stay NA.
class_probabilities <- function(decisions, prob_a, prob_b, k) {
  if (k == 2L) {
    second <- sigmoid_probability(decisions, c(prob_a, prob_b))
    return(cbind(1 - second, second))
  }
  pairs <- class_pairs(k)
  second <- matrix(0, nrow(decisions), ncol(pairs))
  for (p in seq_len(ncol(pairs))) {
    second[, p] <- sigmoid_probability(decisions[, p], c(prob_a[[p]], prob_b[[p]]))
  }
  result <- matrix(NA_real_, nrow(decisions), k)
  for (i in which(rowSums(is.na(second)) == 0L)) {
    result[i, ] <- couple_pairs(second[i, ], pairs, k)
  }
  result
}

# Coupling: r[a, b] estimates P(a | a or b). The class probabilities p
# minimise sum over a != b of (r[b, a] p[a] - r[a, b] p[b])^2 subject to
# sum(p) = 1, that is Q p = t 1 with Q[a, a] = sum over b != a of
# r[b, a]^2 and Q[a, b] = -r[b, a] r[a, b]; the solution is never negative.
couple_pairs <- function(second, pairs, k) {
  r <- matrix(0, k, k)
  r[cbind(pairs[2L, ], pairs[1L, ])] <- second
  r[cbind(pairs[1L, ], pairs[2L, ])] <- 1 - second
  q <- -t(r) * r
  diag(q) <- colSums(r^2)
  system <- rbind(cbind(q, 1), c(rep(1, k), 0))
  p <- solve(system, c(rep(0, k), 1))[seq_len(k)]
  p <- pmax(p, 0)
  p / sum(p)
}

# The calibration of each pair of classes: "online" or "cross" for all
# pairs as asked, or under "auto" per pair from its rows. The online values
# come from models that grow from a few rows to the full pair: with many
# rows the sigmoid fitted to them matches that of the final model, with
# few it is fitted to the values of models much smaller than the final one
# and is too flat or too steep, and a 5-fold cross-validation, whose models
# hold 80% of the rows, does better. So "auto" takes the online values for
# a pair of at least `auto_online_rows` rows with at least
# `auto_online_class_rows` of each class, and cross-validates the others
# (the smaller pairs, where the five extra trainings cost least). The
# sizes are measured (bench/probability.md): pairs of 1150 rows of 26
# classes still lose 3% of log loss online, two-class sets of 1600 rows
# and pairs of six classes from about 900 rows lose none.
auto_online_rows <- 1500L
auto_online_class_rows <- 100L

pair_calibrations <- function(labels, calibration) {
  k <- length(labels$levels)
  pairs <- class_pairs(k)
  if (calibration != "auto") {
    return(rep(calibration, ncol(pairs)))
  }
  sizes <- tabulate(labels$class, nbins = k)
  first <- sizes[pairs[1L, ]]
  second <- sizes[pairs[2L, ]]
  online <- first + second >= auto_online_rows &
    pmin(first, second) >= auto_online_class_rows
  ifelse(online, "online", "cross")
}

# How the sigmoids of a model were fitted, for print(): per pair under
# "auto" (a model saved before "auto" existed has no `calibrated`).
calibration_text <- function(model) {
  calibrated <- model$calibrated %||% rep(model$calibration, length(model$probA))
  crossed <- sum(calibrated == "cross")
  online_text <- "the online pass's out-of-sample decision values"
  cross_text <- "5-fold cross-validated decision values"
  auto <- if (identical(model$calibration, "auto")) " (\"auto\")" else ""
  text <- if (crossed == 0L) {
    online_text
  } else if (crossed == length(calibrated)) {
    cross_text
  } else {
    sprintf("%s for %d of the %d pairs, %s for the others", cross_text, crossed,
            length(calibrated), online_text)
  }
  paste0("sigmoids fitted to ", text, auto)
}
