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
  code <- if (is.character(name) && length(name) == 1L) {
    codes[match(name, names(codes))]
  }
  if (length(code) != 1L || is.na(code)) {
    stop("internal error: no ", what, " code for ", deparse(name), ".",
         call. = FALSE)
  }
  code[[1L]]
}

# Real settings reach the driver as text with six significant digits; the
# model keeps exactly those values so that prediction uses the training
# kernel.
driver_number <- function(value) {
  as.numeric(sprintf("%.6g", value))
}
