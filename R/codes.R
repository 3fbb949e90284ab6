# The compiled core knows kernels, selection strategies and stop rules by
# number; users and the model know them by name. This table is the only
# place where the two meet, for training and prediction alike.
osmir_code_table <- list(
  kernel = c(linear = 0L, polynomial = 1L, radial = 2L, sigmoid = 3L),
  selection = c(random = 0L, violation = 1L, margin = 2L),
  stop = c(steps = 0L, svs = 1L, seconds = 2L, none = 3L)
)

osmir_code <- function(what, name) {
  codes <- osmir_code_table[[what]]
  if (is.null(codes) || !is.character(name) || length(name) != 1L ||
      !name %in% names(codes)) {
    stop("internal error: no ", what, " code for ", deparse(name), ".",
         call. = FALSE)
  }
  codes[[name]]
}

# Real settings reach the driver as text with six significant digits; the
# model keeps exactly those values so that prediction uses the training
# kernel.
driver_number <- function(value) {
  as.numeric(sprintf("%.6g", value))
}

# Runs a call of the compiled core. On a failure the core prints what went
# wrong on the console and raises the bare error "error."; the printed text
# is caught here so that the R error itself says what went wrong. Text the
# core prints on success (the verbose report) is passed on to the console.
run_core <- function(call_core, what, hint = NULL) {
  failure <- NULL
  printed <- utils::capture.output(
    result <- tryCatch(call_core(), error = function(e) {
      failure <<- e
      NULL
    })
  )
  if (!is.null(failure)) {
    detail <- conditionMessage(failure)
    if (identical(detail, "error.")) {
      lines <- trimws(printed[nzchar(trimws(printed))])
      lines <- lines[lines != "Parameters:"]
      detail <- if (length(lines) > 0L) paste(lines, collapse = "; ") else "no reason given"
    }
    core_failure(what, detail, hint)
  }
  if (length(printed) > 0L) {
    cat(printed, sep = "\n")
  }
  result
}

# Runs a call of a compiled entry that reports as it goes (the model
# entry): its console text appears while it runs, and its error carries its
# own reason, so nothing is captured.
run_core_live <- function(call_core, what, hint = NULL) {
  tryCatch(call_core(), error = function(e) {
    core_failure(what, conditionMessage(e), hint)
  })
}

core_failure <- function(what, detail, hint) {
  detail <- sub("[.]$", "", trimws(detail))
  fail(sprintf("%s failed in the compiled core: %s%s.", what, detail,
               if (is.null(hint)) "" else paste0("; ", hint)))
}
