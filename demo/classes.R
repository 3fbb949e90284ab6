# Many classes: the forensic glass fragments of MASS's fgl (six kinds of
# glass, 214 fragments), one model per pair of classes with probabilities.
# Trains on two thirds, classifies the rest, and shows the confusion table,
# the cross-validated accuracy and the probabilities of a few fragments.
library(osmirR)
if (!requireNamespace("MASS", quietly = TRUE)) {
  stop("this demo needs the MASS package (a recommended package of R).",
       call. = FALSE)
}
glass <- MASS::fgl
set.seed(7)
training <- sample(nrow(glass), 143)

model <- osmir(type ~ ., data = glass[training, ], cost = 10,
               probability = TRUE, cross = 5)
model

held_out <- glass[-training, ]
predicted <- predict(model, held_out)
print(table(predicted = predicted, actual = held_out$type))
cat(sprintf("Held-out accuracy on %d fragments: %.1f%%\n", nrow(held_out),
            100 * mean(predicted == held_out$type)))

# The probabilities of six held-out fragments, one column per kind.
round(predict(model, held_out[1:6, ], type = "prob"), 3)

# Continued learning: train on half of the training fragments, then go on
# learning from the other half without retraining on the first.
half <- training[seq_len(71)]
rest <- training[-seq_len(71)]
first <- osmir(type ~ ., data = glass[half, ], cost = 10)
cat(sprintf("Trained on %d fragments: held-out accuracy %.1f%%\n", length(half),
            100 * mean(predict(first, held_out) == held_out$type)))
continued <- osmir_continue(first, glass[rest, ])
cat(sprintf("Continued on %d more: held-out accuracy %.1f%%\n", length(rest),
            100 * mean(predict(continued, held_out) == held_out$type)))
