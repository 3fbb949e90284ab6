# The contenders: one training and one prediction function each, all on the
# same standardised matrices with the same kernel (radial), cost, gamma,
# tolerance and kernel-cache budget. Nobody rescales (the sets arrive
# standardised) and nobody computes fitted values on the training set after
# training, since only osmirR's contenders would otherwise skip that work.
# A prediction returns +1/-1 doubles. kernel_evaluations gives the kernel
# values a training computed where the package tells it (osmirR's models
# count them); NA where it does not (e1071 and kernlab keep no count).

# How osmirR can be reached: its R function osmir(), or only its compiled
# training and prediction entries, or not at all.
osmir_api <- function() {
  if (!requireNamespace("osmirR", quietly = TRUE)) return("none")
  if (exists("osmir", envir = asNamespace("osmirR"), inherits = FALSE))
    return("r")
  found <- tryCatch({
    getNativeSymbolInfo("osmirR_osmirTrainWrapper", PACKAGE = "osmirR")
    getNativeSymbolInfo("osmirR_osmirPredictWrapper", PACKAGE = "osmirR")
    TRUE
  }, error = function(e) FALSE)
  if (found) "entry" else "none"
}

as_pm1 <- function(labels) as.numeric(as.character(labels))

# finish_all = FALSE finishes only the examples the solver still holds after
# the pass; the compiled entry offers no choice and always does that.
osmir_contender <- function(label, epochs, finish, finish_all = TRUE) {
  list(
    name = label, package = "osmirR",
    available = function() osmir_api() != "none",
    train = function(set, tolerance, cache_mb) {
      set.seed(1)
      if (osmir_api() == "r") {
        osmirR::osmir(set$x_train, factor(set$y_train), kernel = "radial",
                      cost = set$cost, gamma = set$gamma, scale = FALSE,
                      epochs = epochs, finish = finish, tolerance = tolerance,
                      cachesize = cache_mb, finish_all = finish_all,
                      threads = 1L)
      } else {
        model <- .Call("osmirR_osmirTrainWrapper", set$x_train, set$y_train,
                       set$gamma, set$cost, 3, 0L, as.integer(finish), 2L, 0L,
                       3L, 1e8, as.integer(cache_mb), 1L, as.integer(epochs),
                       tolerance, FALSE, PACKAGE = "osmirR")
        model$gamma <- set$gamma
        model
      }
    },
    predict = function(model, x) {
      if (osmir_api() == "r") {
        as_pm1(stats::predict(model, x, threads = 1L))
      } else {
        .Call("osmirR_osmirPredictWrapper", x, model$SV, model$alpha,
              model$gamma, 3, 0, model$bias, 2L, FALSE,
              PACKAGE = "osmirR")$predictions
      }
    },
    nsv = function(model) NROW(model$SV),
    kernel_evaluations = function(model) {
      # The old training entry returns no count.
      if (is.null(model$kernel_evaluations)) NA_real_ else model$kernel_evaluations
    }
  )
}

e1071_contender <- function() {
  list(
    name = "e1071 svm()", package = "e1071",
    available = function() requireNamespace("e1071", quietly = TRUE),
    train = function(set, tolerance, cache_mb) {
      e1071::svm(set$x_train, factor(set$y_train), type = "C-classification",
                 kernel = "radial", cost = set$cost, gamma = set$gamma,
                 tolerance = tolerance, cachesize = cache_mb, scale = FALSE,
                 fitted = FALSE)
    },
    predict = function(model, x) as_pm1(stats::predict(model, x)),
    nsv = function(model) model$tot.nSV,
    kernel_evaluations = function(model) NA_real_
  )
}

kernlab_contender <- function() {
  list(
    name = "kernlab ksvm()", package = "kernlab",
    available = function() requireNamespace("kernlab", quietly = TRUE),
    train = function(set, tolerance, cache_mb) {
      kernlab::ksvm(set$x_train, factor(set$y_train), type = "C-svc",
                    kernel = "rbfdot", kpar = list(sigma = set$gamma),
                    C = set$cost, tol = tolerance, cache = cache_mb,
                    scaled = FALSE, fit = FALSE)
    },
    predict = function(model, x) as_pm1(kernlab::predict(model, x)),
    nsv = function(model) kernlab::nSV(model),
    kernel_evaluations = function(model) NA_real_
  )
}

# In the order of the tables; the names are the keys the runner uses.
contenders <- function() {
  list(
    osmir_1f = osmir_contender("osmirR 1 epoch + finish", 1L, TRUE),
    osmir_1w = osmir_contender("osmirR 1 epoch + held-only finish", 1L, TRUE,
                               finish_all = FALSE),
    osmir_1 = osmir_contender("osmirR 1 epoch, no finish", 1L, FALSE),
    osmir_2f = osmir_contender("osmirR 2 epochs + finish", 2L, TRUE),
    e1071 = e1071_contender(),
    kernlab = kernlab_contender()
  )
}

# ---- measurement inside the child process --------------------------------

status_kb <- function(field) {
  lines <- readLines("/proc/self/status")
  line <- grep(paste0("^", field, ":"), lines, value = TRUE)
  if (length(line) == 0L) return(NA_real_)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line[[1L]]))
}

# Resets the peak resident size to the current one where the kernel allows
# it (else the peak so far stands), and returns the resident size the
# training's growth is measured from.
start_peak <- function() {
  invisible(gc(full = TRUE))
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (ok) status_kb("VmRSS") else status_kb("VmHWM")
}

# One contender on one set, in a fresh R process. With memory = TRUE it
# trains once and returns the growth of the resident size during training;
# otherwise it returns the median of `reps` trainings and of as many
# predictions on the test set, the accuracy and the support vectors, and,
# with peak = TRUE, the growth of the resident size during the first
# training as well.
measure <- function(bench_dir, set_file, key, reps, tolerance, cache_mb,
                    memory = FALSE, peak = FALSE) {
  source(file.path(bench_dir, "contenders.R"), local = TRUE)
  set <- readRDS(set_file)
  contender <- contenders()[[key]]
  loadNamespace(contender$package)
  if (memory) {
    base_kb <- start_peak()
    model <- contender$train(set, tolerance, cache_mb)
    return(list(peak_mb = (status_kb("VmHWM") - base_kb) / 1024))
  }
  base_kb <- if (peak) start_peak() else NA
  train_times <- numeric(reps)
  for (r in seq_len(reps)) {
    if (r > 1) rm(model)
    train_times[r] <- system.time(
      model <- contender$train(set, tolerance, cache_mb))[["elapsed"]]
    if (r == 1 && peak) peak_mb <- (status_kb("VmHWM") - base_kb) / 1024
  }
  predict_times <- numeric(reps)
  for (r in seq_len(reps)) {
    predict_times[r] <- system.time(
      pred <- contender$predict(model, set$x_test))[["elapsed"]]
  }
  out <- list(train = stats::median(train_times), train_all = train_times,
              predict = stats::median(predict_times),
              accuracy = 100 * mean(pred == set$y_test),
              nsv = contender$nsv(model),
              kernel_evaluations = contender$kernel_evaluations(model))
  if (peak) out$peak_mb <- peak_mb
  out
}

# The memory run's allocator settings: a fixed mmap threshold and trimming
# return freed blocks to the system, so that memory freed before the
# training cannot hide the training's own growth. They would slow the
# timed runs, which therefore run in a separate process without them. A
# set that is trained only once (the large ones, where the training's
# growth dwarfs such freed blocks) takes its peak from the timed run.
memory_env <- c(MALLOC_MMAP_THRESHOLD_ = "131072",
                MALLOC_TRIM_THRESHOLD_ = "131072")
