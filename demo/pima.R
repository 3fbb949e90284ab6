# Diabetes among Pima Indian women: train on MASS's Pima.tr, classify the
# held-out cases of Pima.te and report the accuracy and a confusion table.
library(osmirR)
if (!requireNamespace("MASS", quietly = TRUE)) {
  stop("this demo needs the MASS package (a recommended package of R).",
       call. = FALSE)
}
training <- MASS::Pima.tr
held_out <- MASS::Pima.te

set.seed(42)
model <- osmir(type ~ ., data = training, cost = 1, epochs = 2)
summary(model)

predicted <- predict(model, held_out)
confusion <- table(predicted = predicted, actual = held_out$type)
print(confusion)
accuracy <- mean(predicted == held_out$type)
cat(sprintf("Held-out accuracy on %d cases of Pima.te: %.1f%%\n",
            nrow(held_out), 100 * accuracy))
