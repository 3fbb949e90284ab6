# Installs the R packages the build, the tests and the benchmarks need and
# that are missing. Debian's prebuilt r-cran-* packages are used when we may
# run apt-get (as root); otherwise, or when apt-get cannot provide one, the
# package is built from source with R's own installer into the project
# library given as the first argument.
#
#   Rscript tools/install-deps.R LIB [--fields=Imports,LinkingTo] [PKG ...]
#
# installs the packages named, and with --fields those that the package's
# DESCRIPTION lists in the fields given (R's own base packages excepted),
# at least at the versions it asks for.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else ".lib"
args <- args[-1L]
fields <- sub("^--fields=", "", grep("^--fields=", args, value = TRUE))
needed <- setdiff(args, grep("^--fields=", args, value = TRUE))
if (length(args) == 0L) fields <- c("Imports", "LinkingTo")

# The minimum version of each package, "" where none is asked for.
versions <- setNames(rep("", length(needed)), needed)
if (length(fields) > 0L) {
  fields <- unlist(strsplit(fields, ",", fixed = TRUE))
  desc <- read.dcf("DESCRIPTION", fields = fields)
  entries <- trimws(unlist(strsplit(desc[!is.na(desc)], ",")))
  entries <- entries[nzchar(entries)]
  pkgs <- sub("^([A-Za-z0-9.]+).*$", "\\1", entries)
  minimum <- ifelse(grepl(">=", entries),
                    sub("^.*>= *([^) ]+).*$", "\\1", entries), "")
  base <- rownames(installed.packages(priority = "base"))
  keep <- !pkgs %in% c("R", base, needed)
  versions <- c(versions, setNames(minimum[keep], pkgs[keep]))
  versions <- versions[!duplicated(names(versions))]
}
needed <- names(versions)
if (length(needed) == 0L) quit(save = "no", status = 0L)

# Dependencies build with R's own flags, not the strict development flags
# the Makefile sets for osmirR.
Sys.unsetenv("R_MAKEVARS_USER")
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, .libPaths()))

# Loading is tried in a fresh R process: once this one has loaded an old
# version of a dependency, a package that needs a newer one would fail to
# load here even after the newer one is installed. A package older than the
# version asked for counts as missing.
missing_pkgs <- function(pkgs) {
  code <- sprintf(paste0(".libPaths(c(%s, .libPaths())); ",
                         "v <- c(%s); ",
                         "for (p in names(v)) if (!requireNamespace(p, quietly = TRUE) || ",
                         "(nzchar(v[[p]]) && utils::packageVersion(p) < v[[p]])) ",
                         "cat(p, \"\\n\")"),
                  deparse(normalizePath(lib)),
                  paste0("\"", pkgs, "\" = \"", versions[pkgs], "\"",
                         collapse = ", "))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 stdout = TRUE, stderr = FALSE)
  intersect(pkgs, trimws(out))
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

# Packages built from source may need newer versions of dependencies that are
# already installed (Debian's are often older than CRAN's); those are added
# until every version requirement in the set is met.
with_outdated <- function(pkgs, db) {
  repeat {
    deps <- tools::package_dependencies(pkgs, db = db, recursive = TRUE)
    closure <- intersect(unique(c(pkgs, unlist(deps))), rownames(db))
    add <- character()
    for (p in closure) {
      fields <- db[p, c("Depends", "Imports", "LinkingTo")]
      req <- unlist(lapply(fields[!is.na(fields)], function(f)
        strsplit(gsub("\\s+", " ", f), ",")[[1L]]))
      m <- regmatches(req, regexec("^ *([A-Za-z0-9.]+) *\\(>= *([^)]+)\\)", req))
      for (r in m[lengths(m) == 3L]) {
        dep <- r[[2L]]
        if (dep == "R" || dep %in% pkgs) next
        have <- tryCatch(utils::packageVersion(dep), error = function(e) NULL)
        if (!is.null(have) && have < package_version(r[[3L]])) add <- c(add, dep)
      }
    }
    add <- setdiff(unique(add), pkgs)
    if (length(add) == 0L) return(pkgs)
    pkgs <- c(pkgs, add)
  }
}

if (length(todo) > 0L) {
  db <- utils::available.packages(repos = getOption("repos"))
  todo_src <- with_outdated(todo, db)
  message("Installing from source: ", paste(todo_src, collapse = " "))
  ncpus <- max(1L, min(8L, parallel::detectCores() %/% 2L))
  install.packages(todo_src, lib = lib, repos = getOption("repos"),
                   Ncpus = ncpus)
  todo <- missing_pkgs(todo)
}

if (length(todo) > 0L) {
  stop("could not install: ", paste(todo, collapse = ", "), call. = FALSE)
}
