\name{read_svmlight}
\alias{read_svmlight}
\title{Read a sparse data file in the SVMlight / LIBSVM format}
\description{
  Reads a text file with one example a line, \code{label index:value
  index:value ...}, into a sparse matrix and a vector of labels, without
  making the data dense.
}
\usage{
read_svmlight(file, ncol = NULL)
}
\arguments{
  \item{file}{a file name or a connection. A file compressed by gzip,
    bzip2 or xz is read as well. A connection is read from where it
    stands; one not yet open is opened and closed again, one already open
    is left open.}
  \item{ncol}{the number of columns of the result; by default the largest
    index in the file. Give the training data's column count when reading
    test data whose last columns happen to be empty. An \code{ncol} below
    the largest index is an error.}
}
\details{
  The first token of a line is its label; the others are
  \code{index:value} pairs, separated by spaces or tabs. Indices start at
  1, go up to 2147483647 and must increase strictly along a line: an
  index out of order or repeated is an error, as are a label that is not
  a number, a pair that is not \code{index:value}, an index that is not a
  whole number in that range, and a value that is not a finite number.
  Labels and values are decimal numbers: an optional sign, digits with an
  optional fraction and an optional exponent (\code{1}, \code{+1},
  \code{-0.5}, \code{.5}, \code{2e-3}); hexadecimal numbers, \code{Inf},
  \code{NaN} and \code{NA} are errors. Each error names the file and gives
  the line number in it; a NUL byte in a line (a binary file) is an error
  too. Text from \code{#} to the end of a line is a comment; blank lines
  are skipped (line numbers still count them). Lines may end in LF, CRLF
  or CR. A line may hold its label only: an example with no nonzero value.
  \code{qid:} tokens (ranking data) are skipped.

  The file is read whole and parsed by compiled code straight into the
  sparse matrix: a file of 50 MB takes about a second and little more
  memory than the file and the matrix. A connection open in text mode can
  only be read by lines, as \code{readLines()} reads it, which cuts a line
  at a NUL byte.
}
\value{
  A list with \code{x}, a \code{dgRMatrix} of the \pkg{Matrix} package
  with one row per example, and \code{y}, the numeric labels. Give
  \code{factor(y)} to \code{\link{osmir}} for more than two classes.
}
\seealso{\code{\link{osmir}}, which takes \code{x} as it is.}
\examples{
file <- tempfile(fileext = ".svm")
writeLines(c("1 1:0.5 4:-2", "-1 2:1.25 3:3", "1 1:1 4:-1", "-1 3:2"), file)
data <- read_svmlight(file)
data$x
model <- osmir(data$x, data$y, kernel = "linear", scale = FALSE)
predict(model, data$x)
}
\keyword{file}
