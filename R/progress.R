# Progress of a training or a prediction, reported through progressr,
# which also relays it from future workers: the parts R takes one by one
# (the pairs of classes, the folds, the blocks of rows) and, inside one
# two-class training, the examples offered as the compiled core reports
# them. Shown only where the option osmirR.progress allows it: by default
# in interactive sessions, and then only once a run has taken two seconds;
# never in non-interactive runs unless the option is TRUE.

progress_wanted <- function() {
  isTRUE(getOption("osmirR.progress", interactive())) &&
    requireNamespace("progressr", quietly = TRUE) &&
    !identical(progress_context$failed_handlers, list(progressr::handlers()))
}

# What the bars of a run are about, such as the chunk of a stream; set by
# with_progress_label.
progress_context <- new.env(parent = emptyenv())

with_progress_label <- function(label, code) {
  old <- progress_context$label
  progress_context$label <- label
  on.exit(progress_context$label <- old, add = TRUE)
  code
}

# Runs body(step), where step() marks one of `steps` parts as done, with
# a progress bar when one is wanted and `steps` is at least 2. step() may
# run on a future worker: it signals a condition of its own, which future
# relays to this process as it relays progressr's, and the bar moves here,
# where a failing display is guarded (guarded_progress). The condition
# carries the run's token, so that a bar counts only its own parts.
with_progress_steps <- function(steps, body) {
  if (steps < 2L || !progress_wanted()) {
    return(body(function() invisible()))
  }
  old <- options(progressr.enable_after = if (interactive()) 2 else 0)
  on.exit(options(old), add = TRUE)
  progress_context$runs <- (progress_context$runs %||% 0) + 1
  token <- sprintf("%d.%g", Sys.getpid(), progress_context$runs)
  guarded_progress(function() {
    bar <- progressr::progressor(steps = steps)
    withCallingHandlers(body(part_done(token)), osmirR_part_done = function(c) {
      if (identical(c$token, token)) {
        bar()
        if (!is.null(findRestart("osmirR_muffle_part"))) {
          invokeRestart("osmirR_muffle_part")
        }
      }
    })
  }, function() body(function() invisible()))
}

# The step() of with_progress_steps; its enclosure holds the token only, as
# it goes to the workers.
part_done <- function(token) {
  force(token)
  function() {
    part <- structure(class = c("osmirR_part_done", "immediateCondition", "condition"),
                      list(message = "part done", call = NULL, token = token))
    withRestarts(signalCondition(part), osmirR_muffle_part = function() NULL)
    invisible()
  }
}

# Runs body(report) for one two-class training whose passes offer
# `to_offer` examples (epochs times rows). report is NULL when no bar is
# wanted (or `show` is FALSE); otherwise the function the compiled training
# calls as it goes, with the examples offered and to offer, the examples
# its expansion holds and the phase ("pass", "finishing", "done"). The bar
# moves by the examples offered; its message tells the support vectors,
# the phase and the time taken and, in a pass, left.
with_training_progress <- function(show, to_offer, body) {
  if (!show || !progress_wanted()) {
    return(body(NULL))
  }
  old <- options(progressr.enable_after = if (interactive()) 2 else 0)
  on.exit(options(old), add = TRUE)
  label <- progress_context$label
  guarded_progress(function() {
    # One step per example offered and a last one for the end, so that
    # the bar is full only when the training is done (also when a stop
    # rule ended the passes early).
    bar <- progressr::progressor(steps = to_offer + 1)
    shown <- 0
    started <- proc.time()[["elapsed"]]
    body(function(offered, to_offer, expansion, phase) {
      elapsed <- proc.time()[["elapsed"]] - started
      left <- if (phase == "pass" && offered > 0) {
        elapsed * (to_offer - offered) / offered
      }
      reached <- if (phase == "done") to_offer + 1 else min(offered, to_offer)
      bar(amount = reached - shown,
          message = training_message(label, offered, to_offer, expansion,
                                     phase, elapsed, left))
      shown <<- reached
    })
  }, function() body(NULL))
}

# Runs with_bar() under progressr::with_progress, so that a progress
# handler that fails (a display that cannot be written, a handler of the
# user's with a fault) cannot end the run: its error is said once as a
# warning, and the run goes on without progress. Progress stays off while
# the same handlers are set. A handler runs as a calling handler of
# with_progress, so no tryCatch inside the run can catch its error: each
# progress update is passed on to it from here under a restart, and an
# error handler outside with_progress turns the handler's error into that
# restart. A failure before the run started runs without_bar(); one after
# it ended (when the handlers are shut down) keeps the run's value. Errors
# of the run itself pass untouched.
guarded_progress <- function(with_bar, without_bar) {
  state <- new.env(parent = emptyenv())
  state$stage <- "before"
  state$relaying <- FALSE
  state$failure <- NULL
  relay <- function(p) {
    if (is.null(state$failure)) {
      state$relaying <- TRUE
      on.exit(state$relaying <- FALSE)
      withRestarts(signalCondition(p),
                   osmirR_progress_failed = function(e) state$failure <- e)
      state$relaying <- FALSE
    }
    if (!is.null(findRestart("muffleProgression"))) {
      invokeRestart("muffleProgression")
    }
  }
  handlers <- progressr::handlers()
  value <- withRestarts(
    withCallingHandlers(
      progressr::with_progress({
        state$stage <- "run"
        state$value <- withCallingHandlers(with_bar(), progression = relay)
        state$stage <- "after"
        state$value
      }, enable = TRUE),
      error = function(e) {
        if (state$relaying) {
          invokeRestart("osmirR_progress_failed", e)
        }
        if (state$stage != "run") {
          invokeRestart("osmirR_progress_outside", e)
        }
      }),
    osmirR_progress_outside = function(e) {
      if (is.null(state$failure)) state$failure <- e
      NULL
    })
  if (!is.null(state$failure)) {
    progress_context$failed_handlers <- list(handlers)
    warning(sprintf(paste("Progress is no longer shown: the progress handler failed",
                          "(%s). The results are not affected; progress stays off",
                          "until the handlers change (progressr::handlers())."),
                    sub("[.]$", "", conditionMessage(state$failure))),
            call. = FALSE)
  }
  switch(state$stage,
    before = without_bar(),
    after = state$value,
    value)
}

# "chunk 2: 1200/5000 examples offered, 310 support vectors, pass, 3s
# elapsed, about 9s left".
training_message <- function(label, offered, to_offer, expansion, phase,
                             elapsed, left) {
  text <- sprintf("%s/%s examples offered, %s support vectors, %s, %s elapsed",
                  format(offered, big.mark = ",", scientific = FALSE),
                  format(to_offer, big.mark = ",", scientific = FALSE),
                  format(expansion, big.mark = ",", scientific = FALSE),
                  phase, format_duration(elapsed))
  if (!is.null(left)) {
    text <- paste0(text, ", about ", format_duration(left), " left")
  }
  if (is.null(label)) text else paste0(label, ": ", text)
}

# Seconds as "8s", "3m 05s" or "2h 01m".
format_duration <- function(seconds) {
  seconds <- max(0, round(seconds))
  if (seconds < 60) {
    return(sprintf("%ds", as.integer(seconds)))
  }
  if (seconds < 3600) {
    return(sprintf("%dm %02ds", as.integer(seconds %/% 60), as.integer(seconds %% 60)))
  }
  sprintf("%dh %02dm", as.integer(seconds %/% 3600), as.integer((seconds %% 3600) %/% 60))
}
