# Reading sparse data files in the SVMlight / LIBSVM text format: one
# example a line, `label index:value index:value ...`, indices from 1 and
# increasing within a line, `#` starting a comment, blank lines skipped.
# The whole file is parsed with vectorised string functions (no loop over
# lines or values), so that a file of a million values reads in a few
# seconds; every fault is reported with its line number in the file.

read_svmlight <- function(file, ncol = NULL) {
  if (!is.null(ncol)) {
    check_whole_number(ncol, "ncol", 0, .Machine$integer.max, "of columns")
  }
  lines <- read_lines_or_fail(file)
  text <- trimws(sub("#.*$", "", lines, useBytes = TRUE))
  line_number <- which(nzchar(text))
  text <- text[line_number]
  bad_line <- function(at, what) {
    fail(sprintf("Line %d of the file %s.", line_number[[at]], what))
  }

  label_text <- sub("[ \t].*$", "", text)
  labels <- suppressWarnings(as.numeric(label_text))
  wrong <- which(is.na(labels) | grepl(":", label_text, fixed = TRUE))
  if (length(wrong) > 0L) {
    at <- wrong[[1L]]
    bad_line(at, sprintf("does not start with a numeric label: \"%s\"",
                         label_text[[at]]))
  }

  rest <- gsub("[ \t]+", " ", sub("^[^ \t]+[ \t]*", "", text))
  pairs <- strsplit(rest, " ", fixed = TRUE)
  per_line <- lengths(pairs)
  pair_line <- rep.int(seq_along(pairs), per_line)
  pairs <- unlist(pairs, use.names = FALSE)
  malformed <- !grepl("^[^:]+:[^:]+$", pairs)
  if (any(malformed)) {
    at <- which(malformed)[[1L]]
    bad_line(pair_line[[at]], sprintf("has \"%s\" where an index:value pair belongs",
                                      pairs[[at]]))
  }
  colon <- regexpr(":", pairs, fixed = TRUE)
  index_text <- substr(pairs, 1L, colon - 1L)
  value_text <- substr(pairs, colon + 1L, nchar(pairs))
  index <- suppressWarnings(as.integer(index_text))
  wrong <- which(!grepl("^[0-9]+$", index_text) | is.na(index) | index < 1L)
  if (length(wrong) > 0L) {
    at <- wrong[[1L]]
    bad_line(pair_line[[at]], sprintf("has the index \"%s\"; indices are whole numbers from 1",
                                      index_text[[at]]))
  }
  values <- suppressWarnings(as.numeric(value_text))
  wrong <- which(!is.finite(values))
  if (length(wrong) > 0L) {
    at <- wrong[[1L]]
    bad_line(pair_line[[at]], sprintf("has the value \"%s\" at index %d; values must be finite numbers",
                                      value_text[[at]], index[[at]]))
  }
  n_values <- length(index)
  if (n_values > 1L) {
    same_line <- pair_line[-1L] == pair_line[-n_values]
    step <- index[-1L] - index[-n_values]
    wrong <- which(same_line & step <= 0L)
    if (length(wrong) > 0L) {
      at <- wrong[[1L]]
      bad_line(pair_line[[at]], if (step[[at]] == 0L) {
        sprintf("repeats the index %d", index[[at]])
      } else {
        sprintf("has the index %d after %d; indices must increase along a line",
                index[[at + 1L]], index[[at]])
      })
    }
  }

  widest <- if (n_values > 0L) max(index) else 0L
  if (is.null(ncol)) {
    ncol <- widest
  } else if (ncol < widest) {
    fail(sprintf("`ncol` is %d, but the file has values in column %d.",
                 as.integer(ncol), widest))
  }
  need_matrix_package()
  x <- methods::new("dgRMatrix",
                    p = c(0L, cumsum(per_line)),
                    j = index - 1L, x = values,
                    Dim = c(length(text), as.integer(ncol)))
  list(x = x, y = labels)
}

# The lines of `file`, or an error that gives the first warning or the
# error of reading it. Warnings are muffled where they are raised, never
# caught by unwinding: file() warns while it opens, and a jump out of it at
# that point leaves a half-made connection in R's table whose handle is
# freed, so listing the connections later (as future does around every
# future) reads freed memory. Muffled, file() goes on to remove the
# connection itself and then signals its error.
read_lines_or_fail <- function(file) {
  first_warning <- NULL
  lines <- withCallingHandlers(
    tryCatch(readLines(file, warn = FALSE), error = function(e) e),
    warning = function(w) {
      if (is.null(first_warning)) first_warning <<- w
      invokeRestart("muffleWarning")
    }
  )
  problem <- if (!is.null(first_warning)) first_warning else
    if (inherits(lines, "error")) lines
  if (!is.null(problem)) {
    fail(sprintf("`file` could not be read: %s", conditionMessage(problem)))
  }
  lines
}
