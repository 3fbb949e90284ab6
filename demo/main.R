# The main job: run the package's demos with the installed osmirR, printing
# each step as it runs: two classes (Pima diabetes, a second), then 26
# (letter recognition, 20000 rows: about half a minute, most of it the
# comparison with e1071 when that is installed).
library(osmirR)
demo("pima", package = "osmirR", ask = FALSE, echo = TRUE)
demo("classes", package = "osmirR", ask = FALSE, echo = TRUE)
