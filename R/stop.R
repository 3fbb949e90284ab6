# The early stop of the passes, from the user's terms to the core's: the
# rule is checked with the other arguments of osmir(), reaches the core as
# a code of osmir_code_table (R/codes.R) and a value, and is applied by the
# driver's training loop after every step of a pass.

# The stop value in the user's terms: a number of steps, of support vectors
# or of seconds. NULL when no stop rule is used.
check_stop_value <- function(stop_value, stop) {
  if (stop == "none") {
    if (!is.null(stop_value)) {
      warning("`stop_value` is ignored because `stop` is \"none\".",
              call. = FALSE)
    }
    return(NULL)
  }
  if (is.null(stop_value)) {
    what <- switch(stop, steps = "a number of steps",
                   svs = "a number of support vectors", seconds = "a time in seconds")
    fail(sprintf("`stop_value` is needed when `stop` is \"%s\": give %s.",
                 stop, what))
  }
  if (stop == "seconds") {
    return(driver_number(check_positive_number(stop_value, "stop_value")))
  }
  what <- if (stop == "steps") "of steps" else "of support vectors"
  check_whole_number(stop_value, "stop_value", 1, .Machine$integer.max, what)
  # As the core will read it (six significant digits), in the user's terms.
  user_stop_value(stop, driver_number(core_stop_value(stop, stop_value)))
}

# The core counts the steps of a pass from 0 and stops when its counter
# equals the value it is handed, so a stop after n steps is handed n - 1;
# without a stop rule it is handed a value never reached. These two are the
# only place that knows it.
core_stop_value <- function(stop, stop_value) {
  switch(stop,
    none = 1e8,
    steps = stop_value - 1,
    stop_value
  )
}

user_stop_value <- function(stop, core_value) {
  if (stop == "steps") core_value + 1 else core_value
}
