# The compiled entries are found through the routine table only.

entries <- c(osmirR_osmirTrainWrapper = 16L, osmirR_osmirTrain = 4L, osmirR_osmirJob = 3L,
             osmirR_osmirPredictWrapper = 9L, osmirR_osmirDecide = 4L, osmirR_osmirVotes = 3L,
             osmirR_osmirReadSvmlight = 1L,
             osmirR_osmirPairTasks = 9L, osmirR_osmirPairLayout = 4L,
             osmirR_osmirForkedChild = 0L,
             run_testthat_tests = 1L)

test_that("every entry is registered under its symbol name with its arity", {
  calls <- getDLLRegisteredRoutines("osmirR")$.Call
  registered <- vapply(calls, `[[`, integer(1), "numParameters")
  names(registered) <- vapply(calls, `[[`, character(1), "name")
  expect_identical(registered[sort(names(registered))],
                   entries[sort(names(entries))])
  for (name in names(entries)) {
    expect_true(is.loaded(name, PACKAGE = "osmirR", type = "Call"), label = name)
  }
  # The R layer's symbol objects are the registered routines.
  namespace <- asNamespace("osmirR")
  for (name in setdiff(names(entries), "run_testthat_tests")) {
    expect_s3_class(get(name, envir = namespace), "CallRoutine")
  }
})

test_that("symbols outside the table are not looked up", {
  dll <- getLoadedDLLs()[["osmirR"]]
  expect_false(dll[["dynamicLookup"]])
  # The library exports its init function, but dynamic lookup is off.
  expect_false(is.loaded("R_init_osmirR", PACKAGE = "osmirR"))
  expect_error(.Call("R_init_osmirR", PACKAGE = "osmirR"), "not available")
})

test_that("a call with the wrong number of arguments is refused before it runs", {
  expect_error(.Call("osmirR_osmirTrainWrapper", matrix(1, 2, 2), c(1, -1),
                     PACKAGE = "osmirR"),
               "Incorrect number of arguments (2), expecting 16",
               fixed = TRUE)
  expect_error(.Call("osmirR_osmirDecide", PACKAGE = "osmirR"),
               "expecting 4", fixed = TRUE)
})
