\name{osmir_stream}
\alias{osmir_stream}
\title{Train an osmir model from a stream of chunks}
\description{
  Trains a model from data handed over chunk by chunk, for data larger
  than memory: the first chunk trains a model with \code{\link{osmir}()},
  each later chunk continues it with \code{\link{osmir_continue}()} from a
  warm start of its support vectors, their coefficients and their
  gradients, and one finishing over the support vectors and the kept rows
  ends the stream. At any time only one chunk, the support vectors, at
  most \code{keep} kept rows and the kernel cache are held.
}
\usage{
osmir_stream(source, ..., formula = NULL, keep = 5000, max_chunks = Inf,
             finish = TRUE, verbose = FALSE, threads = NULL)
}
\arguments{
  \item{source}{where the chunks come from: a list of chunks, a character
    vector of paths of \code{.rds} files that hold one chunk each, or a
    function without arguments that returns the next chunk, or
    \code{NULL} after the last (a database cursor or a file reader fits
    in such a function). A chunk is a list with the rows \code{x} (a
    matrix, a data frame of numeric columns or a sparse matrix; sparse
    rows in the first chunk make a sparse model) and their classes
    \code{y}; with \code{formula}, a data frame.}
  \item{...}{the settings of the training, as in \code{\link{osmir}()}
    (kernel, cost, gamma, scale, epochs, class weights, ...), used for the
    first chunk and kept for the others. \code{probability} and
    \code{cross} are not available, as they need earlier chunks again.}
  \item{formula}{\code{NULL}, or a formula such as \code{class ~ .}: each
    chunk is then a data frame with the formula's variables, the classes
    among them, read as \code{\link{osmir}()}'s formula method reads its
    \code{data} (factors as indicator columns, which the default
    \code{scale = TRUE} leaves unscaled; rows with \code{NA} in a variable
    the formula uses are dropped). A data frame \code{x} with factor or
    text columns needs it.}
  \item{keep}{the budget of kept rows: at most this many past rows, a
    sample of each class seen and the rows that left the support vectors,
    that every later chunk's training and the last finishing check again.
    They take \code{keep} times the columns times 8 bytes for dense rows.
    0 keeps none.}
  \item{max_chunks}{the most chunks to read: a source that never ends
    stops after this many.}
  \item{finish}{whether one finishing over the support vectors and the
    kept rows ends the stream. The chunks themselves are trained without
    it.}
  \item{verbose, threads}{as in \code{\link{osmir}()}.}
}
\details{
  Chunks with numeric targets of more than two values (or
  \code{type = "eps-regression"}) train an online kernel regression in the
  same way; a one class model is not trained from a stream. Regressions keep no rows beside the support vectors, so the order of
  their chunks costs what it costs a stream without kept rows.

  The first training fixes the columns and, with \code{scale = TRUE}, the
  scaling (the column means and deviations of its rows): later chunks are
  scaled as its rows were. It trains on the first chunk, or, when that
  holds one class, on the chunks held until one brings a second class (at
  most \code{keep} rows of the earlier ones, or the last chunk's number).
  In a stream sorted by class that scaling comes from the first classes
  only; where it matters, scale the rows beforehand and give
  \code{scale = FALSE}. A chunk with a class the model lacks (a factor or
  text label) trains the model again on its support vectors, the kept rows and the
  chunk, with the new class. Chunks are read and trained one after the
  other in the order the source gives them; the same chunks in the same
  order give the same model under one \code{set.seed()}, whatever the kind
  of source. A failure to read a chunk, or a chunk that does not fit, ends
  the training with an error that names the chunk. Each chunk's training,
  and the last finishing, shows its progress as \code{\link{osmir}()}
  does, its bar named for the chunk.

  \strong{Order.} Rows that leave the support vectors are gone unless
  kept. In a stream in class-skewed order (files by class, a table sorted
  by date) a chunk of one class moves the model, the support vectors of
  the other classes drop out, and without kept rows the model ends far
  from the training of all rows while it still reports convergence: on
  twonorm (3000 rows in 5 chunks) 3 points of accuracy lower, on five
  classes sorted by class 27 points. The kept rows are offered again to
  every chunk's training and checked by the last finishing, so rows of the
  earlier classes stay in the problem: each class seen keeps an even share
  of \code{keep} (a class with fewer rows keeps all of them and leaves the
  rest to the others), half of it for the rows that left the support
  vectors, the rest for a sample spread over the stretch of the stream
  where the class came. In random order the kept rows change little. What
  order still costs: in a stream sorted by class the rows of a class have
  gone by before the classes it must be told from arrive, so the model is
  that of the kept rows of the earlier classes and all rows of the later
  ones. On twonorm with 100000 rows in 10 chunks sorted by class it was
  2.9 points below the training of all rows with the default \code{keep}
  (a twentieth of the rows), 0.8 with \code{keep = 20000} and 0.1 with
  \code{keep = 50000}; in random order within 0.1 points with each. Many
  classes share the budget, so they need a larger one: five classes of
  800 rows each, sorted, were 0.55 points lower with half the rows kept
  and 8.7 with an eighth. Give
  \code{keep} room for a good part of the largest stretch of one class, or
  shuffle the source where it can be.

  \strong{Repeated rows.} A row equal in every value to a support vector
  or a kept row of the same class, or to an earlier row of its chunk, is
  skipped, so that a source that repeats rows does not make a support
  vector twice; it still counts in \code{nobs}. The problem is thus over
  distinct rows: where data hold many exact repeats, \code{osmir()} on all
  rows weighs a repeated row by its count and the stream does not. The
  first training (the first chunk, or the chunks held until two classes
  came) takes its rows as \code{osmir()} does.

  \strong{Memory and time.} Each chunk's training holds every support
  vector so far, and its steps ask again and again for kernel rows as
  long as that expansion; the kernel cache (\code{cachesize} among the
  settings, 256 MB by default) holds few of them once the expansion is
  long. At a million rows of twonorm (58000 support vectors) a
  \code{cachesize} of 512 MB took an eighth less time than 256 MB, with a
  peak of 0.77 GB in place of 0.48 GB, and 1024 MB a fifth less, with a
  peak of 1.2 to 1.5 GB. The model is the same for any \code{cachesize}.

  \strong{Ending a stream.} \code{max_chunks} stops a source that never
  ends. An interrupt (Ctrl-C, or \code{Esc} in a GUI) during a chunk keeps
  the model of the chunks before it: the stream reads no more, runs the
  finishing (a second interrupt skips it) and returns the model with a
  warning. An interrupt before the first model exists ends the call as
  usual.
}
\value{
  A model as from \code{\link{osmir}()}, without \code{index}, with
  \code{chunks}, the number of chunks trained, \code{nobs}, the rows of
  all of them, and (unless \code{keep = 0}) \code{kept}, the kept rows
  (scaled, their class numbers and the keys they were sampled by),
  \code{kept_seen}, the rows of each class seen, and \code{keep}, the
  budget: \code{\link{osmir_continue}()} trains on the kept rows again.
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

# A source that never ends, read for five chunks; data frames with a
# factor through a formula.
endless <- function() {
  x <- matrix(rnorm(200), ncol = 2)
  data.frame(x, side = factor(sample(c("l", "r"), 100, TRUE)),
             class = factor(x[, 1] > 0))
}
model <- osmir_stream(endless, formula = class ~ ., max_chunks = 5)
model$nobs
}
\keyword{classif}
