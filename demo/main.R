# The main job: run the package's demos with the installed osmirR, printing
# each step as it runs: two classes (Pima diabetes), then six (glass).
library(osmirR)
demo("pima", package = "osmirR", ask = FALSE, echo = TRUE)
demo("classes", package = "osmirR", ask = FALSE, echo = TRUE)
