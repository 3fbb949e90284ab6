# Progress of the parts of a training or a prediction that R takes one by
# one (the pairs of classes, the folds, the blocks of rows), reported
# through progressr, which also relays it from future workers. Shown only
# where the option osmirR.progress allows it: by default in interactive
# sessions, and then only once a run has taken two seconds; never in
# non-interactive runs unless the option is TRUE. A single compiled call
# reports nothing while it runs, so the bar moves part by part.

# Runs body(step), where step() marks one of `steps` parts as done, with
# a progress bar when one is wanted and `steps` is at least 2.
with_progress_steps <- function(steps, body) {
  show <- getOption("osmirR.progress", interactive())
  if (!isTRUE(show) || steps < 2L || !requireNamespace("progressr", quietly = TRUE)) {
    return(body(function() invisible()))
  }
  old <- options(progressr.enable_after = if (interactive()) 2 else 0)
  on.exit(options(old), add = TRUE)
  progressr::with_progress({
    step <- progressr::progressor(steps = steps)
    body(function() step())
  }, enable = TRUE)
}
