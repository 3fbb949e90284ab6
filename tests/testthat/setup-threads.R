# The suite runs on at most two threads per training, as CRAN asks of
# tests; the tests of threads choose their own counts.
options(osmirR.threads = 2L)
