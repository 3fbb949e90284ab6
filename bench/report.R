# Turns the measurements into bench/results.md, bench/results.csv and the
# log-log plot of training time against n, and checks the targets.

machine_info <- function() {
  cpu <- tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
    if (length(l)) sub("^model name\\s*:\\s*", "", l[1]) else "unknown"
  }, error = function(e) "unknown")
  ver <- function(p) tryCatch(format(utils::packageVersion(p)),
                              error = function(e) "not installed")
  # The commit of the checkout the scripts come from, wherever R runs.
  here <- if (exists("bench_dir")) bench_dir else "."
  commit <- tryCatch(system2("git", c("-C", shQuote(here), "rev-parse", "--short", "HEAD"),
                             stdout = TRUE, stderr = FALSE),
                     error = function(e) "", warning = function(w) "")
  list(cores = parallel::detectCores(), cpu = cpu, r = R.version.string,
       osmirR = ver("osmirR"), e1071 = ver("e1071"), kernlab = ver("kernlab"),
       commit = if (length(commit)) commit[1] else "")
}

# A setting from the environment, or its default.
env <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) v else default
}

# The thread counts of a thread benchmark: BENCH_THREADS (1, 2, 4, 8 and
# 15 by default), one always among them, none above the machine's cores.
thread_counts <- function(info) {
  counts <- as.integer(strsplit(env("BENCH_THREADS", "1,2,4,8,15"), ",")[[1]])
  sort(unique(c(1L, counts[counts <= info$cores])))
}

fmt <- function(x, digits = 3) {
  ifelse(is.na(x), "-", formatC(signif(x, digits), digits = digits,
                                format = "fg", flag = "#"))
}
fmt_fixed <- function(x, decimals) {
  ifelse(is.na(x), "-", formatC(x, digits = decimals, format = "f"))
}
# A count in full, with thousands separated; "-" where there is none.
fmt_count <- function(x) {
  ifelse(is.na(x), "-", formatC(x, format = "f", digits = 0, big.mark = ","))
}

# Adds the ratio to e1071 and the prediction cost per (test row x SV).
derive <- function(results) {
  e <- results[results$key == "e1071", c("set", "train_s", "predict_s",
                                         "accuracy", "peak_mb", "nsv")]
  names(e) <- c("set", "e_train", "e_predict", "e_accuracy", "e_peak", "e_nsv")
  k <- results[results$key == "kernlab", c("set", "train_s")]
  names(k) <- c("set", "k_train")
  out <- merge(results, e, by = "set", all.x = TRUE, sort = FALSE)
  out <- merge(out, k, by = "set", all.x = TRUE, sort = FALSE)
  out$ratio <- out$train_s / out$e_train
  out$ns_row_sv <- 1e9 * out$predict_s / (out$n_test * pmax(out$nsv, 1))
  order <- order(match(out$set, unique(results$set)),
                 match(out$key, unique(results$key)))
  out[order, ]
}

md_table <- function(d) {
  header <- c("contender", "train s", "x e1071", "predict s",
              "ns per row x SV", "accuracy %", "nSV", "peak MB",
              "kernel evaluations", "ns per evaluation")
  lines <- c(paste("|", paste(header, collapse = " | "), "|"),
             paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"))
  for (i in seq_len(nrow(d))) {
    r <- d[i, ]
    cells <- c(r$contender, fmt(r$train_s), fmt_fixed(r$ratio, 2),
               fmt(r$predict_s), fmt(r$ns_row_sv), fmt_fixed(r$accuracy, 2),
               ifelse(is.na(r$nsv), "-", as.character(r$nsv)),
               fmt_fixed(r$peak_mb, 1), fmt_count(r$kernel_evaluations),
               fmt(1e9 * r$train_s / r$kernel_evaluations))
    lines <- c(lines, paste("|", paste(cells, collapse = " | "), "|"))
  }
  lines
}

# Exponent b of train time ~ n^b, by least squares on the log-log points
# of the sizes from min_n to max_n; `intercept` is log time at n = 1.
slopes <- function(d, min_n = 0, max_n = Inf) {
  s <- d[d$series == "scaling" & is.finite(d$train_s) & d$train_s > 0 &
         d$n_train >= min_n & d$n_train <= max_n, ]
  out <- lapply(split(s, s$key), function(x) {
    if (nrow(x) < 2) return(NULL)
    fit <- stats::lm(log(train_s) ~ log(n_train), data = x)
    data.frame(key = x$key[1], contender = x$contender[1],
               exponent = unname(stats::coef(fit)[2]),
               intercept = unname(stats::coef(fit)[1]))
  })
  do.call(rbind, out)
}

# The long mode's sizes beyond the peers: osmirR's measured time beside
# e1071's and kernlab's extrapolated from their growth over 20k to the
# largest size they ran.
extrapolation_lines <- function(d, peer_limit) {
  sc <- d[d$series == "scaling", ]
  big <- sort(unique(sc$n_train[sc$n_train > peer_limit]))
  peers <- slopes(d, min_n = 20000, max_n = peer_limit)
  if (!length(big) || is.null(peers)) return(character())
  peers <- peers[peers$key %in% c("e1071", "kernlab"), ]
  if (!nrow(peers)) return(character())
  own <- sc[sc$key == "osmir_1f", ]
  header <- c("rows", "osmirR 1 epoch + finish, measured s",
              sprintf("%s, extrapolated s", peers$contender), "x e1071")
  rows <- vapply(big, function(n) {
    mine <- own$train_s[own$n_train == n][1]
    guess <- exp(peers$intercept + peers$exponent * log(n))
    e <- guess[peers$key == "e1071"]
    paste("|", paste(c(format(n, big.mark = ",", scientific = FALSE), fmt(mine),
                       fmt(guess), if (length(e)) fmt_fixed(mine / e, 3) else "-"),
                     collapse = " | "), "|")
  }, character(1))
  c(sprintf("Beyond %s rows only osmirR's default runs; the peers' times there are extrapolated from their fitted growth over 20,000 to %s rows (%s).",
            format(peer_limit, big.mark = ",", scientific = FALSE),
            format(peer_limit, big.mark = ",", scientific = FALSE),
            paste(sprintf("%s n^%s", peers$contender, fmt_fixed(peers$exponent, 2)),
                  collapse = ", ")), "",
    paste("|", paste(header, collapse = " | "), "|"),
    paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"), rows, "")
}

verdict <- function(ok) ifelse(is.na(ok), "no figure", ifelse(ok, "met", "NOT met"))

target_lines <- function(d, sl) {
  real <- d[d$series == "real", ]
  lines <- character()
  add <- function(...) lines <<- c(lines, sprintf(...))
  for (s in unique(real$set)) {
    r1 <- real[real$set == s & real$key == "osmir_1f", ]
    r0 <- real[real$set == s & real$key == "osmir_1", ]
    if (nrow(r1)) {
      acc_ok <- r1$accuracy >= r1$e_accuracy - 0.3
      add("- %s, 1 epoch + finish: accuracy %s vs e1071 %s (%s, within 0.3 points); time x%s of e1071 (%s, at most x0.50) and x%s of kernlab (%s, at most x1.00)",
          s, fmt_fixed(r1$accuracy, 2), fmt_fixed(r1$e_accuracy, 2),
          verdict(acc_ok), fmt_fixed(r1$ratio, 2),
          verdict(r1$train_s <= 0.5 * r1$e_train),
          fmt_fixed(r1$train_s / r1$k_train, 2),
          verdict(r1$train_s <= r1$k_train))
    }
    if (nrow(r0)) {
      add("- %s, 1 epoch no finish: accuracy %s vs e1071 %s (%s, within 1 point); time x%s of e1071 (%s, at most x0.33)",
          s, fmt_fixed(r0$accuracy, 2), fmt_fixed(r0$e_accuracy, 2),
          verdict(r0$accuracy >= r0$e_accuracy - 1), fmt_fixed(r0$ratio, 2),
          verdict(r0$train_s <= r0$e_train / 3))
    }
    rw <- real[real$set == s & real$key == "osmir_1w", ]
    if (nrow(r1) && nrow(rw)) {
      add("- %s, cost of checking every example: 1 epoch + finish takes x%s the time of 1 epoch + held-only finish (%s s vs %s s; x%s and x%s of e1071); accuracy %s vs %s",
          s, fmt_fixed(r1$train_s / rw$train_s, 2), fmt(r1$train_s),
          fmt(rw$train_s), fmt_fixed(r1$ratio, 2), fmt_fixed(rw$ratio, 2),
          fmt_fixed(r1$accuracy, 2), fmt_fixed(rw$accuracy, 2))
    }
    if (nrow(r1)) {
      e_ns <- 1e9 * r1$e_predict / (r1$n_test * pmax(r1$e_nsv, 1))
      add("- %s, prediction: %s ns per row x SV vs e1071 %s (x%s, %s, at most x0.70); peak training memory %s MB vs e1071 %s MB (x%s, %s, at most x0.50)",
          s, fmt(r1$ns_row_sv), fmt(e_ns), fmt_fixed(r1$ns_row_sv / e_ns, 2),
          verdict(r1$ns_row_sv <= 0.7 * e_ns),
          fmt_fixed(r1$peak_mb, 1), fmt_fixed(r1$e_peak, 1),
          fmt_fixed(r1$peak_mb / r1$e_peak, 2),
          verdict(r1$peak_mb <= 0.5 * r1$e_peak))
    }
  }
  if (!is.null(sl) && any(sl$key == "e1071")) {
    e <- sl$exponent[sl$key == "e1071"]
    for (i in which(grepl("^osmir", sl$key))) {
      add("- scaling, %s: time grows as n^%s vs e1071 n^%s (%s)",
          sl$contender[i], fmt_fixed(sl$exponent[i], 2), fmt_fixed(e, 2),
          verdict(sl$exponent[i] <= e))
    }
  }
  lines
}

plot_scaling <- function(d, file, info) {
  s <- d[d$series == "scaling" & is.finite(d$train_s) & d$train_s > 0, ]
  grDevices::png(file, width = 900, height = 650, res = 110)
  on.exit(grDevices::dev.off())
  if (nrow(s) == 0) {
    graphics::plot.new()
    graphics::title("no scaling measurements")
    return(invisible())
  }
  keys <- unique(s$key)
  palette <- c(osmir_1f = "#1b9e77", osmir_1w = "#a6761d", osmir_1 = "#66a61e",
               osmir_2f = "#7570b3",
               e1071 = "#d95f02", kernlab = "#e7298a")
  cols <- unname(palette[keys])
  graphics::plot(s$n_train, s$train_s, log = "xy", type = "n",
                 xlab = "training rows n (twonorm, 20 features)",
                 ylab = "training time, seconds (median)",
                 main = "Training time against n (log-log)")
  graphics::mtext(sprintf("%s; %d cores; %s", info$r, info$cores, info$cpu),
                  side = 3, line = 0.3, cex = 0.7)
  for (i in seq_along(keys)) {
    x <- s[s$key == keys[i], ]
    x <- x[order(x$n_train), ]
    graphics::lines(x$n_train, x$train_s, col = cols[i], lwd = 2)
    graphics::points(x$n_train, x$train_s, col = cols[i], pch = 19)
  }
  graphics::legend("topleft", legend = unique(s$contender), col = cols,
                   lwd = 2, pch = 19, bty = "n", cex = 0.85)
}

# One line per set: osmirR's time per kernel evaluation (1 epoch + finish,
# the whole training divided by its evaluations) beside the machine's floor.
floor_line <- function(x, floor_ns) {
  r1 <- x[x$key == "osmir_1f", ]
  if (!nrow(r1) || is.na(r1$kernel_evaluations)) return(character())
  ns <- 1e9 * r1$train_s / r1$kernel_evaluations
  sprintf("Limit: 1 epoch + finish made %s kernel evaluations at %s ns each (the whole training divided by them); the floor of this machine for one value of %d features (%d multiply-adds and one exp in a tight loop compiled for this processor, bench/floor.R) is %s ns, so the training runs at x%s the floor.",
          fmt_count(r1$kernel_evaluations), fmt(ns), x$features[1], x$features[1],
          fmt(floor_ns), fmt_fixed(ns / floor_ns, 1))
}

# The thread targets: on every thread of the machine, training (from
# threads.csv) and prediction (predict.csv, the direct loop) at a parallel
# efficiency of 70% or more. Each line also gives the best count. Files
# that are missing give no line.
thread_target_lines <- function(threads_csv, predict_csv) {
  lines <- character()
  line <- function(what, s, r) {
    top <- r[which.max(r$threads), ]
    best <- r[r$threads > 1, ]
    best <- best[which.max(best$efficiency), ]
    sprintf("- %s, %s: %s on all %d threads at %.0f%% efficiency (%s, at least 70%%); best %.0f%% on %d threads",
            s, what, if (what == "training") "trains" else "predicts",
            top$threads, 100 * top$efficiency,
            verdict(top$efficiency >= 0.7), 100 * best$efficiency,
            best$threads)
  }
  if (file.exists(threads_csv)) {
    t <- utils::read.csv(threads_csv)
    for (s in unique(t$set)) lines <- c(lines, line("training", s, t[t$set == s, ]))
  }
  if (file.exists(predict_csv)) {
    p <- utils::read.csv(predict_csv)
    p <- p[p$contender == "osmirR" & p$kernel_values == "direct loop", ]
    for (s in unique(p$set)) lines <- c(lines, line("prediction", s, p[p$set == s, ]))
  }
  lines
}

write_report <- function(results, out_dir, settings, quick, elapsed_min, api,
                         floors = NULL, peer_limit = Inf) {
  info <- machine_info()
  d <- derive(results)
  utils::write.csv(d[, c("set", "series", "contender", "n_train", "n_test",
                         "features", "cost", "gamma", "reps", "train_s",
                         "train_runs", "ratio", "predict_s", "ns_row_sv",
                         "accuracy", "nsv", "peak_mb", "kernel_evaluations")],
                   file.path(out_dir, "results.csv"), row.names = FALSE)
  plot_scaling(d, file.path(out_dir, "scaling.png"), info)
  sl <- slopes(d, max_n = peer_limit)

  out <- c(
    "# osmirR benchmark",
    "",
    sprintf("Written by `make bench%s` on %s in %.1f minutes.",
            if (quick) " BENCH_QUICK=1" else "",
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), elapsed_min),
    "",
    sprintf("- machine: %d cores (%s); %s", info$cores, info$cpu, info$r),
    sprintf("- packages: osmirR %s (commit %s, reached through %s), e1071 %s, kernlab %s",
            info$osmirR, info$commit,
            c(r = "osmir()", entry = "its compiled entries", none = "-")[[api]],
            info$e1071, info$kernlab),
    sprintf("- every contender: radial kernel, the set's cost and gamma, tolerance %g, kernel cache %d MB, no rescaling (the sets are standardised with the training part's statistics), no fitted values; each runs alone in a fresh R process",
            settings$tolerance, settings$cache_mb),
    "- train s: median over the rounds, in each of which every contender trains once in a fresh process (count in the CSV); x e1071: that median over e1071's in the same run; predict s: median time to classify the test set; ns per row x SV: that time per test row and support vector; peak MB: growth of the resident size of the process during one training (VmHWM over the size before; measured in a process of its own with allocator settings that return freed memory, except for the sets trained once, where the timed run gives it)",
    "- ns per evaluation: training time over kernel evaluations, everything the training does included",
    "- kernel evaluations: the kernel values one training computed (the first timed one; the count does not depend on the round), as osmirR's model records them (`kernel_evaluations`); e1071 and kernlab keep no such count and expose none through R, so their cells are \"-\"",
    "")
  for (s in unique(d$set[d$series == "real"])) {
    x <- d[d$set == s, ]
    out <- c(out, sprintf("## %s", s), "",
             sprintf("%d training rows, %d test rows, %d features; cost %g, gamma %.4g.",
                     x$n_train[1], x$n_test[1], x$features[1], x$cost[1], x$gamma[1]),
             "", md_table(x), "",
             if (!is.null(floors)) c(floor_line(x, floors[[as.character(x$features[1])]]), ""))
  }
  sc <- d[d$series == "scaling", ]
  if (nrow(sc)) {
    out <- c(out, "## Scaling: twonorm", "",
             sprintf("Training sizes %s, %d test rows, %d features; cost %g, gamma %.4g. Sizes above 20000 are run once.",
                     paste(unique(sc$n_train), collapse = ", "), sc$n_test[1],
                     sc$features[1], sc$cost[1], sc$gamma[1]),
             "", "![training time against n](scaling.png)", "")
    for (s in unique(sc$set)) {
      out <- c(out, sprintf("### n = %d", sc$n_train[sc$set == s][1]), "",
               md_table(sc[sc$set == s, ]), "")
    }
    if (!is.null(sl)) {
      out <- c(out, "Fitted growth of training time, time ~ n^b:", "",
               "| contender | b |", "|---|---|",
               sprintf("| %s | %s |", sl$contender, fmt_fixed(sl$exponent, 2)), "")
    }
    out <- c(out, extrapolation_lines(d, peer_limit))
  }
  # The thread figures come from their own benchmarks (threads.R and
  # predict.R), as last written beside this one.
  threads <- thread_target_lines(file.path(bench_dir, "threads.csv"),
                                 file.path(bench_dir, "predict.csv"))
  if (length(threads))
    threads <- c("- threads: the lines below come from threads.md and predict.md, written by their own runs", threads)
  out <- c(out, "## Targets", "", target_lines(d, sl), threads, "")
  writeLines(out, file.path(out_dir, "results.md"))
}
