# Argument lists for the compiled entry points and a plain-R kernel
# expansion to check their results against.

train_args <- function(x, y, gamma = -1, cost = 1, poly_degree = 3,
                       kernel_offset = 0, optimizer_mode = 1L,
                       kernel_code = 2L, selection_mode = 0L,
                       termination_mode = 0L, stop_value = 1e8,
                       cache_mb = 16L, with_bias = 1L, epoch_count = 1L,
                       tolerance = 0.001, verbose = FALSE) {
  list(x = x, y = y, gamma = gamma, cost = cost, poly_degree = poly_degree,
       kernel_offset = kernel_offset, optimizer_mode = optimizer_mode,
       kernel_code = kernel_code, selection_mode = selection_mode,
       termination_mode = termination_mode, stop_value = stop_value,
       cache_mb = cache_mb, with_bias = with_bias, epoch_count = epoch_count,
       tolerance = tolerance, verbose = verbose)
}

model_args <- function(x, sv, coefficients, gamma = 0.5, poly_degree = 3,
                       kernel_offset = 0, bias = 0, kernel_code = 2L,
                       verbose = FALSE) {
  list(x = x, sv = sv, coefficients = coefficients, gamma = gamma,
       poly_degree = poly_degree, kernel_offset = kernel_offset, bias = bias,
       kernel_code = kernel_code, verbose = verbose)
}

# Calls an entry with the list's values as positional arguments (the
# named training entry as call_compiled hands it its arguments).
call_entry <- function(name, args) call_compiled(name, args)

call_train <- function(args) call_entry("osmirR_osmirTrainWrapper", args)
call_predict <- function(args) call_entry("osmirR_osmirPredictWrapper", args)
# The decision entry with the prediction entry's arguments (call_compiled
# gathers the model's into its named list), the threads and whether dot
# products come from matrix products.
call_decision <- function(args, threads = 1L, products = FALSE) {
  args$verbose <- NULL
  call_entry(decision_entry, c(args, list(threads = threads, products = products)))
}

# The named training entry's settings: a radial training with every row
# checked, changed by name.
entry_settings <- function(...) {
  utils::modifyList(list(kernel = 2L, gamma = 0.5, degree = 3, coef0 = 0,
                         cost = 1, weights = c(1, 1), finish = TRUE,
                         finish_all = TRUE, selection = 0L, stop = 3L,
                         stop_value = 1e8, cachesize = 16L, bias = TRUE,
                         epochs = 1L, tolerance = 0.001, threads = 1L,
                         verbose = FALSE, online = FALSE, progress = NULL),
                    list(...))
}

# K(a, b) for the kernel codes 0 linear, 1 polynomial, 2 rbf, 3 sigmoid.
r_kernel <- function(a, b, kernel_code, gamma, poly_degree, kernel_offset) {
  switch(as.character(kernel_code),
    "0" = sum(a * b),
    "1" = (gamma * sum(a * b) + kernel_offset)^poly_degree,
    "2" = exp(-gamma * sum((a - b)^2)),
    "3" = tanh(gamma * sum(a * b) + kernel_offset),
    0
  )
}

# sum_k coefficients[k] * K(sv[k, ], x[r, ]) - bias for every row r.
r_decision <- function(args) {
  with(args, vapply(seq_len(nrow(x)), function(r) {
    terms <- vapply(seq_along(coefficients), function(k) {
      coefficients[k] * r_kernel(sv[k, ], x[r, ], kernel_code, gamma,
                                 poly_degree, kernel_offset)
    }, numeric(1))
    sum(terms) - bias
  }, numeric(1)))
}
