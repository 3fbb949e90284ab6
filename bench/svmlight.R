# Reading an SVMlight file: time and peak memory of read_svmlight() on a
# generated file of about 50 MB (90000 examples of 40 values in 20000
# columns, six decimals), beside scan() reading the same file's tokens as
# strings and, when OLD_READER names an R file that defines another
# read_svmlight() (an earlier version, say), that reader. Every read runs in
# its own fresh R process, one at a time, three times; the table gives the
# median time and the largest peak. Writes bench/svmlight.md. The reader of
# commit 8ea470b (vectorised R string functions) for comparison:
#   git show 8ea470b:R/svmlight.R > /tmp/old.R
#   OLD_READER=/tmp/old.R OLD_READER_LABEL="commit 8ea470b (R string functions)" \
#     R_LIBS=.lib Rscript bench/svmlight.R
#   BENCH_QUICK=1  a 5 MB file, into bench/quick/

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
out_dir <- if (quick) file.path(bench_dir, "quick") else bench_dir
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
lib <- .libPaths()
old_reader <- Sys.getenv("OLD_READER", "")

write_file <- function(path, rows, per = 40L, columns = 20000L) {
  set.seed(1)
  con <- file(path, "w")
  on.exit(close(con))
  for (block in split(seq_len(rows), ceiling(seq_len(rows) / 10000))) {
    writeLines(vapply(block, function(i) {
      index <- sort(sample.int(columns, per))
      paste0(if (i %% 2L) "+1" else "-1", " ",
             paste0(index, ":", formatC(stats::runif(per), digits = 6, format = "f"),
                    collapse = " "))
    }, ""), con)
  }
}

run_child <- function(contender, path) {
  callr::r(function(contender, path, lib, old_reader) {
    .libPaths(lib)
    peak_kb <- function() {
      line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
    }
    suppressMessages({
      library(osmirR)
      library(Matrix)
    })
    reader <- switch(contender,
      read_svmlight = osmirR::read_svmlight,
      old_reader = {
        env <- new.env(parent = asNamespace("osmirR"))
        sys.source(old_reader, env)
        env$read_svmlight
      },
      scan = function(path) scan(path, what = "", quiet = TRUE))
    invisible(gc())
    before <- peak_kb()
    seconds <- system.time(value <- reader(path))[["elapsed"]]
    values <- if (is.list(value)) length(value$x@x) else NA
    list(seconds = seconds, peak_mb = (peak_kb() - before) / 1024,
         process_mb = peak_kb() / 1024, values = values)
  }, args = list(contender, path, lib, old_reader))
}

path <- file.path(tempdir(), "bench.svm")
write_file(path, if (quick) 9000L else 90000L)
size_mb <- file.size(path) / 1e6
contenders <- c("read_svmlight", "scan", if (nzchar(old_reader)) "old_reader")
rows <- list()
for (contender in contenders) {
  runs <- lapply(1:3, function(k) run_child(contender, path))
  rows[[contender]] <- data.frame(
    contender = contender,
    seconds = stats::median(vapply(runs, `[[`, 0, "seconds")),
    peak_mb = max(vapply(runs, `[[`, 0, "peak_mb")),
    process_mb = max(vapply(runs, `[[`, 0, "process_mb")),
    values = runs[[1L]]$values)
}
table <- do.call(rbind, rows)
unlink(path)

lines <- c(
  "# Reading an SVMlight file",
  "",
  sprintf("Machine: %d cores (the reading is single-threaded); one fresh R process per read, three reads each (median time, largest peak).",
          parallel::detectCores()),
  sprintf("File: %.1f MB, %d examples of 40 values in 20000 columns, six decimals.",
          size_mb, if (quick) 9000L else 90000L),
  "`peak_mb` is the growth of the process's peak resident memory during the read; `process_mb` the process's peak.",
  if (nzchar(old_reader)) sprintf("`old_reader` is the read_svmlight() of %s.",
                                  Sys.getenv("OLD_READER_LABEL", basename(old_reader))),
  "",
  "| contender | seconds | peak_mb | process_mb | values |",
  "|---|---|---|---|---|",
  sprintf("| %s | %.3f | %.1f | %.1f | %s |", table$contender, table$seconds,
          table$peak_mb, table$process_mb, format(table$values)))
writeLines(lines, file.path(out_dir, "svmlight.md"))
cat(lines, sep = "\n")
