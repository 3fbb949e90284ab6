\name{osmir}
\alias{osmir}
\alias{osmir.default}
\alias{osmir.formula}
\title{Train a support vector classifier, regression or novelty detector online}
\description{
  Trains a support vector classifier with an online solver: after seeding
  with a few examples of each class it takes one example at a time, keeps
  a cache of kernel rows within a memory budget and can finish with a full
  optimisation. More than two classes train one model per pair of classes
  (one against one). Optionally it fits a probability model and
  cross-validates the settings. Argument names and their meaning follow
  \code{svm()} of \pkg{e1071} where the two agree.
}
\usage{
osmir(x, ...)

\method{osmir}{default}(x, y = NULL,
      kernel = c("radial", "linear", "polynomial", "sigmoid"),
      cost = 1, gamma = 1 / ncol(x), degree = 3, coef0 = 0,
      scale = TRUE, epochs = 1,
      selection = c("random", "violation", "margin"),
      finish = TRUE, bias = TRUE, tolerance = 0.001, cachesize = 256,
      stop = c("none", "steps", "svs", "seconds"), stop_value = NULL,
      verbose = FALSE, ..., finish_all = TRUE, class.weights = NULL,
      probability = FALSE, calibration = c("auto", "online", "cross"), cross = 0,
      threads = NULL, na.action = na.omit, fitted = FALSE, type = NULL,
      epsilon = 0.1, nu = 0.5)

\method{osmir}{formula}(formula, data, subset, na.action = na.omit, ...)
}
\arguments{
  \item{x}{a numeric matrix or a data frame of numeric columns, one
    example per row, or a sparse matrix: \pkg{Matrix}'s \code{dgCMatrix},
    \code{dgRMatrix} or \code{dgTMatrix} (and the sparse matrices that
    coerce to them: a pattern matrix such as \code{ngCMatrix} is read as
    ones, a logical one as 1 and 0, a symmetric or triangular one as the
    full matrix), or \pkg{SparseM}'s \code{matrix.csr}. Rows with
    \code{NA} or \code{NaN} are handled by \code{na.action}; \code{Inf}
    is an error. See \sQuote{Sparse data}.}
  \item{y}{for classification the classes, one element per row of
    \code{x}: a factor (levels
    no row has are dropped), a character vector (its classes sorted as
    \code{factor()} sorts them), a logical vector, or a numeric vector
    with exactly two distinct values (for more classes give
    \code{factor(y)}). There must be at least two classes. With two, the
    second level (\code{TRUE}, the larger number) is the +1 class. For
    regression the targets, finite numbers; a numeric \code{y} with more
    than two values is a regression unless \code{type} says otherwise,
    and one with two values stays two classes unless
    \code{type = "eps-regression"}. Left out (or \code{NULL}) for novelty
    detection.}
  \item{type}{(named only) the problem, by e1071's names:
    \code{"C-classification"} (the default for a factor, text, logicals or
    two numbers), \code{"eps-regression"} (the default for a numeric
    \code{y} of more than two values) or \code{"one-classification"} (the
    default without \code{y}). All three are trained by the same online
    solver. A regression finds \eqn{f(x) = \sum_j \beta_j K(x_j, x) -
    \rho}{f(x) = sum beta_j K(x_j, x) - rho} with \eqn{|\beta_j| \le C}{|beta_j| <= C},
    \eqn{\sum_j \beta_j = 0}{sum beta_j = 0}, errors below \code{epsilon}
    costing nothing (each row enters the solver as two coefficients); with
    \code{scale}, the targets are centred and scaled as well, as in e1071.
    Novelty detection finds \eqn{f(x) = \sum_j \alpha_j K(x_j, x) - \rho}{f(x) = sum alpha_j K(x_j, x) - rho}
    with \eqn{0 \le \alpha_j \le 1}{0 <= alpha_j <= 1} and
    \eqn{\sum_j \alpha_j = \nu n}{sum alpha_j = nu n}, starting from
    the first \eqn{\lfloor \nu n \rfloor}{floor(nu n)} rows at 1;
    a row is an inlier where \eqn{f \ge 0}{f >= 0}. e1071's nu variants of
    classification and regression are not offered. \code{class.weights}
    and \code{probability} are for classification only.}
  \item{epsilon}{(named only) the width of the insensitive zone of a
    regression, in the (scaled) units of the targets: a finite number of
    at least 0.}
  \item{nu}{(named only) of novelty detection: about the share of rows
    outside the region (an upper bound on it, and a lower bound on the
    share of support vectors), a number above 0 and at most 1.}
  \item{kernel}{the kernel: \code{"radial"}
    \eqn{\exp(-\gamma |u - v|^2)}{exp(-gamma |u - v|^2)}, \code{"linear"}
    \eqn{u'v}, \code{"polynomial"}
    \eqn{(\gamma u'v + coef0)^{degree}}{(gamma u'v + coef0)^degree} or
    \code{"sigmoid"} \eqn{\tanh(\gamma u'v + coef0)}{tanh(gamma u'v + coef0)}.
    Unambiguous abbreviations are accepted.}
  \item{cost}{the regularisation constant C, a positive number.}
  \item{gamma}{the kernel scale of the radial, polynomial and sigmoid
    kernels, a positive number; by default one over the number of columns
    (after the expansion of factors for the formula method).}
  \item{degree}{the exponent of the polynomial kernel, a whole number of at
    least 1.}
  \item{coef0}{the additive constant of the polynomial and sigmoid
    kernels.}
  \item{scale}{\code{TRUE} centres every column on its training mean and
    divides it by its training standard deviation (a constant column is
    only centred); \code{FALSE} leaves the data as they are. A logical
    vector with one value per column chooses the columns. The scaling is
    stored in the model and applied again by \code{predict()}. Left out,
    it is \code{TRUE} for dense \code{x} and \code{FALSE} for sparse
    \code{x}, as \pkg{e1071} leaves sparse data unscaled. Sparse \code{x}
    is never centred (that would fill in its zeros): an explicit
    \code{TRUE} divides each column by its standard deviation only; see
    \sQuote{Sparse data}.}
  \item{epochs}{the number of passes over the training data, a whole
    number of at least 0. With 0 the model comes from the seed examples
    and the finishing alone.}
  \item{selection}{how the next example of a pass is chosen:
    \code{"random"} draws an unseen example at random; \code{"violation"}
    takes, among 50 random candidates, the one whose label times current
    decision value is smallest; \code{"margin"} the one with the smallest
    absolute decision value.}
  \item{finish}{whether a full optimisation to \code{tolerance} follows the
    passes.}
  \item{finish_all}{with \code{finish}, whether the optimisation covers
    every training example (the default) or only those the solver still
    holds after the passes. See Details.}
  \item{bias}{whether the classifier has a bias term.}
  \item{class.weights}{(named only) the weight of each class: a class's
    cost is \code{cost} times its weight. A numeric vector named by
    classes (a class not named weighs 1, as in \pkg{e1071}), or
    \code{"inverse"} for weights inversely proportional to the class
    sizes, \eqn{n / (k n_c)}{n / (k n_c)} for \eqn{k} classes.
    \code{NULL}, the default, weighs every class 1. Each pair of classes
    trains with the weights of its two classes.}
  \item{probability}{(named only) whether to fit a probability model, so
    that \code{predict(type = "prob")} gives class probabilities. See
    Details.}
  \item{calibration}{(named only) where the out-of-sample decision values
    of the probability model come from, for each pair of classes:
    \code{"online"}, the decision value the first pass computes for each
    example just before it offers it, which costs next to nothing;
    \code{"cross"}, the decision values of a 5-fold cross-validation within
    the rows of the pair, five more trainings per pair, as \pkg{e1071}
    does; or \code{"auto"} (the default), \code{"online"} for a pair of at
    least 1500 rows with at least 100 of each of its two classes and
    \code{"cross"} for the others. The online values come from models that
    grow from a few rows to the whole pair; on smaller pairs, and most
    with many classes, they give a worse held-out log loss than
    cross-validation (see Details). \code{"online"} needs at least 6 rows
    of every class (the first five start the expansion), \code{"cross"}
    and \code{"auto"} at least 2. The model's \code{calibrated} says what
    each pair got.}
  \item{threads}{(named only) the threads of the compiled training (kernel
    rows and the check of every example run on several), a whole number
    of at least 1. \code{NULL}, the default, takes the option
    \code{osmirR.threads}, and without it the cores available to the
    process (its CPU affinity and control group quota, at most the option
    \code{mc.cores}): for a training of many classes, whose pairs run as
    independent trainings on the threads, all of them; for one of two
    classes at most 4, since beyond that the measured gain was small. A
    small job of pairs uses fewer threads, about one for every 4000 rows
    its pairs take in all. The model is the same for every number of
    threads. A count above the machine's logical cores
    (\code{parallel::detectCores()}, at most 64) is held to them, with a
    warning: more threads only take turns on the cores. When pairs, folds
    or calibration trainings run on several future workers, each worker's
    trainings get an equal share of the threads, so that workers and
    threads do not oversubscribe the machine. In a process forked after
    the package was loaded (\code{parallel::mclapply()}, the workers of
    \code{future::multicore}) every call runs on one thread, since the
    thread runtime cannot be used after a fork; a count above 1 given
    there is warned about.}
  \item{cross}{(named only) 0 for no cross-validation, or the number of
    folds \eqn{k}, from 2 to the number of rows: the rows are dealt to
    \eqn{k} folds at random, each class spread over all folds, and a model
    with the same settings is trained on each \eqn{k - 1} folds and tested
    on the remaining one. Every class needs at least 2 rows. The model
    itself is the same as without \code{cross}. A regression's folds are
    drawn at random and give \code{MSE} and \code{scorrcoeff} per fold and
    \code{tot.MSE} and \code{tot.scorrcoeff} over all held-out rows (mean
    squared error and squared correlation, in the targets' units); novelty
    detection gives the share of held-out rows called inliers, in
    \code{accuracies} and \code{tot.accuracy}, in percent.}
  \item{tolerance}{the tolerance of the optimisation steps and of the
    finishing, a positive number.}
  \item{cachesize}{the memory budget of the kernel-row cache in megabytes,
    a whole number from 1 to 2047.}
  \item{stop}{an early stop of the passes: \code{"none"}; \code{"steps"}
    after \code{stop_value} steps of a pass; \code{"svs"} once the
    solver's expansion holds at least \code{stop_value} examples;
    \code{"seconds"} once \code{stop_value} seconds have passed. The
    finishing still follows; later passes make one step each.}
  \item{stop_value}{the value of the stop rule; needed unless \code{stop}
    is \code{"none"}.}
  \item{verbose}{whether to report the training: one line before it with
    the kernel and its settings, the cost, the rows, columns and classes
    and the passes; then, for each binary model (each pair of classes,
    named, for more than two), its rows, support vectors, whether the
    finishing converged (and in how many rounds violators were offered
    again), its kernel evaluations and its time.}
  \item{na.action}{what to do with rows that have \code{NA} or
    \code{NaN} in \code{x} or \code{y} (in the variables of the formula
    for the formula method): by default (\code{\link[stats]{na.omit}})
    they are left out, as in \pkg{e1071}, and the model records them in
    \code{na.action}; with \code{\link[stats]{na.fail}} such a row is an
    error that names the first missing value. A function or its name;
    named only for the default method.}
  \item{fitted}{(named only) whether to keep the class of every training
    row (a regression: its fitted value and residual; one class: whether
    it is an inlier) under the final model in \code{fitted}, for \code{fitted()} and
    \code{predict()} without new data. It is computed after training, on
    the \code{threads}, like a prediction of the training rows, and is not
    counted in the training time. \code{FALSE} by default (\pkg{e1071}
    keeps them by default), so that training costs no prediction;
    without them, \code{predict(model, x)} on the training data gives the
    same classes.}
  \item{formula}{a model formula such as \code{class ~ .}. Factor
    predictors are expanded to indicator columns by the model matrix,
    without an intercept column. Under the default \code{scale = TRUE} the
    columns made from factor and logical variables (and their
    interactions) are not scaled, as in \pkg{e1071}; an explicit
    \code{scale} is taken as given.}
  \item{data}{a data frame (or matrix) with the variables of
    \code{formula}.}
  \item{subset}{which rows of \code{data} to use.}
  \item{...}{for \code{osmir()}, the arguments of the methods; for the
    formula method, the arguments of the default method. Arguments that no
    method takes are an error.}
}
\section{Sparse data}{
  A sparse \code{x} goes to the compiled core as compressed rows, straight
  from its arrays (a \code{dgCMatrix} is turned into rows within
  \pkg{Matrix}, compressed to compressed): no step in R or C++ makes it
  dense, so memory grows with the nonzeros, not with rows times columns.
  With the same data and \code{scale = FALSE}, a sparse and a dense
  \code{x} give the same model, bit for bit. The model of sparse data
  stores its support vectors as a \code{dgRMatrix} in \code{SV}, the
  column count in \code{n.columns} and \code{sparse = TRUE}; with many
  classes each pair trains on a row subset of the compressed rows.

  Sparse data are not scaled unless \code{scale} is given, as in
  \pkg{e1071}, which never scales sparse data. (Earlier versions of
  osmirR scaled them by default, so that the same default call gave
  other and often worse models than \pkg{e1071}'s: on the package's text
  benchmark, scaled rows give 91.6\% (linear) and 55.9\% (radial)
  held-out accuracy, unscaled ones 94.8\% and 96.7\%, as \pkg{e1071}.
  Give \code{scale = TRUE} for the former behaviour.) An explicit
  \code{scale = TRUE} on sparse data divides each column by its standard
  deviation over all rows, zeros included, and does not centre it;
  columns without spread stay as they are. Only the scaled columns are
  stored, in \code{x.scale$columns} and \code{x.scale$scale}, so that
  neither the model nor \code{saveRDS()} of it grows with the column
  count. For text whose rows are already normalised (tf-idf with unit
  rows) \code{scale = FALSE} is usually better: the spread of a rare term
  is small, and dividing by it weighs rare terms most (the benchmark in
  the package sources measures both).

  \code{\link{read_svmlight}} reads SVMlight / LIBSVM files into a
  \code{dgRMatrix}.
}
\details{
  Training draws from R's random number generator; \code{set.seed()}
  makes it reproducible, except with \code{stop = "seconds"}.

  With more than two classes, one binary model is trained for each pair
  of classes \eqn{(a, b)}, \eqn{a} before \eqn{b} in level order, on the
  rows of those two classes, with \eqn{a} as the -1 class. The pairs, the
  folds of \code{cross} and the trainings of \code{calibration = "cross"}
  run through \pkg{future.apply} under the \code{future::plan()} the user
  has set (sequential when none is set), each with a random-number stream
  of its own: the same model for every plan and number of workers under
  one \code{set.seed()}. A two-class model trains in the calling process
  and draws from its stream directly, as without \pkg{future}.

  The probability model is a sigmoid \eqn{1 / (1 + \exp(A f + B))}{1 /
  (1 + exp(A f + B))} of the decision value \eqn{f} per pair, the
  probability of the pair's second class, fitted (Platt's method, by the
  Newton iteration of Lin, Lin and Weng, 2007) to decision values of rows
  that the model producing them had not learnt. For more than two classes
  the pairwise probabilities are coupled into one distribution by the
  second method of Wu, Lin and Weng (2004), the coupling \pkg{e1071}
  uses. On sets of 1500 rows or more of two classes the online values
  give the held-out log loss of \pkg{e1071}'s internal cross-validation
  (spam: 0.999 times) at about the training time without probabilities,
  where \code{"cross"} (and \pkg{e1071}) take 3 to 5 times. On smaller sets and with many classes
  they do worse (26 letters with pairs of about 1150 rows: 1.03 times
  e1071's log loss; 11 vowels with pairs of 136 rows: 1.5 times), while
  \code{"cross"} matches \pkg{e1071}; hence \code{"auto"}, which pays the
  five trainings only on pairs below 1500 rows, where they cost least.
  Figures for the three and \pkg{e1071} on 23 sets are in
  \file{bench/probability.md} of the source repository.

  The passes drop examples that look settled at the time, and some of them
  violate the optimality conditions of the final model. With
  \code{finish_all = TRUE} the finishing therefore checks every training
  example against the model, by gradients computed in double precision
  (one decision value per row against the support vectors), offers the
  violators to the solver again and finishes again, until all examples
  meet the conditions to \code{tolerance}: the result is the SVM solution,
  as from a batch solver, at every cost and gamma. This costs at least one
  such pass over the training rows more, and the optimisation that the
  dropped examples need: on the benchmark's sets (3000 to 100000 rows)
  training takes about 1.7 to 2.3 times as long as with
  \code{finish_all = FALSE}, which finishes only the examples the solver
  still holds (the finishing of earlier versions). Where single-precision
  kernel values leave a gap that the solver's steps cannot close (large
  costs), the held examples are optimised again in double precision over
  their kernel matrix, while it fits in \code{cachesize}. Several epochs
  leave fewer examples to mend. A finishing that stops at its attempt
  limit warns and sets \code{converged} to \code{FALSE}.

  Progress: with the \pkg{progressr} package installed, a two-class
  training moves a progress bar by the examples its passes have offered,
  out of \code{epochs} times the rows, and tells the support vectors so
  far, the phase (\code{pass}, \code{finishing}, \code{done}), the time
  taken and, during the passes, the time left; the pairs of a many-class
  training, the folds of \code{cross} and the blocks of rows of a large
  prediction move a bar part by part (also from future workers). Bars are
  shown in interactive sessions once a run has taken two seconds; a
  two-class training with \code{verbose} prints its report instead. The option
  \code{osmirR.progress} turns them off (\code{FALSE}) or on in any
  session (\code{TRUE}).

  Real settings reach the compiled core with six significant digits; the
  model stores them as the core used them (\code{gamma = 1/3} is kept as
  0.333333), so that prediction uses exactly the training kernel.
}
\value{
  An object of class \code{"osmir"} (and \code{"osmir.formula"} for the
  formula method), a list with
  \item{call}{the call.}
  \item{SV}{the support vectors, one per row, in scaled units. Two
    classes: first those of the +1 class. A training that leaves every
    coefficient at 0 has none, and every decision value is then
    \code{-rho}. More classes: every training row that is a support vector
    of any pair, once, grouped by class in level order (\code{nSV} rows of
    each).}
  \item{coefs}{their coefficients. Two classes: a vector, positive for the
    +1 class and negative for the other. More classes \eqn{k}: a matrix
    with \eqn{k - 1} columns; a support vector of class \eqn{c} holds its
    coefficient in the model of the pair with class \eqn{o} in column
    \eqn{o} when \eqn{o < c} and \eqn{o - 1} when \eqn{o > c} (0 where it
    is no support vector of that pair), as in \pkg{e1071}.}
  \item{gradients}{the gradient of the dual problem at each support
    vector, in the layout of \code{coefs}, as the solver ended with it; a
    continued training (\code{\link{osmir_continue}()}) starts from it.
    A pair marked in \code{gradients_exact} holds there the exact gradient
    of every support vector of its two classes, also where its coefficient
    in the pair is 0.}
  \item{gradients_exact}{whether \code{gradients} are exact sums in double
    precision, one logical per pair (one for two classes): so they are
    where the training ended in a converged check over every row
    (\code{finish_all}). A continuation from exact gradients sums only the
    changes of the coefficients since; from others, the whole expansion.}
  \item{rho}{the bias: the decision value of \eqn{z} is
    \eqn{\sum_k coefs_k K(SV_k, z) - rho}{sum_k coefs[k] K(SV[k, ], z) - rho};
    more classes: one per pair, in the order \eqn{(1, 2), (1, 3), \ldots,
    (2, 3), \ldots}.}
  \item{index}{the rows of the training data (after \code{na.action})
    that are the support vectors, in the order of \code{SV}.}
  \item{kernel, cost, gamma, degree, coef0, epochs, selection, finish,
    finish_all, bias, tolerance, cachesize, stop, stop_value}{the settings
    as training used them.}
  \item{class.weights}{the weight of each class, named by the classes,
    with six significant digits as the core used them.}
  \item{scaled, x.scale}{which columns were scaled and the
    \code{center} and \code{scale} of every column.}
  \item{columns}{the column names of the training data.}
  \item{levels, y.type}{the classes (for two, -1 first, +1 second) and the
    type of \code{y}: \code{"factor"}, \code{"ordered"},
    \code{"character"}, \code{"logical"} or \code{"numeric"}.}
  \item{nobs, nSV, tot.nSV, time}{the number of training examples, the
    support vectors per class and in all, and the training time in
    seconds.}
  \item{converged}{whether the finishing met \code{tolerance} (over every
    example with \code{finish_all}, else over those it held; for more
    classes, in every pair); \code{NA} without \code{finish}.}
  \item{probability}{whether the model has a probability model.}
  \item{calibration, calibrated, probA, probB}{with \code{probability}:
    the \code{calibration} asked for, where the out-of-sample decision
    values of each pair came from (\code{"online"} or \code{"cross"}) and
    the sigmoid of each pair, \eqn{A} and \eqn{B}.}
  \item{cross, folds, accuracies, tot.accuracy}{with \code{cross}: the
    number of folds, the fold of each training row, and the accuracy of
    each fold and over all rows, in percent.}
  \item{fitted}{with \code{fitted = TRUE}: the class of every training
    row (after \code{na.action}) under the model, of the type
    \code{predict()} gives, named by the rows' names or, without them,
    their positions in the data, as \pkg{e1071} names them; for a
    regression the fitted value, for a one class model \code{TRUE} for
    an inlier. A continued model does not keep them.}
  \item{residuals}{a regression with \code{fitted = TRUE}: target minus
    fitted value of every training row, for \code{residuals()}; its mean
    square is the training MSE that \code{summary()} shows.}
  \item{na.action}{when rows with missing values were left out, which
    ones, as \code{\link[stats]{na.omit}} records them.}
  \item{continued}{for a model continued by \code{\link{osmir_continue}()},
    the number of new rows of each continuation. Its \code{call} is still
    that of the first training, so \code{update()} refits from the first
    data alone, and warns so.}
  \item{terms, xlevels, contrasts}{for the formula method, what
    \code{predict()} needs to build the model matrix of new data. The
    environment of \code{terms} holds only the objects of the caller's
    frame that the formula names and the data do not hold, so that a saved
    model does not carry the rest of that frame.}
  \item{xlevels.all}{for the formula method, all the levels of each factor
    predictor, including those no training row had.}
  \item{type, epsilon, nu, y.scale}{the problem; the epsilon and nu it
    was trained with; for a regression with \code{scale}, the centre and
    scale of the targets (\code{NULL} otherwise). A regression or novelty
    model has one coefficient per support vector in \code{coefs} (beta or
    alpha) and one \code{rho}, as e1071's; \code{levels} is \code{NULL}.}
}
\references{
  Platt, J. C. (2000). Probabilistic outputs for support vector machines
  and comparisons to regularized likelihood methods. In \emph{Advances in
  Large Margin Classifiers}, MIT Press.

  Lin, H.-T. et al. (2007). A note on Platt's probabilistic outputs for
  support vector machines. \emph{Machine Learning} 68, 267--276.

  Wu, T.-F. et al. (2004). Probability estimates for multi-class
  classification by pairwise coupling. \emph{Journal of Machine Learning
  Research} 5, 975--1005.
}
\seealso{\code{\link{predict.osmir}}, \code{\link{print.osmir}},
  \code{\link{plot.osmir}}}
\examples{
# Regression and novelty detection
reg <- osmir(mpg ~ ., data = mtcars)
head(predict(reg, mtcars))
novelty <- osmir(~ ., data = iris[, 1:4], nu = 0.1)
table(predict(novelty, iris))

set.seed(1)
n <- 60
x <- rbind(matrix(rnorm(n, -1), ncol = 2), matrix(rnorm(n, 1), ncol = 2))
y <- factor(rep(c("low", "high"), each = n / 2), levels = c("low", "high"))
model <- osmir(x, y, cost = 10)
model
table(predict(model, x), y)

# The formula method on a data frame.
two <- droplevels(subset(iris, Species != "setosa"))
model <- osmir(Species ~ ., data = two, kernel = "linear", epochs = 2)
summary(model)

# Three classes, with probabilities and 5-fold cross-validation.
model <- osmir(Species ~ ., data = iris, probability = TRUE, cross = 5)
model
table(predict(model, iris), iris$Species)
head(predict(model, iris, type = "prob"))
}
\keyword{classif}
