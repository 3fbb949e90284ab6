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
