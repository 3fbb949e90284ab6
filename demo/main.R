# The main job: run the package's Pima diabetes demo with the installed
# osmirR, printing each step as it runs.
library(osmirR)
demo("pima", package = "osmirR", ask = FALSE, echo = TRUE)
