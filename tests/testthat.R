library(testthat)
library(osmirR)

test_check("osmirR")
