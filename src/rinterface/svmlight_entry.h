// Reading entry: the bytes of a file in the SVMlight / LIBSVM text format
// (`label index:value ...` a line) parsed into the arrays of a compressed
// sparse row matrix and its labels, checked as it goes.
//
// Lines end at LF, CRLF or a lone CR; text from `#` to the end of a line is
// a comment; a line without tokens is skipped (but counted). Tokens are
// separated by spaces and tabs. The first token is the label, a finite
// decimal number; every other token is `index:value` with a whole index
// from 1 to the integer maximum, increasing along the line, and a finite
// decimal value, or a `qid:` token, which is skipped. Decimal numbers are
// an optional sign, digits with an optional fraction, and an optional
// exponent: no hexadecimal, Inf, NaN or NA.
#ifndef OSMIR_RINTERFACE_SVMLIGHT_ENTRY_H
#define OSMIR_RINTERFACE_SVMLIGHT_ENTRY_H

#include <Rinternals.h>

extern "C" {
// bytes: a raw vector, the whole text. On success a list of p (rows + 1
// offsets from 0), j (0-based columns), x (the values), y (the labels) and
// ncol (the largest index, 0 without values). On the first fault a list of
// line (its line number from 1; 0 for a fault of the whole text) and
// message (what the line holds, in words, to follow "Line N of the file").
SEXP osmirR_osmirReadSvmlight(SEXP bytes);
}

#endif
