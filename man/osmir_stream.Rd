\name{osmir_stream}
\alias{osmir_stream}
\title{Train an osmir model from a stream of chunks}
\description{
  Trains a model from data handed over chunk by chunk, for data larger
  than memory: the first chunk trains a model with \code{\link{osmir}()},
  each later chunk continues it with \code{\link{osmir_continue}()} from a
  warm start of its support vectors, their coefficients and their
  gradients, and one finishing over the support vectors ends the stream.
  At any time only one chunk, the support vectors and the kernel cache are
  held.
}
\usage{
osmir_stream(source, ..., finish = TRUE, verbose = FALSE, threads = NULL)
}
\arguments{
  \item{source}{where the chunks come from: a list of chunks, a character
    vector of paths of \code{.rds} files that hold one chunk each, or a
    function without arguments that returns the next chunk, or
    \code{NULL} after the last (a database cursor or a file reader fits
    in such a function). A chunk is a list with the rows \code{x} (a
    matrix, a data frame of numeric columns or a sparse matrix; sparse
    rows in the first chunk make a sparse model) and their classes
    \code{y}.}
  \item{...}{the settings of the training, as in \code{\link{osmir}()}
    (kernel, cost, gamma, scale, epochs, class weights, ...), used for the
    first chunk and kept for the others. \code{probability} and
    \code{cross} are not available, as they need earlier chunks again.}
  \item{finish}{whether one finishing over the support vectors ends the
    stream. The chunks themselves are trained without it.}
  \item{verbose, threads}{as in \code{\link{osmir}()}.}
}
\details{
  Chunks with numeric targets of more than two values (or
  \code{type = "eps-regression"}) train an online kernel regression in the
  same way; a one class model is not trained from a stream.

  The first chunk fixes the classes and, with \code{scale = TRUE}, the
  scaling (its column means and deviations): later chunks must hold only
  classes of the first and are scaled as it was. Chunks are read and
  trained one after the other in the order the source gives them; the
  same chunks in the same order give the same model under one
  \code{set.seed()}, whatever the kind of source. A failure to read a
  chunk, or a chunk that does not fit, ends the training with an error
  that names the chunk. Each chunk's training, and the last finishing,
  shows its progress as \code{\link{osmir}()} does, its bar named for the
  chunk.
}
\value{
  A model as from \code{\link{osmir}()}, without \code{index} (the rows of
  a stream are not kept), with \code{chunks}, the number of chunks read,
  and \code{nobs}, the rows of all of them.
}
\seealso{\code{\link{osmir}}, \code{\link{osmir_continue}}}
\examples{
set.seed(1)
chunks <- lapply(1:4, function(i) {
  x <- matrix(rnorm(200), ncol = 2)
  list(x = x, y = factor(x[, 1] + x[, 2] > 0))
})
model <- osmir_stream(chunks, kernel = "linear")
model$chunks
}
\keyword{classif}
