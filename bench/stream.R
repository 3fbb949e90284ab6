# Training from a stream, measured: a synthetic twonorm stream (mlbench,
# 20 features) handed over chunk by chunk by a function, trained in one
# pass with osmir_stream(). Records the resident memory after every chunk
# (flat as the stream grows when only one chunk and the support vectors
# are held) and compares the accuracy with a training on the same rows in
# memory. Environment: BENCH_STREAM_ROWS (default 1e6), BENCH_STREAM_CHUNK
# (default 5e4), BENCH_STREAM_COMPARE (rows of the in-memory comparison,
# default 1e5), BENCH_OUT (default bench/), BENCH_QUICK=1 (2e5 rows,
# comparison at 5e4).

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

resident_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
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
    part <- mlbench::mlbench.twonorm(take, 20)
    done <<- done + take
    if (!is.null(log)) log(done)
    list(x = part$x, y = part$classes)
  }
}

set.seed(21)
test <- mlbench::mlbench.twonorm(10000, 20)
accuracy <- function(model) 100 * mean(predict(model, test$x) == test$classes)

memory <- data.frame(rows = numeric(), resident_mb = numeric(), seconds = numeric())
started <- proc.time()[["elapsed"]]
log_memory <- function(done) {
  gc()
  memory[nrow(memory) + 1L, ] <<- c(done, resident_mb(), proc.time()[["elapsed"]] - started)
  cat(sprintf("  %9.0f rows read  resident %7.1f MB  %7.1f s\n", done,
              resident_mb(), proc.time()[["elapsed"]] - started))
}
cat(sprintf("stream of %.0f rows in chunks of %.0f\n", rows, chunk))
set.seed(1)
streamed <- osmir_stream(stream_source(rows, chunk, log_memory), scale = FALSE, threads = 1L)
stream_seconds <- proc.time()[["elapsed"]] - started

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
lines <- c("# Training from a stream", "",
  sprintf("Measured %s on a machine with %d cores (shared with other work at the time), one thread, one R process. mlbench twonorm, 20 features, radial kernel, cost 1, gamma 1/20, chunks of %.0f rows from a function, one pass, one finishing at the end.",
          format(Sys.Date()), parallel::detectCores(), chunk), "",
  sprintf("- Stream of %.0f rows: %.1f s, %d support vectors, test accuracy %.2f%%; resident memory after the chunks from %.1f to %.1f MB, and over the second half of the stream from %.1f to %.1f MB (spread %.1f MB) while the rows read doubled.",
          rows, stream_seconds, as.integer(streamed$tot.nSV), accuracy(streamed),
          min(memory$resident_mb), max(memory$resident_mb), min(late), max(late), growth),
  sprintf("- The first %.0f rows streamed: %.1f s, accuracy %.2f%%; in memory with osmir(): %.1f s, accuracy %.2f%% (difference %+.2f points; target within 0.3: %s).",
          compare, small_stream, accuracy(part_stream), in_memory, accuracy(whole),
          accuracy(part_stream) - accuracy(whole),
          if (abs(accuracy(part_stream) - accuracy(whole)) <= 0.3) "met" else "not met"),
  "", "| rows read | resident MB | seconds |", "|---|---|---|",
  sprintf("| %.0f | %.1f | %.1f |", memory$rows, memory$resident_mb, memory$seconds))
writeLines(lines, file.path(out_dir, "stream.md"))
cat("wrote", file.path(out_dir, "stream.md"), "\n")
