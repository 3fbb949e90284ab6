# Every malformed call of the compiled entries, made in a child process so
# that a crash is seen as a crash: the child survives and the call returns a
# well-formed result or raises an R error with a plain message.

test_that("malformed calls of the entries end in a result or an R error", {
  skip_if_children_unchecked()
  cases <- malformed_cases()
  outcomes <- sweep_in_child(cases, timeout = 60)
  problems <- unlist(Map(function(case, outcome) {
    p <- outcome_problem(case, outcome)
    if (!is.null(p)) paste0(case$label, ": ", p)
  }, cases, outcomes))
  expect_identical(problems, NULL)
})

test_that("the sweep's checks see crashes, hangs, garbage and wrong outcomes", {
  value_case <- list(expect = "value", pattern = NULL)
  error_case <- list(expect = "error", pattern = "not a matrix")
  expect_match(outcome_problem(value_case, list(status = "crash", message = "x",
                                                output = "")), "died")
  expect_match(outcome_problem(value_case, list(status = "hang", output = "")),
               "in time")
  expect_match(outcome_problem(value_case, list(status = "value", problem = NULL,
                                                output = "\x01\x02")), "garbage")
  expect_match(outcome_problem(error_case, list(status = "value", problem = NULL,
                                                output = "")), "instead")
  expect_match(outcome_problem(error_case, list(status = "error", message = "other",
                                                output = "")), "wrong error")
  expect_null(outcome_problem(error_case, list(status = "error",
                                               message = "not a matrix",
                                               output = "error.\n")))
  bad_model <- list(SV = matrix(0, 2, 3), alpha = 1, bias = 0)
  expect_match(result_problem(train_entry, base_train_args(), bad_model), "alpha")
  expect_match(result_problem(predict_entry, base_predict_args(),
                              list(predictions = rep(0.5, 40))), "\\+1/-1")

  # A call past the time bound is stopped and counted as a hang.
  skip_if_not_installed("callr")
  endless <- list(entry = train_entry, args = endless_train_args(300L))
  expect_identical(sweep_in_child(list(endless), timeout = 1)[[1]]$status, "hang")
})
