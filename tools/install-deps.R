# Installs the R packages the build, the tests and the benchmarks need and
# that are missing. Debian's prebuilt r-cran-* packages are used when we may
# run apt-get (as root); otherwise, or when apt-get cannot provide one, the
# package is built from source with R's own installer into the project
# library given as the first argument.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else ".lib"
needed <- if (length(args) >= 2L) args[-1L] else c("Rcpp", "testthat", "xml2")

dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, .libPaths()))

missing_pkgs <- function(pkgs) {
  pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
}

todo <- missing_pkgs(needed)
if (length(todo) == 0L) quit(save = "no", status = 0L)

can_apt <- nzchar(Sys.which("apt-get")) &&
  identical(unname(Sys.info()[["effective_user"]]), "root")
if (can_apt) {
  debs <- paste0("r-cran-", tolower(todo))
  message("Installing system packages: ", paste(debs, collapse = " "))
  env <- "DEBIAN_FRONTEND=noninteractive"
  if (system2("apt-get", c("install", "-y", "--no-install-recommends", debs),
              env = env) != 0L) {
    # The package lists may be missing or stale on a fresh machine.
    system2("apt-get", "update", env = env)
    for (deb in debs) {
      system2("apt-get", c("install", "-y", "--no-install-recommends", deb),
              env = env)
    }
  }
  todo <- missing_pkgs(todo)
}

if (length(todo) > 0L) {
  message("Installing from source: ", paste(todo, collapse = " "))
  install.packages(todo, lib = lib, repos = getOption("repos"))
  todo <- missing_pkgs(todo)
}

if (length(todo) > 0L) {
  stop("could not install: ", paste(todo, collapse = ", "), call. = FALSE)
}
