# Sparse benchmark: a real text set (the six novels of janeaustenr, cut
# into documents of ten lines, early novels against late ones) as a tf-idf
# term matrix with log counts and unit rows, trained sparse by osmirR, by
# e1071 on the same matrix.csr (fitted = FALSE), by kernlab (fit = FALSE,
# which needs the dense matrix) and, for the linear kernel, by LiblineaR;
# the meaning of `scale = TRUE` on sparse rows; a scaling series in n; and
# the peak training memory on a synthetic wide set as the column count
# grows 100-fold at fixed nonzeros. Every fit runs in its own fresh R
# process, one at a time. Writes bench/sparse.md and bench/sparse-scaling.png.
#   BENCH_QUICK=1  a short run into bench/quick/

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
out_dir <- if (quick) file.path(bench_dir, "quick") else bench_dir
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
lib <- .libPaths()

# ---- the text set ----------------------------------------------------------

text_set <- function(lines_per_doc = 10L) {
  books <- janeaustenr::austen_books()
  book <- as.character(books$book)
  doc <- paste(book, cumsum(c(1L, diff(match(book, unique(book))) != 0L)),
               ave(seq_along(book), book, FUN = function(i) (seq_along(i) - 1L) %/% lines_per_doc))
  text <- tolower(tapply(books$text, doc, paste, collapse = " "))
  label_book <- tapply(book, doc, `[`, 1L)[names(text)]
  words <- strsplit(text, "[^a-z]+")
  words <- lapply(words, function(w) w[nzchar(w)])
  keep <- lengths(words) >= 20L
  words <- words[keep]
  label_book <- label_book[keep]
  vocabulary <- sort(unique(unlist(words)))
  rows <- rep.int(seq_along(words), lengths(words))
  cols <- match(unlist(words), vocabulary)
  counts <- Matrix::sparseMatrix(i = rows, j = cols, x = 1,
                                 dims = c(length(words), length(vocabulary)))
  # Terms of at least 3 documents; log counts times idf; unit rows.
  df <- Matrix::colSums(counts > 0)
  counts <- counts[, df >= 3]
  df <- df[df >= 3]
  x <- counts
  x@x <- log1p(x@x)
  x <- x %*% Matrix::Diagonal(x = log(nrow(x) / df))
  norms <- sqrt(Matrix::rowSums(x^2))
  x <- Matrix::Diagonal(x = 1 / norms) %*% x
  x <- methods::as(methods::as(x, "generalMatrix"), "CsparseMatrix")
  early <- c("Sense & Sensibility", "Pride & Prejudice", "Northanger Abbey")
  y <- factor(ifelse(label_book %in% early, "early", "late"))
  list(x = x, y = y)
}

# ---- one fit in a fresh process ---------------------------------------------

run_child <- function(contender, data_file, train_rows, settings, timeout = 1800) {
  callr::r(function(contender, data_file, train_rows, settings, lib) {
    .libPaths(lib)
    status_kb <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line[[1L]]))
    }
    suppressPackageStartupMessages({
      library(Matrix)
      library(osmirR)
    })
    d <- readRDS(data_file)
    train <- train_rows
    test <- setdiff(seq_len(nrow(d$x)), train)
    x <- d$x
    to_csr <- function(m) {
      r <- methods::as(m, "RsparseMatrix")
      methods::new(methods::getClass("matrix.csr", where = asNamespace("SparseM")),
                   ra = r@x, ja = r@j + 1L, ia = r@p + 1L, dimension = dim(r))
    }
    prepare <- switch(contender,
      osmir = , osmir_fa = function(m) m,
      e1071 = , liblinear = function(m) to_csr(m),
      kernlab = function(m) as.matrix(m))
    xtr <- prepare(x[train, , drop = FALSE])
    xte <- prepare(x[test, , drop = FALSE])
    ytr <- d$y[train]
    yte <- d$y[test]
    if (contender == "e1071") suppressPackageStartupMessages(library(e1071))
    if (contender == "kernlab") suppressPackageStartupMessages(library(kernlab))
    if (contender == "liblinear") suppressPackageStartupMessages(library(LiblineaR))
    invisible(gc(full = TRUE))
    cleared <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                        error = function(e) FALSE, warning = function(w) FALSE)
    base <- if (cleared) status_kb("VmRSS") else status_kb("VmHWM")
    set.seed(1)
    k <- settings$kernel
    started <- proc.time()[["elapsed"]]
    model <- switch(contender,
      osmir = , osmir_fa = osmir(xtr, ytr, kernel = k, cost = settings$cost,
                                 gamma = settings$gamma, scale = settings$scale,
                                 epochs = 1L, finish_all = contender == "osmir",
                                 cachesize = 256, threads = 1L),
      e1071 = e1071::svm(xtr, ytr, kernel = k, cost = settings$cost,
                         gamma = settings$gamma, scale = FALSE, fitted = FALSE,
                         cachesize = 256),
      kernlab = kernlab::ksvm(xtr, ytr, kernel = if (k == "radial") "rbfdot" else "vanilladot",
                              kpar = if (k == "radial") list(sigma = settings$gamma) else list(),
                              C = settings$cost, scaled = FALSE, fit = FALSE,
                              cache = 256),
      liblinear = LiblineaR::LiblineaR(xtr, ytr, type = 3L, cost = settings$cost))
    seconds <- proc.time()[["elapsed"]] - started
    peak_mb <- (status_kb("VmHWM") - base) / 1024
    predicted <- switch(contender,
      liblinear = predict(model, xte)$predictions,
      osmir = , osmir_fa = predict(model, xte, threads = 1L),
      predict(model, xte))
    list(seconds = seconds, peak_mb = peak_mb,
         accuracy = 100 * mean(as.character(predicted) == as.character(yte)),
         n_sv = switch(contender, osmir = , osmir_fa = model$tot.nSV, e1071 = model$tot.nSV,
                       kernlab = kernlab::nSV(model), liblinear = NA))
  }, args = list(contender, data_file, train_rows, settings, lib), timeout = timeout)
}

# ---- the runs ---------------------------------------------------------------

cores <- parallel::detectCores()
set.seed(20261224)
data <- text_set()
data_file <- tempfile(fileext = ".rds")
saveRDS(data, data_file)
n <- nrow(data$x)
train_all <- sort(sample.int(n, round(0.7 * n)))
if (quick) train_all <- sort(sample(train_all, 1500L))
cost <- 10
gamma <- 1  # rows have unit length: a squared distance lies in [0, 4]
cat(sprintf("text set: %d documents, %d terms, %d nonzeros; %d training rows; %d cores\n",
            n, ncol(data$x), length(data$x@x), length(train_all), cores))

one <- function(contender, kernel, rows = train_all, scale = FALSE) {
  r <- tryCatch(run_child(contender, data_file, rows,
                          list(kernel = kernel, cost = cost, gamma = gamma, scale = scale)),
                error = function(e) list(seconds = NA, peak_mb = NA, accuracy = NA,
                                         n_sv = NA, error = conditionMessage(e)))
  cat(sprintf("  %-9s %-6s n=%5d scale=%-5s %7.2f s %8.1f MB %6.2f %% %s\n", contender,
              kernel, length(rows), scale, r$seconds, r$peak_mb, r$accuracy,
              if (is.null(r$error)) "" else substr(r$error, 1, 300)))
  data.frame(contender = contender, kernel = kernel, n = length(rows), scale = scale,
             seconds = r$seconds, peak_mb = r$peak_mb, accuracy = r$accuracy,
             n_sv = r$n_sv)
}

main <- do.call(rbind, c(
  lapply(c("osmir", "osmir_fa", "e1071", "kernlab"), one, kernel = "radial"),
  lapply(c("osmir", "osmir_fa", "e1071", "kernlab", "liblinear"), one, kernel = "linear"),
  list(one("osmir", "radial", scale = TRUE), one("osmir", "linear", scale = TRUE))
))

sizes <- if (quick) c(250L, 500L, 1000L) else c(500L, 1000L, 2000L, 4000L)
sizes <- sizes[sizes <= length(train_all)]
series <- do.call(rbind, lapply(sizes, function(s) {
  rows <- sort(sample(train_all, s))
  rbind(one("osmir", "radial", rows), one("e1071", "radial", rows))
}))

# Wide synthetic set: 2000 rows and 1e5 nonzeros in 1e4 or 1e6 columns.
wide_run <- function(columns, contender) {
  callr::r(function(columns, contender, lib) {
    .libPaths(lib)
    status_kb <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line[[1L]]))
    }
    suppressPackageStartupMessages({ library(Matrix); library(osmirR) })
    set.seed(5)
    n <- 2000L
    rows <- rep(seq_len(n), each = 50L)
    y <- factor(ifelse(seq_len(n) %% 2L == 0L, "a", "b"))
    cols <- sample.int(columns, length(rows), replace = TRUE)
    cols[seq(1L, length(rows), by = 50L)] <- ifelse(y == "a", 1L, 2L)
    x <- Matrix::sparseMatrix(i = rows, j = cols, x = 1, dims = c(n, columns))
    if (contender == "e1071") {
      r <- methods::as(x, "RsparseMatrix")
      x <- methods::new(methods::getClass("matrix.csr", where = asNamespace("SparseM")),
                        ra = r@x, ja = r@j + 1L, ia = r@p + 1L, dimension = dim(r))
    }
    invisible(gc(full = TRUE))
    cleared <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                        error = function(e) FALSE, warning = function(w) FALSE)
    base <- if (cleared) status_kb("VmRSS") else status_kb("VmHWM")
    set.seed(1)
    started <- proc.time()[["elapsed"]]
    model <- if (contender == "osmir") {
      osmir(x, y, kernel = "radial", gamma = 0.02, scale = FALSE, cachesize = 256)
    } else {
      e1071::svm(x, y, kernel = "radial", gamma = 0.02, scale = FALSE, fitted = FALSE,
                 cachesize = 256)
    }
    seconds <- proc.time()[["elapsed"]] - started
    peak <- (status_kb("VmHWM") - base) / 1024
    rds <- tempfile()
    saveRDS(model, rds)
    data.frame(contender = contender, columns = columns, seconds = seconds, peak_mb = peak,
               model_mb = file.size(rds) / 2^20)
  }, args = list(columns, contender, lib))
}
wide <- do.call(rbind, lapply(c(1e4L, 1e6L), function(columns) {
  rbind(wide_run(columns, "osmir"), wide_run(columns, "e1071"))
}))
print(wide)

# ---- report -----------------------------------------------------------------

png(file.path(out_dir, "sparse-scaling.png"), width = 900, height = 450)
op <- par(mfrow = c(1, 2))
for (what in c("seconds", "peak_mb")) {
  plot(NULL, xlim = range(series$n), ylim = range(pmax(series[[what]], 1e-3), na.rm = TRUE),
       log = "xy", xlab = "training documents", ylab = what,
       main = sprintf("text set, radial kernel: %s (%d cores)", what, cores))
  for (c in unique(series$contender)) {
    s <- series[series$contender == c, ]
    lines(s$n, pmax(s[[what]], 1e-3), type = "b", pch = 19,
          col = if (c == "osmir") "firebrick" else "steelblue")
  }
  legend("topleft", legend = unique(series$contender), col = c("firebrick", "steelblue"),
         pch = 19, bty = "n")
}
par(op)
invisible(dev.off())

fmt <- function(d) {
  header <- paste0("| ", paste(names(d), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(d)), collapse = "|"), "|")
  body <- apply(d, 1L, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |"))
  c(header, rule, body)
}
round_frame <- function(d) {
  for (n in names(d)) if (is.double(d[[n]])) d[[n]] <- signif(d[[n]], 4)
  d
}
ratio <- function(kernel, what) {
  a <- main[main$contender == "osmir" & main$kernel == kernel & !main$scale, what]
  b <- main[main$contender == "e1071" & main$kernel == kernel, what]
  a / b
}
report <- c(
  "# Sparse data benchmark",
  "",
  sprintf("Machine: %d cores (every fit single-threaded, one at a time, each in a fresh R process). %s",
          cores, if (quick) "Quick run." else ""),
  "",
  sprintf(paste("Text set: janeaustenr's six novels cut into documents of ten lines (at least",
                "20 words), early novels (Sense & Sensibility, Pride & Prejudice, Northanger",
                "Abbey) against late ones; %d documents, %d terms (in at least 3 documents),",
                "%d nonzeros; log counts times idf, rows of unit length. %d training",
                "documents, the rest for testing. cost %g, gamma %g; osmirR one epoch with",
                "finishing (osmir: every example checked; osmir_fa: `finish_all = FALSE`); e1071 on the same matrix.csr with `fitted = FALSE` and",
                "`scale = FALSE`; a kernel cache of 256 MB for all three; kernlab with `fit = FALSE` on the dense matrix (it takes no",
                "sparse input); LiblineaR type 3 (L1-loss SVM dual) for the linear kernel."),
          n, ncol(data$x), length(data$x@x), length(train_all), cost, gamma),
  "",
  fmt(round_frame(main)),
  "",
  sprintf("osmirR / e1071 training time: radial %.2f, linear %.2f; peak memory: radial %.2f, linear %.2f.",
          ratio("radial", "seconds"), ratio("linear", "seconds"),
          ratio("radial", "peak_mb"), ratio("linear", "peak_mb")),
  "",
  "Rows with `scale = TRUE` are osmirR dividing each column by its spread without centring.",
  "",
  "## Scaling series (radial kernel)",
  "",
  "![](sparse-scaling.png)",
  "",
  fmt(round_frame(series)),
  "",
  "## Wide synthetic set: 2000 rows, 1e5 nonzeros, radial kernel",
  "",
  fmt(round_frame(wide)),
  ""
)
writeLines(report, file.path(out_dir, "sparse.md"))
cat("written", file.path(out_dir, "sparse.md"), "\n")
