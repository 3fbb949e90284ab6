## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(fig.width = 7, fig.height = 4.5, collapse = TRUE,
                      comment = "#>")
library(osmirR)
cores <- parallel::detectCores()
has_e1071 <- requireNamespace("e1071", quietly = TRUE)

## ----moons--------------------------------------------------------------------
moons <- function(n, noise = 0.2) {
  t <- runif(n, 0, pi)
  upper <- rep(c(TRUE, FALSE), length.out = n)
  x1 <- ifelse(upper, cos(t), 1 - cos(t))
  x2 <- ifelse(upper, sin(t), 0.5 - sin(t))
  data.frame(x1 = x1 + rnorm(n, sd = noise), x2 = x2 + rnorm(n, sd = noise),
             y = factor(ifelse(upper, "upper", "lower")))
}
set.seed(1)
d <- moons(300)
grid <- expand.grid(x1 = seq(-1.6, 2.6, length.out = 90),
                    x2 = seq(-1.2, 1.7, length.out = 90))
settings <- list(c(cost = 1, gamma = 0.5), c(cost = 100, gamma = 0.5),
                 c(cost = 1, gamma = 10), c(cost = 100, gamma = 10))
op <- par(mfrow = c(2, 2), mar = c(2, 2, 2, 1))
for (s in settings) {
  model <- osmir(y ~ x1 + x2, data = d, cost = s[["cost"]], gamma = s[["gamma"]])
  region <- predict(model, grid)
  plot(grid$x1, grid$x2, col = c("#f4c7a1", "#a9cce3")[region], pch = 15,
       cex = 0.5, xlab = "", ylab = "", cex.main = 0.9,
       main = sprintf("cost %g, gamma %g (%d SVs)",
                      s[["cost"]], s[["gamma"]], model$tot.nSV))
  points(d$x1, d$x2, col = c("#c0392b", "#1f618d")[d$y], pch = 20, cex = 0.6)
}
par(op)

## ----regression---------------------------------------------------------------
set.seed(2)
x <- sort(runif(200, 0, 2 * pi))
z <- sin(x) + rnorm(200, sd = 0.15)
line <- seq(0, 2 * pi, length.out = 300)
op <- par(mfrow = c(1, 2), mar = c(2, 2, 2, 1))
plot(x, z, pch = 20, col = "grey50", cex = 0.6, main = "eps-regression", xlab = "", ylab = "")
for (e in c(0.05, 0.3, 0.8)) {
  model <- osmir(cbind(x), z, epsilon = e, cost = 10, gamma = 2)
  lines(line, predict(model, cbind(x = line)), lwd = 2,
        col = c("#1f618d", "#c0392b", "#27ae60")[match(e, c(0.05, 0.3, 0.8))])
}
legend("bottomleft", sprintf("epsilon %g", c(0.05, 0.3, 0.8)), bty = "n", cex = 0.8,
       lwd = 2, col = c("#1f618d", "#c0392b", "#27ae60"))
clouds <- rbind(matrix(rnorm(300, sd = 0.5), ncol = 2),
                matrix(rnorm(300, 2.5, sd = 0.8), ncol = 2))
colnames(clouds) <- c("a", "b")
novelty <- osmir(clouds, nu = 0.05, gamma = 1)
grid2 <- as.matrix(expand.grid(a = seq(-2, 5, length.out = 80),
                               b = seq(-2, 5, length.out = 80)))
inside <- predict(novelty, grid2)
plot(grid2, col = ifelse(inside, "#d6eaf8", "white"), pch = 15, cex = 0.6,
     main = "one-classification, nu 0.05", xlab = "", ylab = "")
points(clouds, pch = 20, cex = 0.6, col = ifelse(predict(novelty, clouds), "#1f618d", "#c0392b"))
par(op)

## ----epochs-------------------------------------------------------------------
train <- MASS::Pima.tr
test <- MASS::Pima.te
epochs <- 1:6
runs <- expand.grid(epochs = epochs, finish = c(FALSE, TRUE))
runs$accuracy <- runs$seconds <- NA
for (i in seq_len(nrow(runs))) {
  set.seed(2)
  model <- osmir(type ~ ., data = train, cost = 4, gamma = 0.05,
                 epochs = runs$epochs[[i]], finish = runs$finish[[i]])
  runs$accuracy[[i]] <- 100 * mean(predict(model, test) == test$type)
  runs$seconds[[i]] <- system.time(for (r in 1:20) {
    osmir(type ~ ., data = train, cost = 4, gamma = 0.05,
          epochs = runs$epochs[[i]], finish = runs$finish[[i]])
  })[["elapsed"]] / 20
}
op <- par(mfrow = c(1, 2), mar = c(4, 4, 2, 1))
for (what in c("accuracy", "seconds")) {
  plot(NULL, xlim = range(epochs), ylim = range(runs[[what]]), xlab = "epochs",
       ylab = if (what == "accuracy") "test accuracy (%)" else "training time (s)",
       main = if (what == "accuracy") "Accuracy" else "Training time")
  for (f in c(FALSE, TRUE)) {
    r <- runs[runs$finish == f, ]
    lines(r$epochs, r[[what]], type = "b", pch = 19, col = if (f) "#1f618d" else "#c0392b")
  }
  legend(if (what == "accuracy") "bottomright" else "topleft",
         c("online passes only", "with finishing"),
         col = c("#c0392b", "#1f618d"), lty = 1, bty = "n", cex = 0.8)
}
par(op)

## ----growth, eval = has_e1071-------------------------------------------------
sizes <- c(250, 500, 1000, 2000, 4000)
times <- t(vapply(sizes, function(n) {
  set.seed(3)
  d <- moons(n)
  x <- as.matrix(d[c("x1", "x2")])
  shortest <- function(fit) min(replicate(3, system.time(fit())[["elapsed"]]))
  c(osmirR = shortest(function() osmir(x, d$y, cost = 1, gamma = 0.5)),
    e1071 = shortest(function() e1071::svm(x, d$y, cost = 1, gamma = 0.5,
                                           fitted = FALSE)))
}, double(2)))
matplot(sizes, times, type = "b", pch = 19, lty = 1, col = c("#1f618d", "#c0392b"),
        log = "xy", xlab = "training rows", ylab = "training time (s)",
        main = "Training time", xaxt = "n")
axis(1, sizes)
legend("topleft", colnames(times), col = c("#1f618d", "#c0392b"), lty = 1, bty = "n")

## ----tuning-------------------------------------------------------------------
set.seed(4)
tuned <- osmir_tune(train[, -8], train$type, cost = 2^c(-2, 0, 2, 4, 6),
                    gamma = c(0.01, 0.03, 0.1, 0.3), folds = 5)
tuned$best
plot(tuned)

