# Reading sparse data files in the SVMlight / LIBSVM text format: one
# example a line, `label index:value index:value ...`, indices from 1 and
# increasing within a line, `#` starting a comment, blank lines skipped,
# `qid:` tokens skipped. The file's bytes are read whole (through gzfile(),
# so that gzip, bzip2 and xz files read as well) and parsed by the compiled
# reader (src/rinterface/svmlight_entry.cpp) straight into the arrays of
# the sparse matrix; every fault is reported with the file and the line.

read_svmlight <- function(file, ncol = NULL) {
  if (!is.null(ncol)) {
    check_whole_number(ncol, "ncol", 0, .Machine$integer.max, "of columns")
  }
  source <- svmlight_source(file)
  parsed <- native_read_svmlight(source$bytes)
  source$bytes <- NULL
  if (!is.null(parsed$message)) {
    where <- if (parsed$line > 0) {
      sprintf("Line %s of %s", format(parsed$line, scientific = FALSE),
              source$name)
    } else {
      paste0(toupper(substr(source$name, 1L, 1L)), substring(source$name, 2L))
    }
    fail(sprintf("%s %s.", where, parsed$message))
  }
  widest <- parsed$ncol
  if (is.null(ncol)) {
    ncol <- widest
  } else if (ncol < widest) {
    fail(sprintf("`ncol` is %d, but %s has values in column %d.",
                 as.integer(ncol), source$name, widest))
  }
  need_matrix_package()
  x <- methods::new("dgRMatrix", p = parsed$p, j = parsed$j, x = parsed$x,
                    Dim = c(length(parsed$y), as.integer(ncol)))
  list(x = x, y = parsed$y)
}

# The bytes of `file` (a file name or a connection) and how messages name
# it. A name of an existing file is read through gzfile(), which also reads
# uncompressed files; any other name goes to file(), as readLines() would
# take it. A connection is read from where it stands and left open if it
# was open; one open in text mode can only be read by lines, and is.
svmlight_source <- function(file) {
  if (is.character(file)) {
    if (length(file) != 1L || is.na(file) || !nzchar(file)) {
      fail(sprintf("`file` must be a file name or a connection, not %s.",
                   describe_value(file)))
    }
    return(list(bytes = path_bytes(file), name = sprintf("the file \"%s\"", file)))
  }
  if (!inherits(file, "connection")) {
    fail(sprintf("`file` must be a file name or a connection, not %s.",
                 describe_value(file)))
  }
  about <- quietly_or_fail(summary(file))
  if (!isOpen(file) && inherits(file, "file")) {
    return(list(bytes = path_bytes(about$description),
                name = sprintf("the file \"%s\"", about$description)))
  }
  list(bytes = connection_bytes(file, about),
       name = sprintf("the connection \"%s\"", about$description))
}

path_bytes <- function(path) {
  expanded <- path.expand(path)
  if (dir.exists(expanded)) {
    fail(sprintf("`file` could not be read: \"%s\" is a directory.", path))
  }
  if (file.exists(expanded)) {
    con <- gzfile(expanded)
    size <- file.size(expanded)
  } else {
    con <- file(path, raw = TRUE)
    size <- NA
  }
  # Closing also removes a connection that failed to open.
  on.exit(close(con))
  quietly_or_fail(open(con, "rb"))
  connection_bytes(con, list(text = "binary"), size)
}

# The bytes left in `con`, read in chunks from `size` + 1 bytes (the file's
# size when known, so that an uncompressed file is read, and its end seen,
# in one chunk) growing to 1 GiB.
connection_bytes <- function(con, about, size = NA) {
  if (isOpen(con) && identical(about$text, "text")) {
    lines <- quietly_or_fail(readLines(con, warn = FALSE))
    return(charToRaw(paste(lines, collapse = "\n")))
  }
  if (!isOpen(con)) {
    quietly_or_fail(open(con, "rb"))
    on.exit(close(con))
  }
  chunk_size <- if (is.na(size)) 2^20 else size + 1
  chunks <- list()
  repeat {
    chunk <- quietly_or_fail(readBin(con, "raw", chunk_size))
    if (length(chunk) > 0L) chunks[[length(chunks) + 1L]] <- chunk
    if (length(chunk) < chunk_size) break
    chunk_size <- min(2 * chunk_size, 2^30)
  }
  if (length(chunks) == 1L) chunks[[1L]] else do.call(c, c(list(raw()), chunks))
}

# The value of `expr`, or an error that gives the first warning or the
# error of reading the file. Warnings are muffled where they are raised,
# never caught by unwinding: a connection that warns while it opens and is
# jumped out of at that point is left half-made in R's table with its
# handle freed, so listing the connections later (as future does around
# every future) reads freed memory. Muffled, the opening goes on to clean
# up after itself and then signals its error.
quietly_or_fail <- function(expr) {
  first_warning <- NULL
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) e),
    warning = function(w) {
      if (is.null(first_warning)) first_warning <<- w
      invokeRestart("muffleWarning")
    }
  )
  problem <- if (!is.null(first_warning)) first_warning else
    if (inherits(value, "error")) value
  if (!is.null(problem)) {
    fail(sprintf("`file` could not be read: %s", conditionMessage(problem)))
  }
  value
}
