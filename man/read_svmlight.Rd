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
  \item{file}{a file name or connection, as for \code{readLines()}.}
  \item{ncol}{the number of columns of the result; by default the largest
    index in the file. Give the training data's column count when reading
    test data whose last columns happen to be empty. An \code{ncol} below
    the largest index is an error.}
}
\details{
  Indices start at 1 and must increase strictly along a line: an index
  out of order or repeated is an error, as are a label that is not a
  number, a pair that is not \code{index:value}, an index that is not a
  whole number from 1, and a value that is not a finite number. Each error
  gives the line number in the file. Text from \code{#} to the end of a
  line is a comment; blank lines are skipped (line numbers still count
  them). A line may hold its label only: an example with no nonzero
  value. \code{qid:} tokens (ranking data) are not read.

  The file is parsed with vectorised string functions; a file of a
  million values takes a few seconds.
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
