# Tuning-grid benchmark on kernlab's spam data: osmirR (default settings,
# one epoch with finishing) against e1071's svm() at every point of a cost x
# gamma grid, both in this R process one after the other, on the same
# split and settings. Records training time, test accuracy, support
# vectors, osmirR's convergence flag and the dual objective of both models.
#
#   R_LIBS=.lib Rscript bench/grid.R
#
# Environment:
#   GRID_REPS=k    trainings per point and package, median taken (default
#                  2); a point whose first pair of trainings took over
#                  GRID_ONCE_S seconds (default 20) is trained once
#   GRID_OUT=dir   where grid.md, grid.csv and grid.png go (default bench/)
#
# Writes grid.md (every point and a summary), grid.csv and grid.png (a heat
# map of log2 of the time ratio osmirR / e1071).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
out_dir <- Sys.getenv("GRID_OUT", bench_dir)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
reps <- as.integer(Sys.getenv("GRID_REPS", "2"))
once_s <- as.numeric(Sys.getenv("GRID_ONCE_S", "20"))
stopifnot(requireNamespace("osmirR", quietly = TRUE),
          requireNamespace("e1071", quietly = TRUE),
          requireNamespace("kernlab", quietly = TRUE))

# The whole set standardised with scale(), then 3220 training rows drawn at
# random under seed 1 and the other 1381 rows kept for testing.
spam_env <- new.env()
utils::data(spam, package = "kernlab", envir = spam_env)
spam <- spam_env$spam
x_all <- unname(scale(as.matrix(spam[, -58])))
attr(x_all, "scaled:center") <- NULL
attr(x_all, "scaled:scale") <- NULL
y_all <- factor(spam$type)
set.seed(1)
train_rows <- sample.int(nrow(x_all), 3220)
x_train <- x_all[train_rows, ]
y_train <- y_all[train_rows]
x_test <- x_all[-train_rows, ]
y_test <- y_all[-train_rows]

costs <- 2^seq(-5, 15, by = 4)
gammas <- 2^seq(-15, 3, by = 4)
if (!any(gammas == 2^3)) gammas <- c(gammas, 2^3)
tolerance <- 0.001
cache_mb <- 256

# Squared distances between training rows, once; the radial kernel of each
# gamma is formed from them.
row_sq <- rowSums(x_train^2)
dist_sq <- pmax(outer(row_sq, row_sq, "+") - 2 * tcrossprod(x_train), 0)

# The dual objective sum|a| - a'Ka / 2, with a the signed coefficients over
# all training rows (zero for the rows that are not support vectors). Its
# value does not depend on which class counts as positive.
dual_objective <- function(index, coefs, gram) {
  a <- numeric(nrow(gram))
  a[index] <- coefs
  sum(abs(a)) - 0.5 * sum(a * drop(gram %*% a))
}

# osmir() warns when the finishing stops short of the tolerance; the
# model's `converged` field carries that into the table, so the warning is
# kept quiet here.
train_osmir <- function(cost, gamma) {
  set.seed(1)
  withCallingHandlers(
    osmirR::osmir(x_train, y_train, kernel = "radial", cost = cost,
                  gamma = gamma, tolerance = tolerance, cachesize = cache_mb,
                  scale = FALSE),
    warning = function(w) {
      if (grepl("finishing stopped", conditionMessage(w)))
        invokeRestart("muffleWarning")
    })
}
train_e1071 <- function(cost, gamma) {
  e1071::svm(x_train, y_train, type = "C-classification", kernel = "radial",
             cost = cost, gamma = gamma, tolerance = tolerance,
             cachesize = cache_mb, scale = FALSE, fitted = FALSE)
}

# Trains up to `reps` times, alternating the two packages, and keeps the
# last model of each with the median time.
measure_point <- function(cost, gamma) {
  t_osmir <- t_e1071 <- numeric(0)
  repeat {
    t_osmir <- c(t_osmir, system.time(m_osmir <- train_osmir(cost, gamma))[["elapsed"]])
    t_e1071 <- c(t_e1071, system.time(m_e1071 <- train_e1071(cost, gamma))[["elapsed"]])
    if (length(t_osmir) >= reps || t_osmir[1] + t_e1071[1] > once_s) break
  }
  list(osmir = m_osmir, e1071 = m_e1071, reps = length(t_osmir),
       t_osmir = stats::median(t_osmir), t_e1071 = stats::median(t_e1071))
}

accuracy <- function(model) {
  100 * mean(as.character(stats::predict(model, x_test)) == as.character(y_test))
}

started <- Sys.time()
rows <- list()
for (gamma in gammas) {
  gram <- exp(-gamma * dist_sq)
  for (cost in costs) {
    p <- measure_point(cost, gamma)
    d_osmir <- dual_objective(p$osmir$index, p$osmir$coefs, gram)
    d_e1071 <- dual_objective(p$e1071$index, drop(p$e1071$coefs), gram)
    row <- data.frame(
      log2_cost = log2(cost), log2_gamma = log2(gamma), cost = cost,
      gamma = gamma, reps = p$reps,
      osmir_s = p$t_osmir, osmir_acc = accuracy(p$osmir),
      osmir_nsv = p$osmir$tot.nSV, osmir_converged = p$osmir$converged,
      e1071_s = p$t_e1071, e1071_acc = accuracy(p$e1071),
      e1071_nsv = p$e1071$tot.nSV,
      time_ratio = p$t_osmir / p$t_e1071,
      osmir_dual = d_osmir, e1071_dual = d_e1071,
      dual_ratio = d_osmir / d_e1071)
    cat(sprintf("cost 2^%-3d gamma 2^%-3d osmirR %8.3f s %6.2f%% nSV %4d conv %-5s | e1071 %8.3f s %6.2f%% nSV %4d | time x%.2f dual x%.6f\n",
                row$log2_cost, row$log2_gamma, row$osmir_s, row$osmir_acc,
                row$osmir_nsv, row$osmir_converged, row$e1071_s,
                row$e1071_acc, row$e1071_nsv, row$time_ratio,
                row$dual_ratio))
    rows[[length(rows) + 1L]] <- row
  }
  rm(gram)
}
grid <- do.call(rbind, rows)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
utils::write.csv(grid, file.path(out_dir, "grid.csv"), row.names = FALSE)

# ---- report --------------------------------------------------------------

f2 <- function(x) formatC(x, digits = 2, format = "f")
f3 <- function(x) formatC(signif(x, 3), digits = 3, format = "fg", flag = "#")
pow2 <- function(k) sprintf("2^%d", k)

ver <- function(p) format(utils::packageVersion(p))
acc_diff <- grid$osmir_acc - grid$e1071_acc
worst_acc <- which.max(abs(acc_diff))
worst_dual <- which.min(grid$dual_ratio)
not_converged <- grid[!(grid$osmir_converged %in% TRUE), ]
far <- grid[abs(acc_diff) > 0.3, ]

point_list <- function(d) {
  if (!nrow(d)) return("none")
  paste(sprintf("cost %s, gamma %s", pow2(d$log2_cost), pow2(d$log2_gamma)),
        collapse = "; ")
}

header <- c("cost", "gamma", "osmirR acc %", "osmirR s", "osmirR nSV",
            "e1071 acc %", "e1071 s", "e1071 nSV", "time ratio",
            "dual ratio", "converged")
table <- c(paste("|", paste(header, collapse = " | "), "|"),
           paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"),
           sprintf("| %s | %s | %s | %s | %d | %s | %s | %d | %s | %s | %s |",
                   pow2(grid$log2_cost), pow2(grid$log2_gamma),
                   f2(grid$osmir_acc), f3(grid$osmir_s), grid$osmir_nsv,
                   f2(grid$e1071_acc), f3(grid$e1071_s), grid$e1071_nsv,
                   f2(grid$time_ratio),
                   formatC(grid$dual_ratio, digits = 6, format = "f"),
                   ifelse(is.na(grid$osmir_converged), "NA",
                          ifelse(grid$osmir_converged, "yes", "no"))))

out <- c(
  "# osmirR against e1071 over a tuning grid: spam",
  "",
  sprintf("Written by `Rscript bench/grid.R` on %s in %.1f minutes.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), elapsed),
  "",
  sprintf("- machine: %d cores (parallel::detectCores()); %s",
          parallel::detectCores(), R.version.string),
  sprintf("- packages: osmirR %s, e1071 %s", ver("osmirR"), ver("e1071")),
  sprintf("- data: kernlab's spam, 57 features standardised with scale() over all %d rows; %d training rows drawn with set.seed(1), %d test rows",
          nrow(x_all), nrow(x_train), nrow(x_test)),
  sprintf("- grid: cost 2^-5 to 2^15 and gamma 2^-15 to 2^3, both in steps of 2^4 (%d points); radial kernel, tolerance %g, kernel cache %d MB, scale = FALSE",
          nrow(grid), tolerance, cache_mb),
  sprintf("- osmirR: osmir() with its defaults (one epoch, finishing every example), set.seed(1) before each training; e1071: svm() with fitted = FALSE; both in the same R process, one after the other, %d trainings each per point (median), or one where the first pair took over %g s (%d of %d points; the count is in the CSV)",
          reps, once_s, sum(grid$reps < reps), nrow(grid)),
  "- time ratio: osmirR's training time over e1071's; dual ratio: osmirR's dual objective sum|a| - a'Ka/2 over e1071's, with a the signed coefficients over all training rows and K the radial kernel of the training rows",
  "",
  "## Summary",
  "",
  sprintf("- time ratio osmirR / e1071: median %s, range %s to %s; osmirR is faster at %d of %d points",
          f2(stats::median(grid$time_ratio)), f2(min(grid$time_ratio)),
          f2(max(grid$time_ratio)), sum(grid$time_ratio < 1), nrow(grid)),
  sprintf("- total training time over the grid (medians): osmirR %.1f s, e1071 %.1f s",
          sum(grid$osmir_s), sum(grid$e1071_s)),
  sprintf("- largest accuracy difference (osmirR - e1071): %s points, at cost %s, gamma %s; points differing by more than 0.3: %s",
          f2(acc_diff[worst_acc]), pow2(grid$log2_cost[worst_acc]),
          pow2(grid$log2_gamma[worst_acc]), point_list(far)),
  sprintf("- smallest dual ratio: %s, at cost %s, gamma %s (largest %s)",
          formatC(grid$dual_ratio[worst_dual], digits = 6, format = "f"),
          pow2(grid$log2_cost[worst_dual]), pow2(grid$log2_gamma[worst_dual]),
          formatC(max(grid$dual_ratio), digits = 6, format = "f")),
  sprintf("- points where osmirR did not report convergence: %s",
          point_list(not_converged)),
  "",
  "![log2 of the time ratio osmirR / e1071](grid.png)",
  "",
  "## Every point",
  "",
  table,
  "")
writeLines(out, file.path(out_dir, "grid.md"))

# Heat map: log2 cost across, log2 gamma up, one cell per grid point,
# coloured by log2 of the time ratio (green where osmirR is faster), with
# the ratio printed in each cell.
lc <- sort(unique(grid$log2_cost))
lg <- sort(unique(grid$log2_gamma))
z <- matrix(NA_real_, length(lc), length(lg))
z[cbind(match(grid$log2_cost, lc), match(grid$log2_gamma, lg))] <- log2(grid$time_ratio)
reach <- max(1, ceiling(max(abs(z), na.rm = TRUE)))
breaks <- seq(-reach, reach, length.out = 41)
colours <- grDevices::colorRampPalette(c("#1a9850", "#f7f7f7", "#d73027"))(40)
grDevices::png(file.path(out_dir, "grid.png"), width = 900, height = 700, res = 110)
graphics::layout(matrix(1:2, 1), widths = c(5, 1))
graphics::par(mar = c(4.5, 4.5, 4, 1))
graphics::image(seq_along(lc), seq_along(lg), z, breaks = breaks,
                col = colours, axes = FALSE, xlab = "log2 cost",
                ylab = "log2 gamma",
                main = "Training time ratio osmirR / e1071 (spam, 3220 rows)")
graphics::axis(1, at = seq_along(lc), labels = lc)
graphics::axis(2, at = seq_along(lg), labels = lg, las = 1)
graphics::box()
graphics::text(rep(seq_along(lc), length(lg)), rep(seq_along(lg), each = length(lc)),
               ifelse(is.na(z), "", f2(2^z)), cex = 0.85)
graphics::mtext(sprintf("%s; %d cores; colour: log2 of the ratio",
                        R.version.string, parallel::detectCores()),
                side = 3, line = 0.3, cex = 0.7)
graphics::par(mar = c(4.5, 0.5, 4, 4))
mids <- utils::head(breaks, -1) + diff(breaks) / 2
graphics::image(1, mids, matrix(mids, 1), breaks = breaks, col = colours,
                axes = FALSE, xlab = "", ylab = "")
ticks <- unique(round(seq(-reach, reach, length.out = 9)))
graphics::axis(4, at = ticks, labels = vapply(2^ticks, format, "", digits = 2),
               las = 1)
graphics::mtext("ratio", side = 3, line = 0.5, cex = 0.8)
graphics::box()
invisible(grDevices::dev.off())
cat(sprintf("wrote %s (%.1f minutes)\n", file.path(out_dir, "grid.md"), elapsed))
