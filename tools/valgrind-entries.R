# Makes every kind of call of the compiled entries in this one process, so
# that valgrind sees all of them: each kernel, selection and stop rule, with
# and without bias and finishing, verbose output, an interrupted training,
# a training that reports its progress to R, and the whole table of malformed calls that the test suite makes in child
# processes. Exits non-zero when a call does not end as the table expects.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else ".lib"
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(osmirR))
source("tests/testthat/helper-child.R")

problems <- character()
note <- function(label, problem) {
  if (!is.null(problem)) problems <<- c(problems, paste0(label, ": ", problem))
}

# Every valid combination of kernel, selection and stop rule, and a
# prediction and decision with each model.
for (kernel in 0:3) for (selection in 0:2) for (termination in 0:3) {
  label <- sprintf("kernel %d, selection %d, termination %d", kernel, selection,
                   termination)
  targs <- base_train_args(kernel_code = kernel, selection_mode = selection,
                           termination_mode = termination, stop_value = 5,
                           gamma = 0.2, with_bias = kernel %% 2L,
                           optimizer_mode = as.integer(selection != 1L))
  set.seed(kernel * 100 + selection * 10 + termination)
  model <- tryCatch(call_compiled(train_entry, targs), error = function(e) e)
  if (inherits(model, "error")) {
    # The sigmoid kernel may meet negative curvature; that is an R error.
    if (kernel != 3L) note(label, conditionMessage(model))
    next
  }
  note(label, result_problem(train_entry, targs, model))
  pargs <- base_predict_args(sv = model$SV, coefficients = model$alpha,
                             bias = model$bias, kernel_code = kernel, gamma = 0.2)
  note(label, result_problem(predict_entry, pargs, call_compiled(predict_entry, pargs)))
  for (products in c(FALSE, TRUE)) {
    dargs <- c(pargs, list(threads = 2L, products = products))
    note(label, result_problem(decision_entry, dargs, call_compiled(decision_entry, dargs)))
  }
}

# Verbose output of both entries.
printed <- capture.output({
  call_compiled(train_entry, base_train_args(verbose = TRUE))
  call_compiled(predict_entry, base_predict_args(verbose = TRUE))
})
if (length(printed) == 0L) note("verbose", "printed nothing")

# An interrupt from outside during the passes of a training that would not
# end, and one during a finishing that runs for minutes (a linear kernel
# with a very large cost on classes that overlap).
interrupted <- function(label, args) {
  system2("sh", c("-c", shQuote(sprintf("sleep 3; kill -INT %d", Sys.getpid()))),
          wait = FALSE)
  outcome <- tryCatch({
    call_compiled(train_entry, args)
    "value"
  }, interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
  if (outcome != "interrupt") note(label, paste("ended with", outcome))
}
interrupted("interrupt during the passes", endless_train_args(300L))
i <- seq_len(500L)
x <- cbind(sin(i * 0.37), cos(i * 0.91), sin(i * 0.13), cos(i * 0.29), sin(i * 0.71))
y <- ifelse(x[, 1] + sin(i * 2.3) > 0, 1, -1)
interrupted("interrupt during the finishing",
            base_train_args(x = x, y = y, kernel_code = 0L, cost = 1e6,
                            epoch_count = 1L))

# A training that reports its progress to R, and one whose progress
# function is interrupted: the interrupt unwinds the training from inside
# the call into R.
model_args <- c(base_train_args(epoch_count = 3L),
                list(check_all = TRUE, weights = c(1, 1), online = FALSE, threads = 1L))
phases <- character()
call_compiled(model_entry, c(model_args, list(progress = function(o, t, e, phase) {
  phases <<- c(phases, phase)
})))
if (!identical(tail(phases, 2L), c("finishing", "done"))) {
  note("progress", paste("reported", paste(phases, collapse = " ")))
}
outcome <- tryCatch({
  call_compiled(model_entry, c(model_args, list(progress = function(...) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(10)
  })))
  "value"
}, interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
if (outcome != "interrupt") note("interrupt in the progress function", paste("ended with", outcome))

# The malformed calls, each in this process.
cases <- malformed_cases()
for (case in cases) {
  printed <- capture.output(outcome <- run_case(case), type = "output")
  outcome$output <- printed
  note(case$label, outcome_problem(case, outcome))
}

cat(sprintf("%d malformed calls and %d combinations made; %d problems\n",
            length(cases), 4L * 3L * 4L, length(problems)))
if (length(problems) > 0L) {
  cat(problems, sep = "\n")
  quit(save = "no", status = 1L)
}
