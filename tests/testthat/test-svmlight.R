# Reading SVMlight / LIBSVM files: what a file holds comes back exactly,
# from a name, a compressed file or a connection, and every fault a file
# can have stops with its file and line.

write_bytes <- function(text, file = tempfile(fileext = ".svm")) {
  writeBin(if (is.raw(text)) text else charToRaw(text), file)
  file
}

read_error <- function(file) {
  tryCatch({
    read_svmlight(file)
    NA_character_
  }, error = conditionMessage)
}

# Lines of `x` (a dense matrix) and `y` in the format, each value written by
# `number`, with random spacing, leading zeros on indices, `+` signs and
# qid tokens, which the reader must all see through.
svmlight_lines <- function(x, y, number) {
  vapply(seq_len(nrow(x)), function(i) {
    columns <- which(x[i, ] != 0)
    index <- ifelse(stats::runif(length(columns)) < 0.2,
                    sprintf("%03d", columns), as.character(columns))
    value <- number(x[i, columns])
    value <- ifelse(stats::runif(length(value)) < 0.2 & !startsWith(value, "-"),
                    paste0("+", value), value)
    gaps <- sample(c(" ", "  ", "\t", " \t"), length(columns), replace = TRUE)
    qid <- if (stats::runif(1) < 0.3) sprintf(" qid:%d", i) else ""
    paste0(number(y[[i]]), qid, paste0(gaps, index, ":", value, collapse = ""),
           sample(c("", " ", " # note: 3:4"), 1L))
  }, character(1))
}

test_that("written values read back exactly, whatever the spacing, signs and qid tokens", {
  set.seed(4)
  n <- 60L
  d <- 12L
  x <- matrix(0, n, d)
  on <- stats::runif(n * d) < 0.3
  # Magnitudes from subnormal to near the largest double.
  x[on] <- stats::rnorm(sum(on)) * 10^sample(-300:300, sum(on), replace = TRUE)
  x[1, 1:3] <- c(2^-1074, -.Machine$double.xmax, 2^-1074 * 3)
  x[2, ] <- 0
  y <- sample(c(-1, 1, 2.5), n, replace = TRUE)
  exact <- function(v) sprintf("%.17g", v)
  file <- write_bytes(paste0(paste(svmlight_lines(x, y, exact), collapse = "\n"), "\n"))
  data <- read_svmlight(file)
  expect_s4_class(data$x, "dgRMatrix")
  expect_identical(as.matrix(data$x), x)
  expect_identical(data$y, y)
  # Short decimals (the common case) give the nearest double: written
  # back with 15 digits they read as written.
  short <- round(matrix(stats::runif(n * d, -50, 50), n, d) * (stats::runif(n * d) < 0.4), 6)
  short[short == 0] <- 0
  six <- function(v) sub("0+$", "", sprintf("%.6f", v))
  file <- write_bytes(paste(svmlight_lines(short, y, six), collapse = "\r\n"))
  back <- as.matrix(read_svmlight(file, ncol = d)$x)
  expect_identical(sprintf("%.15g", back), sprintf("%.15g", short))
})

test_that("comments, blank lines, line ends and label-only lines are read as documented", {
  text <- paste0("# header: 1:2\n\n1 1:1 3:2\r\n-1\t2:-.5e1 #3:9\r",
                 "  \t \n+2 qid:7 1:1.\n-3")
  data <- read_svmlight(write_bytes(text))
  expected <- matrix(0, 4, 3)
  expected[1, c(1, 3)] <- c(1, 2)
  expected[2, 2] <- -5
  expected[3, 1] <- 1
  expect_identical(as.matrix(data$x), expected)
  expect_identical(data$y, c(1, -1, 2, -3))
  empty <- read_svmlight(write_bytes("# nothing\n\n"), ncol = 4)
  expect_identical(dim(empty$x), c(0L, 4L))
  expect_identical(empty$y, numeric())
})

test_that("compressed files and connections read as the plain file does", {
  lines <- c("1 1:0.5 4:-2", "-1 2:1.25 3:3", "1 qid:2 4:1e-3")
  plain <- write_bytes(paste0(paste(lines, collapse = "\n"), "\n"))
  reference <- read_svmlight(plain)
  expect_identical(dim(reference$x), c(3L, 4L))
  for (open_file in list(gzfile, bzfile, xzfile)) {
    packed <- tempfile(fileext = ".svm.z")
    con <- open_file(packed, "w")
    writeLines(lines, con)
    close(con)
    expect_identical(read_svmlight(packed), reference)
    unopened <- file(packed)
    expect_identical(read_svmlight(unopened), reference)
    close(unopened)
  }
  con <- file(plain, "rb")
  readBin(con, "raw", nchar(lines[[1L]]) + 1L)
  rest <- read_svmlight(con)
  expect_true(isOpen(con))
  close(con)
  expect_identical(rest$y, c(-1, 1))
  con <- textConnection(lines)
  expect_identical(read_svmlight(con), reference)
  close(con)
  # A fault names the connection.
  con <- textConnection(c("1 1:1", "x 2:1"))
  expect_error(read_svmlight(con), "Line 2 of the connection \"c(\"1 1:1\", \"x 2:1\")\"",
               fixed = TRUE)
  close(con)
})

test_that("a bad file line is reported with the file and its line number", {
  lines <- "1 1:1 2:2\n\n-1 3:1\n"
  cases <- list(
    "1 2:1 2:3" = "repeats the index 2",
    "1 3:1 2:1" = "has the index 2 after 3",
    "yes 1:1" = "does not start with a numeric label: \"yes\"",
    "Inf 1:1" = "does not start with a numeric label: \"Inf\"",
    "NaN 1:1" = "does not start with a numeric label: \"NaN\"",
    "NA" = "does not start with a numeric label: \"NA\"",
    "0x1 1:1" = "does not start with a numeric label: \"0x1\"",
    "1e999 1:1" = "does not start with a numeric label: \"1e999\"",
    "1:1 2:1" = "does not start with a numeric label: \"1:1\"",
    "1 0:1" = "has the index \"0\"",
    "1 1.5:1" = "has the index \"1.5\"",
    "1 +1:1" = "has the index \"+1\"",
    "1 2147483648:1" = "has the index \"2147483648\"; indices are whole numbers from 1 to 2147483647",
    "1 99999999999999999999999:1" = "has the index \"99999999999999999999999\"",
    "1 1:x" = "has the value \"x\" at index 1",
    "1 1:nan" = "has the value \"nan\"",
    "1 1:Inf" = "has the value \"Inf\"",
    "1 1:0x10" = "has the value \"0x10\" at index 1; values must be finite decimal numbers",
    "1 1:1e999" = "has the value \"1e999\"",
    "1 1:1e" = "has the value \"1e\"",
    "1 1:." = "has the value \".\"",
    "1 1:1,5" = "has the value \"1,5\"",
    "1 1:2 4" = "has \"4\" where an index:value pair belongs",
    "1 1::2" = "has \"1::2\"",
    "1 :2" = "has \":2\"",
    "1 2:" = "has \"2:\"",
    "1 1:1\0013" = "has the value \"1\\x013\""
  )
  file <- tempfile(fileext = ".svm")
  on.exit(unlink(file))
  for (line in names(cases)) {
    write_bytes(paste0(lines, line, "\n1 1:1"), file)
    expect_error(read_svmlight(file),
                 sprintf("Line 4 of the file \"%s\" %s", file, cases[[line]]),
                 fixed = TRUE, label = line)
  }
  # A NUL byte cannot hide the rest of its line.
  write_bytes(c(charToRaw("1 2:1\n1 1:1"), as.raw(0), charToRaw(" 2:3 5:9\n")), file)
  expect_error(read_svmlight(file), "Line 2 of the file .* holds a NUL byte")
  # Binary bytes are shown escaped, in a message that prints anywhere.
  write_bytes(as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x20, 0xff)), file)
  message <- read_error(file)
  expect_match(message, "Line 1 of the file .* numeric label: \"\\\\x89PNG\"")
  expect_true(validUTF8(message))
  # The fault found is the first in the file; lines end at LF, CRLF or CR.
  write_bytes("1 1:1\r\n1 qid:1 2:1\r-1 1:1 1:2\n1 0:1\n", file)
  expect_error(read_svmlight(file), "Line 3 of the file .* repeats the index 1")
})

test_that("a file that cannot be read is reported and leaves no connection behind", {
  # One left half-made holds a freed handle that corrupts memory once listed.
  missing_file <- file.path(tempdir(), "no-such-file.svm")
  expect_error(read_svmlight(missing_file),
               "could not be read: .*no-such-file[.]svm")
  expect_false(missing_file %in% showConnections(all = TRUE)[, "description"])
  # Also where warnings are errors.
  saved <- options(warn = 2)
  expect_error(read_svmlight(missing_file), "could not be read")
  options(saved)
  expect_false(missing_file %in% showConnections(all = TRUE)[, "description"])
  expect_error(read_svmlight(tempdir()), "is a directory")
  for (bad in list(c("a.svm", "b.svm"), NA_character_, 3, NULL)) {
    expect_error(read_svmlight(bad), "`file` must be a file name or a connection")
  }
  expect_error(read_svmlight(write_bytes("1 5:1\n"), ncol = 3),
               "`ncol` is 3, but the file .* has values in column 5")
  expect_error(read_svmlight(write_bytes("1 5:1\n"), ncol = -1), "`ncol` must be")
})
