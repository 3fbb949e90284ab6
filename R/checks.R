# Argument checks shared by training and prediction. Each stops with a
# message that names the argument, says what it must be and shows what it
# was, so that no mistake reaches the compiled core.

fail <- function(...) {
  stop(..., call. = FALSE)
}

# A short description of a value for error messages: the value itself when
# it is a single number or string, otherwise its kind and length.
describe_value <- function(value) {
  if (is.null(value)) {
    return("NULL")
  }
  if (is.function(value)) {
    return("a function")
  }
  if (isS4(value) || inherits(value, "matrix.csr")) {
    return(sprintf("an object of class \"%s\"", class(value)[[1L]]))
  }
  kind <- kind_of(value)
  if (is.data.frame(value) || is.matrix(value)) {
    return(paste(article(kind), kind))
  }
  if (length(value) == 0L) {
    return(paste("an empty", kind))
  }
  if (length(value) > 1L) {
    return(sprintf("%s %s of length %d", article(kind), kind, length(value)))
  }
  if (is.factor(value)) {
    return(sprintf("a factor with value \"%s\"", as.character(value)))
  }
  if (is.character(value)) {
    return(if (is.na(value)) "NA" else encodeString(value, quote = "\""))
  }
  if (is.logical(value) || is.numeric(value)) {
    return(format(value, digits = 7))
  }
  paste(article(kind), kind)
}

kind_of <- function(value) {
  if (is.data.frame(value)) {
    return("data frame")
  }
  if (is.factor(value)) {
    return("factor")
  }
  base <- switch(typeof(value),
    logical = "logical",
    integer = ,
    double = "numeric",
    character = "character",
    complex = "complex",
    list = "list",
    typeof(value)
  )
  if (is.matrix(value)) {
    return(paste(base, "matrix"))
  }
  if (is.list(value)) {
    return("list")
  }
  paste(base, "vector")
}

article <- function(word) {
  if (grepl("^[aeiou]", word)) "an" else "a"
}

is_single_number <- function(value) {
  is.numeric(value) && !is.factor(value) && length(value) == 1L &&
    is.null(dim(value))
}

check_positive_number <- function(value, name) {
  if (!is_single_number(value) || !is.finite(value) || value <= 0) {
    fail(sprintf("`%s` must be a single positive number, not %s.",
                 name, describe_value(value)))
  }
  invisible(as.double(value))
}

check_finite_number <- function(value, name) {
  if (!is_single_number(value) || !is.finite(value)) {
    fail(sprintf("`%s` must be a single finite number, not %s.",
                 name, describe_value(value)))
  }
  invisible(as.double(value))
}

# A whole number from `lowest` to `highest`; `what` says what it counts.
check_whole_number <- function(value, name, lowest, highest, what) {
  if (!is_single_number(value) || !is.finite(value) ||
      value != round(value) || value < lowest || value > highest) {
    range <- if (is.finite(highest)) {
      sprintf("from %s to %s", format(lowest), format(highest))
    } else {
      sprintf("of at least %s", format(lowest))
    }
    fail(sprintf("`%s` must be a whole number%s %s, not %s.",
                 name, if (nzchar(what)) paste0(" ", what) else "", range,
                 describe_value(value)))
  }
  invisible(value)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value) ||
      !is.null(dim(value))) {
    fail(sprintf("`%s` must be TRUE or FALSE, not %s.",
                 name, describe_value(value)))
  }
  invisible(value)
}

# One of `choices`; an unambiguous abbreviation is accepted, and the whole
# vector of choices (the default in the signature) means its first entry.
check_choice <- function(value, choices, name) {
  if (identical(value, choices)) {
    return(choices[[1L]])
  }
  listed <- paste0("\"", choices, "\"", collapse = ", ")
  if (!is.character(value) || length(value) != 1L || is.na(value) ||
      !nzchar(value)) {
    fail(sprintf("`%s` must be one of %s, not %s.",
                 name, listed, describe_value(value)))
  }
  found <- pmatch(value, choices)
  if (is.na(found)) {
    fail(sprintf("`%s` must be one of %s, not %s.",
                 name, listed, describe_value(value)))
  }
  choices[[found]]
}

# Numeric columns only; names the first offending column.
check_numeric_data <- function(x, name) {
  what <- sprintf("`%s` must be a numeric matrix or a data frame of numeric columns", name)
  if (is.data.frame(x)) {
    numeric_columns <- vapply(x, function(column) {
      is.numeric(column) && !is.factor(column) && is.null(dim(column))
    }, logical(1))
    if (!all(numeric_columns)) {
      bad <- which(!numeric_columns)[[1L]]
      label <- if (!is.null(names(x)) && nzchar(names(x)[[bad]])) {
        sprintf("\"%s\"", names(x)[[bad]])
      } else {
        as.character(bad)
      }
      fail(sprintf("%s; column %s is %s.", what, label,
                   describe_column(x[[bad]])))
    }
  } else if (!is.matrix(x) || !is.numeric(x)) {
    fail(sprintf("%s, not %s.", what, describe_value(x)))
  }
  invisible(x)
}

describe_column <- function(column) {
  kind <- if (is.factor(column)) "factor" else kind_of(column)
  kind <- sub(" vector$", "", kind)
  paste(article(kind), kind)
}

# Converts numeric data to a double matrix with the column names only.
as_double_matrix <- function(x) {
  if (is.data.frame(x)) {
    return(matrix(as.double(unlist(x, use.names = FALSE)), nrow = nrow(x),
                  ncol = ncol(x), dimnames = list(NULL, names(x))))
  }
  columns <- colnames(x)
  storage.mode(x) <- "double"
  attributes(x) <- list(dim = dim(x))
  if (!is.null(columns)) {
    colnames(x) <- columns
  }
  x
}

# The position of the first element that is NA, NaN or infinite, as
# "row r, column c" text, or NULL when every element is finite.
first_non_finite <- function(x) {
  # A finite sum has no NA, NaN or Inf among its terms; only a sum that is
  # not (which an overflow of finite values can also give) needs the search.
  if (is.double(x) && is.finite(sum(x))) {
    return(NULL)
  }
  bad <- which(!is.finite(x), arr.ind = TRUE)
  if (length(bad) == 0L) {
    return(NULL)
  }
  first <- bad[order(bad[, 1L], bad[, 2L])[1L], ]
  value <- x[first[[1L]], first[[2L]]]
  sprintf("row %d, column %d is %s", first[[1L]], first[[2L]],
          format(value))
}

# The warnings of the compiled core in the user's terms. Its finishing
# warns when one run of steps reaches its limit; a model that does not meet
# the optimality conditions is said by the caller, so the warning stays
# unsaid when the check over every training row then completed the
# finishing (the model converged), and is said as the caller would where
# that is not known. Any other text of the core is passed on, marked as
# the core's.
core_warnings <- function(warnings, converged, settings) {
  texts <- character()
  for (text in warnings) {
    steps <- regmatches(text, regexec("^osmir_finish\\(\\): stopped after ([0-9]+) steps",
                                      text))[[1L]]
    if (length(steps) == 2L) {
      if (isTRUE(converged)) {
        next
      }
      text <- sprintf(paste(
        "The finishing stopped after %s steps, its limit, with training rows",
        "that may not meet the optimality conditions to `tolerance` %s at `cost` %s;",
        "the model may not be the SVM solution. A larger `tolerance` or a smaller",
        "`cost` lets it converge."),
        format(as.numeric(steps[[2L]]), big.mark = ",", scientific = FALSE),
        format(settings$tolerance), format(settings$cost))
    } else {
      text <- paste("The compiled core warned:", sub("[.]?$", ".", text))
    }
    texts <- c(texts, text)
  }
  unique(texts)
}

# `a` unless it is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a
