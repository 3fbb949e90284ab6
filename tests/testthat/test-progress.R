# Progress bars: silent unless asked in a non-interactive session, and
# without effect on the model.

test_that("progress is shown only when asked, and changes nothing", {
  run <- function() {
    set.seed(1)
    osmir(Species ~ ., data = iris, cross = 3)
  }
  messages <- capture.output(invisible(output <- capture.output(quiet <- run())),
                             type = "message")
  expect_identical(c(output, messages), character())
  old <- options(osmirR.progress = TRUE)
  on.exit(options(old), add = TRUE)
  shown <- capture.output(invisible(capture.output(loud <- run())), type = "message")
  expect_true(any(grepl("100%", shown)))
  expect_identical(loud[c("SV", "coefs", "rho", "folds")], quiet[c("SV", "coefs", "rho", "folds")])
})
