# The main job: train on a data set and classify held-out data.
# Training and prediction from R are not available yet; this only shows
# that the package builds and loads.
library(osmirR)
cat("osmirR", format(packageVersion("osmirR")), "is installed and loads.\n")
cat("No demo exists yet: training from R is not available in this version.\n")
