# Many classes on a set large enough to matter: mlbench's letter
# recognition, 20000 images of the 26 capital letters, each described by 16
# numbers. One model per pair of letters (325 pairs), with probabilities
# and 5-fold cross-validation; the same training beside e1071's svm() with
# the times, when e1071 is installed; and a model that goes on learning
# from new rows with osmir_continue() instead of training again.
library(osmirR)
if (!requireNamespace("mlbench", quietly = TRUE)) {
  stop("this demo needs the mlbench package for its data (`make demo` ",
       "installs it; or install.packages(\"mlbench\")).", call. = FALSE)
}
data("LetterRecognition", package = "mlbench", envir = environment())
letter <- LetterRecognition
set.seed(11)
rows <- sample(nrow(letter))
train <- letter[rows[1:15000], ]
held_out <- letter[rows[15001:20000], ]
seconds <- function(expr) system.time(expr)[["elapsed"]]

# Probabilities and cross-validation in one call: the five folds and the
# 325 pairs of each training run on the future plan that is set
# (sequential here; future::plan(multisession) spreads them out).
took <- seconds(
  model <- osmir(lettr ~ ., data = train, cost = 4, probability = TRUE,
                 cross = 5)
)
cat(sprintf(paste0("%d classes, %d training rows, %d support vectors; ",
                   "trained with probabilities and 5-fold cross-validation ",
                   "in %.1f s\nCross-validated accuracy %.2f%% (folds %s)\n"),
            length(model$levels), model$nobs, model$tot.nSV, took,
            model$tot.accuracy,
            paste(sprintf("%.1f", model$accuracies), collapse = ", ")))

predicted <- predict(model, held_out)
cat(sprintf("Held-out accuracy on %d rows: %.2f%%\n", nrow(held_out),
            100 * mean(predicted == held_out$lettr)))
# The letters taken most often for another.
confusion <- as.data.frame(table(predicted = predicted,
                                 actual = held_out$lettr))
confusion <- confusion[confusion$predicted != confusion$actual, ]
head(confusion[order(-confusion$Freq), ], 5)

# Class probabilities: one column per letter, rows summing to 1. The three
# likeliest letters of the first rows, and the held-out log loss.
prob <- predict(model, held_out, type = "prob")
top3 <- t(apply(prob[1:6, ], 1, function(p) {
  best <- order(p, decreasing = TRUE)[1:3]
  sprintf("%s %.3f", colnames(prob)[best], p[best])
}))
data.frame(actual = held_out$lettr[1:6], first = top3[, 1],
           second = top3[, 2], third = top3[, 3], row.names = NULL)
log_loss <- function(p) {
  truth <- cbind(seq_len(nrow(p)), match(held_out$lettr, colnames(p)))
  -mean(log(pmax(p[truth], 1e-15)))
}
cat(sprintf("Held-out log loss: %.3f\n", log_loss(prob)))

# The same trainings beside e1071's svm(): the same rows, kernel, cost,
# gamma (1/16), tolerance and kernel cache, both scaling the columns on the
# training rows, both on one thread, e1071 without its fitted values. For
# probabilities e1071 cross-validates each pair five times; osmirR takes
# the decision values its online pass computes before it learns each row.
cores <- parallel::detectCores()
set.seed(1)
took_plain <- seconds(
  plain <- osmir(lettr ~ ., data = train, cost = 4, gamma = 1 / 16,
                 cachesize = 256, threads = 1)
)
plain_predicted <- predict(plain, held_out)
if (requireNamespace("e1071", quietly = TRUE)) {
  set.seed(1)
  took_prob <- seconds(
    with_prob <- osmir(lettr ~ ., data = train, cost = 4, gamma = 1 / 16,
                       cachesize = 256, threads = 1, probability = TRUE)
  )
  took_e1071 <- seconds(
    e1071::svm(lettr ~ ., data = train, cost = 4, gamma = 1 / 16,
               cachesize = 256, fitted = FALSE)
  )
  took_e1071_prob <- seconds(
    e1071_prob <- e1071::svm(lettr ~ ., data = train, cost = 4,
                             gamma = 1 / 16, cachesize = 256,
                             fitted = FALSE, probability = TRUE)
  )
  e1071_predicted <- predict(e1071_prob, held_out)
  e1071_p <- attr(predict(e1071_prob, held_out, probability = TRUE),
                  "probabilities")[, colnames(prob)]
  comparison <- rbind(
    "classifier, seconds" = c(took_plain, took_e1071),
    "with probabilities, seconds" = c(took_prob, took_e1071_prob),
    "held-out accuracy, %" = 100 * c(mean(plain_predicted == held_out$lettr),
                                     mean(e1071_predicted == held_out$lettr)),
    "held-out log loss" = c(log_loss(predict(with_prob, held_out, type = "prob")),
                            log_loss(e1071_p)))
  colnames(comparison) <- c("osmirR", "e1071")
  print(round(cbind(comparison, "osmirR/e1071" =
                      c(comparison[1:2, 1] / comparison[1:2, 2], NA, NA)), 3))
  cat(sprintf(paste0("Times in seconds on one thread (this machine has %d ",
                     "cores); the two agree on %.2f%% of the held-out rows\n"),
              cores, 100 * mean(as.character(plain_predicted) ==
                                  as.character(e1071_predicted))))
} else {
  cat(sprintf("osmirR: %.2f s on one thread (install e1071 to compare)\n",
              took_plain))
}

# Continued learning: a model of the first 12000 rows goes on learning
# from the other 3000 as they arrive, starting from its support vectors
# and coefficients, and reaches the model trained on all 15000 without
# training on the first rows again.
set.seed(1)
took_first <- seconds(
  first <- osmir(lettr ~ ., data = train[1:12000, ], cost = 4,
                 gamma = 1 / 16, threads = 1)
)
took_continue <- seconds(
  continued <- osmir_continue(first, train[12001:15000, ], threads = 1)
)
accuracy <- function(model) 100 * mean(predict(model, held_out) == held_out$lettr)
data.frame(
  model = c("first 12000 rows", "continued on 3000 more", "all 15000 at once"),
  seconds = round(c(took_first, took_continue, took_plain), 2),
  held_out_accuracy = round(c(accuracy(first), accuracy(continued),
                              accuracy(plain)), 2))
