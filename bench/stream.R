# Training from a stream, measured: a synthetic twonorm stream (two
# Gaussian classes at +-2/sqrt(d) on every axis, as mlbench's, 20
# features) handed over chunk by chunk by a function, trained in one pass
# with osmir_stream(). Records the resident memory after every chunk (flat
# as the stream grows when only one chunk, the support vectors and the
# kept rows are held) and compares the accuracy with a training on the
# same rows in memory. A second section trains the same rows in random,
# class-skewed and class-sorted order, side by side with the training in
# memory, for two and for many classes, with a few budgets of kept rows.
# Environment: BENCH_STREAM_ROWS (default 1e6), BENCH_STREAM_CHUNK
# (default 5e4), BENCH_STREAM_COMPARE (rows of the in-memory comparison,
# default 1e5), BENCH_STREAM_SECTIONS ("memory,order", the default, or
# one of them), BENCH_STREAM_THREADS (threads of the long stream; default
# the stream's own default), BENCH_STREAM_CACHE (the long stream's
# `cachesize` in MB; default the stream's own), BENCH_OUT (default
# bench/), BENCH_QUICK=1 (2e5 rows, comparison at 5e4).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
library(osmirR)
quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(v) else default
}
rows <- env_num("BENCH_STREAM_ROWS", if (quick) 2e5 else 1e6)
chunk <- env_num("BENCH_STREAM_CHUNK", 5e4)
compare <- env_num("BENCH_STREAM_COMPARE", if (quick) 5e4 else 1e5)
out_dir <- Sys.getenv("BENCH_OUT", "")
if (!nzchar(out_dir)) out_dir <- if (quick) file.path(bench_dir, "quick") else bench_dir
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
sections <- strsplit(Sys.getenv("BENCH_STREAM_SECTIONS", "memory,order"), ",")[[1]]
stream_threads <- if (nzchar(Sys.getenv("BENCH_STREAM_THREADS"))) {
  as.integer(env_num("BENCH_STREAM_THREADS", 1))
}
stream_cache <- if (nzchar(Sys.getenv("BENCH_STREAM_CACHE"))) {
  list(cachesize = env_num("BENCH_STREAM_CACHE", 256))
}
load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

twonorm <- function(n, d) {
  class <- sample(0:1, n, replace = TRUE)
  shift <- 2 / sqrt(d)
  list(x = matrix(rnorm(n * d), n) + ifelse(class == 0, shift, -shift),
       classes = factor(class + 1L))
}

status_mb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
}
resident_mb <- function() status_mb("VmRSS")
# The peak resident memory since the last call: VmHWM, reset after reading
# (NA where the kernel does not allow the reset).
peak_since_mb <- function() {
  peak <- status_mb("VmHWM")
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE,
                    warning = function(w) FALSE)
  if (reset) peak else NA_real_
}

# The chunks of a stream of n rows, each drawn from its own seed, so that
# the same rows come in the same order every time.
stream_source <- function(n, size, log = NULL) {
  done <- 0
  number <- 0
  function() {
    if (done >= n) return(NULL)
    number <<- number + 1
    take <- min(size, n - done)
    set.seed(5000 + number)
    part <- twonorm(take, 20)
    done <<- done + take
    if (!is.null(log)) log(done)
    list(x = part$x, y = part$classes)
  }
}

lines <- "# Training from a stream"
if ("memory" %in% sections) {
set.seed(21)
test <- twonorm(10000, 20)
accuracy <- function(model) 100 * mean(predict(model, test$x) == test$classes)

# After each chunk read: the resident memory, and the peak since the chunk
# before (the training of the chunk before and the reading of this one).
memory <- data.frame(rows = numeric(), resident_mb = numeric(), peak_mb = numeric(),
                     seconds = numeric())
peak_since_mb()
started <- proc.time()[["elapsed"]]
log_memory <- function(done) {
  gc()
  memory[nrow(memory) + 1L, ] <<- c(done, resident_mb(), peak_since_mb(),
                                    proc.time()[["elapsed"]] - started)
  cat(sprintf("  %9.0f rows read  resident %7.1f MB  peak %7.1f MB  %7.1f s\n", done,
              memory$resident_mb[nrow(memory)], memory$peak_mb[nrow(memory)],
              proc.time()[["elapsed"]] - started))
}
cat(sprintf("stream of %.0f rows in chunks of %.0f\n", rows, chunk))
load_before <- load_average()
set.seed(1)
streamed <- do.call(osmir_stream, c(list(stream_source(rows, chunk, log_memory), scale = FALSE,
                                         threads = stream_threads), stream_cache))
stream_seconds <- proc.time()[["elapsed"]] - started
load_after <- load_average()
used_threads <- if (is.null(stream_threads)) {
  sprintf("the default thread count (%d threads)", osmirR:::resolve_threads(NULL))
} else if (stream_threads == 1L) "one thread" else sprintf("%d threads", stream_threads)
last_peak <- peak_since_mb()  # the last chunk's training and the finishing

# The same first `compare` rows, in the same order: streamed, and in memory.
cat(sprintf("comparison on the first %.0f rows\n", compare))
gather <- stream_source(compare, chunk)
parts <- list()
while (!is.null(part <- gather())) parts[[length(parts) + 1L]] <- part
x <- do.call(rbind, lapply(parts, `[[`, "x"))
y <- unlist(lapply(parts, function(p) as.character(p$y)))
set.seed(1)
small_stream <- system.time(part_stream <- osmir_stream(stream_source(compare, chunk), scale = FALSE, threads = 1L))[["elapsed"]]
set.seed(1)
in_memory <- system.time(whole <- osmir(x, factor(y), scale = FALSE, threads = 1L))[["elapsed"]]

# The kernel cache fills up to its budget over the first chunks; from then
# on memory should stay flat, so the spread over the second half counts.
late <- memory$resident_mb[memory$rows > rows / 2]
growth <- diff(range(late))
late_peak <- memory$peak_mb[memory$rows > rows / 2]
lines <- c(lines, "", "## Memory and accuracy of a long stream", "",
  sprintf("Measured %s on a machine with %d cores (shared with other work at the time: load average %s before the stream, %s after it), %s, OMP_WAIT_POLICY %s, one R process. twonorm, 20 features, radial kernel, cost 1, gamma 1/20, chunks of %.0f rows from a function in random order, one pass, one finishing at the end, the default budget of 5000 kept rows, kernel cache %s.",
          format(Sys.Date()), parallel::detectCores(), load_before, load_after, used_threads,
          if (nzchar(Sys.getenv("OMP_WAIT_POLICY"))) Sys.getenv("OMP_WAIT_POLICY") else "unset",
          chunk, if (is.null(stream_cache)) sprintf("the stream's default (%d MB)", as.integer(streamed$cachesize))
                 else sprintf("%d MB", as.integer(stream_cache$cachesize))), "",
  sprintf("- Stream of %.0f rows: %.1f s, %d support vectors, test accuracy %.2f%%; resident memory after the chunks from %.1f to %.1f MB, and over the second half of the stream from %.1f to %.1f MB (spread %.1f MB) while the rows read doubled.",
          rows, stream_seconds, as.integer(streamed$tot.nSV), accuracy(streamed),
          min(memory$resident_mb), max(memory$resident_mb), min(late), max(late), growth),
  sprintf("- Peak resident memory within a chunk's training, over the second half of the stream: %.1f to %.1f MB (spread %.1f MB); the last chunk's training with the finishing: %.1f MB.",
          min(late_peak), max(late_peak), diff(range(late_peak)), last_peak),
  sprintf("- The first %.0f rows streamed: %.1f s, accuracy %.2f%%; in memory with osmir(): %.1f s, accuracy %.2f%% (difference %+.2f points; target within 0.3: %s).",
          compare, small_stream, accuracy(part_stream), in_memory, accuracy(whole),
          accuracy(part_stream) - accuracy(whole),
          if (abs(accuracy(part_stream) - accuracy(whole)) <= 0.3) "met" else "not met"),
  "", "Peak: the peak since the row before, in the training of the chunk before and the reading of this one.", "",
  "| rows read | resident MB | peak MB | seconds |", "|---|---|---|---|",
  sprintf("| %.0f | %.1f | %.1f | %.1f |", memory$rows, memory$resident_mb, memory$peak_mb, memory$seconds))
}

if ("order" %in% sections) {
  # The rows of a training set in three orders, 5 chunks: random; a first
  # chunk of 540 rows of one class and 60 of the other, then the rest sorted
  # by class; sorted by class (the first chunk holds one class only).
  orders <- function(y, first = 0.9) {
    a <- which(y == levels(y)[1]); b <- which(y != levels(y)[1])
    size <- length(y) %/% 5
    na <- round(first * size)
    list(random = sample(length(y)),
         skewed = c(a[seq_len(na)], b[seq_len(size - na)], a[-seq_len(na)], b[-seq_len(size - na)]),
         sorted = order(y))
  }
  chunked <- function(x, y, order, size) {
    lapply(split(order, ceiling(seq_along(order) / size)),
           function(r) list(x = x[r, , drop = FALSE], y = y[r]))
  }
  hits <- function(model, x, y) 100 * mean(as.character(predict(model, x)) == as.character(y))
  budgets <- c(0, 500, 2000, 5000)
  order_table <- function(name, train, test, size, order_list, budgets) {
    set.seed(1)
    whole <- osmir(train$x, train$classes)
    rows <- list()
    for (keep in budgets) {
      accuracy <- numeric()
      for (o in names(order_list)) {
        set.seed(1)
        seconds <- system.time(m <- osmir_stream(chunked(train$x, train$classes, order_list[[o]], size),
                                                 keep = keep))[["elapsed"]]
        accuracy[[o]] <- hits(m, test$x, test$classes)
        cat(sprintf("  %s keep %5.0f %-7s %.2f%% converged %s, %d SVs, %.1f s\n", name, keep, o,
                    accuracy[[o]], m$converged, as.integer(m$tot.nSV), seconds))
      }
      rows[[length(rows) + 1L]] <- sprintf("| %s | %.0f | %.2f | %s |", name, keep,
        hits(whole, test$x, test$classes),
        paste(sprintf("%.2f (%+.2f)", accuracy, accuracy - hits(whole, test$x, test$classes)),
              collapse = " | "))
    }
    unlist(rows)
  }
  cat("class order: twonorm, 10 features, 3000 rows in 5 chunks\n")
  set.seed(31)
  order_train <- twonorm(3000, 10)
  order_test <- twonorm(3000, 10)
  two_orders <- orders(order_train$classes)
  two <- order_table("twonorm 3000", order_train, order_test, 600, two_orders, budgets)
  set.seed(1)
  cascade <- osmir_cascade(order_train$x[two_orders$skewed, ], order_train$classes[two_orders$skewed],
                           parts = 5)
  cascade_accuracy <- hits(cascade, order_test$x, order_test$classes)

  # Many classes: iris (chunks of 30, sorted: one class per 50 rows) and
  # five Gaussian classes in 6 dimensions (4000 rows, chunks of 500).
  cat("class order: many classes\n")
  iris_set <- list(x = as.matrix(iris[, 1:4]), classes = iris$Species)
  set.seed(2)
  iris_orders <- list(random = sample(150), sorted = order(iris$Species))
  many_iris <- order_table("iris", iris_set, iris_set, 30, iris_orders, budgets)
  set.seed(5)
  centres <- matrix(rnorm(30, sd = 1.2), 5)
  five <- function(n) {
    class <- sample(5, n, replace = TRUE)
    list(x = matrix(rnorm(n * 6), ncol = 6) + centres[class, ], classes = factor(letters[class]))
  }
  five_train <- five(4000)
  five_test <- five(4000)
  set.seed(3)
  five_orders <- list(random = sample(4000), sorted = order(five_train$classes))
  many_five <- order_table("5 classes 4000", five_train, five_test, 500, five_orders, budgets)

  # At scale: the first `compare` rows of the long stream sorted by class,
  # in chunks of a tenth, against the same rows in random order and in
  # memory, with the resident memory after every chunk.
  cat(sprintf("class order at scale: twonorm, 20 features, %.0f rows\n", compare))
  set.seed(41)
  large <- twonorm(compare, 20)
  large_test <- twonorm(10000, 20)
  set.seed(1)
  large_whole <- osmir(large$x, large$classes)
  large_rows <- character()
  for (keep in c(5000, 20000, 50000)) {
    for (o in c("random", "sorted")) {
      ord <- if (o == "random") sample(compare) else order(large$classes)
      parts <- chunked(large$x, large$classes, ord, compare / 10)
      resident <- numeric()
      at <- 0
      reader <- function() {
        gc()
        resident[length(resident) + 1L] <<- resident_mb()
        at <<- at + 1
        if (at > length(parts)) NULL else parts[[at]]
      }
      set.seed(1)
      seconds <- system.time(m <- osmir_stream(reader, keep = keep))[["elapsed"]]
      a <- hits(m, large_test$x, large_test$classes)
      late <- resident[-seq_len(length(resident) %/% 2)]
      large_rows <- c(large_rows, sprintf("| %.0f | %s | %.2f | %.2f (%+.2f) | %d | %.1f | %.1f |", keep, o,
        hits(large_whole, large_test$x, large_test$classes), a,
        a - hits(large_whole, large_test$x, large_test$classes), as.integer(m$tot.nSV), seconds,
        diff(range(late))))
      cat(tail(large_rows, 1), "\n")
    }
  }

  lines <- c(lines, "", "## Class order",  "",
    sprintf(paste("Measured %s on a machine with %d cores (shared with other work at the time), the default thread count,",
                  "one R process; radial kernel, cost 1, default gamma, one pass per chunk and one finishing at the end;",
                  "test accuracy in percent, in brackets the difference from osmir() on all rows in memory. `keep` is",
                  "the stream's budget of kept rows (0: none, the stream before it kept rows)."),
            format(Sys.Date()), parallel::detectCores()), "",
    "Orders: random; skewed, a first chunk of 540 rows of one class and 60 of the other, then the rest sorted by class; sorted by class, the first chunk (and for many classes several) of one class only.", "",
    "| data | keep | in memory | random | skewed | sorted |", "|---|---|---|---|---|---|", two, "",
    sprintf("osmir_cascade() with 5 parts on the skewed order: %.2f%%.", cascade_accuracy), "",
    "Many classes (iris: accuracy on its own rows):", "",
    "| data | keep | in memory | random | sorted |", "|---|---|---|---|---|", many_iris, many_five, "",
    sprintf("At scale: twonorm with 20 features, %.0f rows in 10 chunks, 10000 test rows; the resident memory spread is over the second half of the chunks (a process that held more before, for the training in memory, shows none).", compare), "",
    "| keep | order | in memory | stream | SVs | seconds | resident spread MB |", "|---|---|---|---|---|---|---|",
    large_rows)
}
writeLines(lines, file.path(out_dir, "stream.md"))
cat("wrote", file.path(out_dir, "stream.md"), "\n")
