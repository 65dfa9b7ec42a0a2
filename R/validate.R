# Argument checks for the exported functions. The native entry points refuse
# only what they cannot compute on (types, sizes, and a few values such as a
# coefficient outside [0, 1]), in the words of their own arguments. So every
# argument is vetted here, before any .Call, and refused with one message
# that names it as the user gave it and says what was expected.

fail <- function(...) stop(paste0(...), call. = FALSE)

# A short description of an unacceptable value, for the end of a message,
# in the words R users know it by: a factor, a matrix or array with its
# extents, an object of its class, otherwise its type and length, and a
# single plain number, string or logical as itself.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return(sprintf("a data frame with %d columns", ncol(x)))
  # A factor stores integer codes: "an integer vector" or "1" would name its
  # codes, not what was given.
  if (is.factor(x)) {
    return(with_article(sprintf("%sfactor of length %d", if (is.ordered(x)) "ordered " else "",
                                length(x))))
  }
  # The layout is read from the attribute, which a class's dim() method may
  # not report.
  dims <- attr(x, "dim")
  # A POSIXlt is a list of its 9 or more fields: its length is its times'.
  if (inherits(x, "POSIXlt")) {
    return(sprintf("a date-time of class \"POSIXlt\" of length %d", length(x)))
  }
  what <- if (is.object(x)) sprintf(" of class \"%s\"", class(x)[1L]) else ""
  if (length(dims) && (is.atomic(x) || is.list(x))) {
    type <- typeof(x)
    shape <- switch(as.character(min(length(dims), 3L)),
                    "1" = sprintf("1-dimensional %s array of length %d", type, dims[1L]),
                    "2" = sprintf("%d x %d %s matrix", dims[1L], dims[2L], type),
                    sprintf("%d-dimensional %s %s array", length(dims),
                            paste(dims, collapse = " x "), type))
    return(paste0(with_article(shape), what))
  }
  # A classed value is described by its class as well: its numbers alone
  # ("3") read as if a plain number had been refused.
  if (is.object(x)) {
    if (is.atomic(x) || is.list(x)) {
      return(sprintf("an object%s of length %d", what, length(unclass(x))))
    }
    return(paste0("an object", what))
  }
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (!is.atomic(x)) return(sprintf("an object of class \"%s\"", class(x)[1L]))
  if (length(x) == 0L) return(sprintf("an empty %s vector", typeof(x)))
  # A raw byte prints as two hex digits that read as a number.
  if (length(x) > 1L || is.raw(x)) {
    return(with_article(sprintf("%s vector of length %d", typeof(x), length(x))))
  }
  if (is.character(x)) return(if (is.na(x)) "NA" else paste0("\"", x, "\""))
  format(as.vector(x), digits = 15L)
}

# `words` after "a" or "an", as they are spoken: "an integer vector", "an 8 x
# 2 matrix", "an 11 x 3 matrix" and "an 18000 x 2 matrix" (eleven, eighteen
# thousand), but "a 110 x 2 matrix".
with_article <- function(words) {
  vowel <- if (grepl("^[0-9]", words)) {
    digits <- sub("^([0-9]+).*$", "\\1", words)
    # The group of up to three digits read before "thousand", "million", ...
    group <- substr(digits, 1L, (nchar(digits) - 1L) %% 3L + 1L)
    startsWith(digits, "8") || group %in% c("11", "18")
  } else {
    grepl("^[aeiou]", words, ignore.case = TRUE)
  }
  paste(if (vowel) "an" else "a", words)
}

# Called as check_given(missing(a), missing(b), ...) from an exported
# function: names the first required argument that was left out.
check_given <- function(...) {
  absent <- c(...)
  if (any(absent)) {
    args <- as.character(substitute(list(...)))[-1L]
    arg <- sub("^missing\\((.*)\\)$", "\\1", args[absent][1L])
    fail("`", arg, "` is missing, with no default")
  }
}

is_number <- function(x) (is.double(x) || is.integer(x)) && !is.object(x)

# A single whole number in [lower, .Machine$integer.max], returned as an int:
# the samplers count rows in 32-bit ints.
check_whole <- function(x, arg, lower, what) {
  ok <- is_number(x) && length(x) == 1L && !is.na(x) && x >= lower &&
    x <= .Machine$integer.max && x == floor(x)
  if (!ok) fail("`", arg, "` must be a single ", what, " whole number, not ", describe(x))
  as.integer(x)
}

check_count <- function(n, arg = "n") check_whole(n, arg, 0, "non-negative")

check_block <- function(block, arg = "block") check_whole(block, arg, 1, "positive")

# Names as a message lists them: "a", "b" or "c".
quoted_or <- function(x) {
  x <- paste0("\"", x, "\"")
  if (length(x) < 2L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "or", x[length(x)])
}

# The family as its native code, from a (partial) name or a code.
check_family <- function(family, arg = "family") {
  expected <- paste0("`", arg, "` must be one of ",
                     paste0("\"", family_table$name, "\"", collapse = ", "),
                     " or a code 1 to ", nrow(family_table), ", not ")
  if (is.character(family) && length(family) == 1L && !is.na(family)) {
    name <- tryCatch(match.arg(family, family_table$name), error = function(e) NULL)
    if (is.null(name)) fail(expected, describe(family))
    return(family_table$code[family_table$name == name])
  }
  if (is_number(family) && length(family) == 1L && !is.na(family) &&
      family %in% family_table$code) {
    return(as.integer(family))
  }
  fail(expected, describe(family))
}

in_range <- function(theta, code) {
  fam <- family_table[code, ]
  above <- if (fam$lower_closed) theta >= fam$lower else theta > fam$lower
  below <- if (fam$upper_closed) theta <= fam$upper else theta < fam$upper
  above & below
}

# theta: finite numbers inside the family's range; returned as a plain double
# vector that keeps its names (they name the sample's columns).
check_theta <- function(theta, code, arg = "theta", allow_empty = FALSE) {
  if (!is_number(theta) || !is.null(dim(theta)) && length(dim(theta)) > 1L) {
    fail("`", arg, "` must be a numeric vector, not ", describe(theta))
  }
  if (!allow_empty && length(theta) == 0L) {
    fail("`", arg, "` must have at least one element (one per coordinate), not ",
         describe(theta))
  }
  bad <- which(!is.finite(theta))
  if (length(bad)) {
    fail("`", arg, "` must be finite, not ", describe(theta[[bad[1L]]]),
         " (element ", bad[1L], ")")
  }
  bad <- which(!in_range(theta, code))
  if (length(bad)) {
    fam <- family_table[code, ]
    fail("`", arg, "` must lie in ", fam$range, " for the ", fam$name,
         " family, not ", describe(theta[[bad[1L]]]), " (element ", bad[1L], ")")
  }
  # Near 0 the families open there are close to independence, but their
  # arithmetic fails before they get there (each trait says how).
  floor <- family_table$floor[code]
  if (!is.na(floor)) {
    bad <- which(theta < floor)
    if (length(bad)) {
      fail("`", arg, "` must be at least ", format(floor), " for the ", family_table$name[code],
           " family, not ", describe(theta[[bad[1L]]]), " (element ", bad[1L], "): below that ",
           "its generator loses its accuracy; for independence use the \"linear\" family ",
           "with theta = 0")
    }
  }
  structure(as.double(theta), names = names(theta))
}

# Supplied uniforms: numbers strictly inside (0, 1), no NA.
check_open_unit <- function(x, arg) {
  # min() and max() scan without allocating; positions only on failure.
  if (length(x) && (anyNA(x) || min(x) <= 0 || max(x) >= 1)) {
    bad <- which(is.na(x) | x <= 0 | x >= 1)
    fail("`", arg, "` must lie strictly between 0 and 1, not ", describe(x[[bad[1L]]]),
         " (element ", bad[1L], ")")
  }
}

check_factor <- function(u, len, arg = "u", what = "n") {
  if (!is_number(u) || !is.null(dim(u)) || length(u) != len) {
    fail("`", arg, "` must be a numeric vector of length ", len, " (", what, "), not ",
         describe(u))
  }
  check_open_unit(u, arg)
  as.double(u)
}

check_coordinates <- function(w, rows, cols, arg = "w", what = "n") {
  if (!is.matrix(w) || !is_number(w) || nrow(w) != rows || ncol(w) != cols) {
    fail("`", arg, "` must be ", with_article(paste(rows, "x", cols, "numeric matrix")), " (",
         what, " rows, one column per element of `theta`), not ", describe(w))
  }
  check_open_unit(w, arg)
  if (!is.double(w)) storage.mode(w) <- "double"
  w
}

check_uniforms <- function(u, w) {
  if (is.null(u) != is.null(w)) {
    given <- if (is.null(u)) "w" else "u"
    other <- if (is.null(u)) "u" else "w"
    fail("`u` and `w` must be given together: `", given, "` was given without `", other, "`")
  }
  !is.null(u)
}

warn <- function(...) warning(paste0(...), call. = FALSE)

# Up to `max` values, quoted and separated by commas, and how many more.
quoted <- function(x, max = 5L) {
  shown <- paste0("\"", x[seq_len(min(length(x), max))], "\"", collapse = ", ")
  if (length(x) > max) shown <- paste0(shown, " and ", length(x) - max, " more")
  shown
}

# An n x d matrix of observations as a plain double matrix: a numeric matrix,
# a data frame of numeric columns, or any other object (a time series, a
# table) that as.matrix() turns into a numeric matrix, with at least
# `min_cols` columns. `expected` is what a refusal says `arg` must be.
check_observations <- function(x, arg = "x", min_cols = 2L,
                               expected = "a numeric matrix or data frame") {
  if (is.data.frame(x)) {
    # as.matrix() of no columns is a logical matrix, which would be refused
    # as if logical data had been given.
    if (!ncol(x)) {
      if (min_cols > 0L) {
        fail("`", arg, "` must have at least ", min_cols, if (min_cols == 1L) " column" else " columns",
             ", not a data frame with no columns (", nrow(x), " rows)")
      }
      return(matrix(numeric(), nrow(x), 0L))
    }
    wide <- vapply(x, inherits, logical(1), "integer64")
    for (j in which(wide)) {
      x[[j]] <- integer64_double(x[[j]], paste0(arg, "$", names(x)[j]))
    }
    numeric_cols <- vapply(x, is_number, logical(1))
    if (!all(numeric_cols)) {
      bad <- which(!numeric_cols)
      j <- bad[1L]
      msg <- paste0("`", arg, "` must have numeric columns only, but column ", j, " (",
                    names(x)[j], ") is of class \"", class(x[[j]])[1L], "\"")
      # A date column (the time index, which belongs in `by` of
      # block_maxima()) or a station code is not an observation: say how to
      # leave it out.
      fail(msg, drop_hint(arg, bad))
    }
    check_index_columns(x, arg)
    x <- as.matrix(x)
  } else if (inherits(x, "integer64")) {
    x <- integer64_double(x, arg)
  } else if (is.object(x)) {
    x <- matrix_core(x, arg, expected)
  }
  if (!is.matrix(x) || !is_number(x)) {
    fail("`", arg, "` must be ", expected, ", not ", describe(x))
  }
  if (ncol(x) < min_cols) {
    fail("`", arg, "` must have at least ", min_cols, if (min_cols == 1L) " column" else " columns",
         ", not ", ncol(x))
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# integer64 (package bit64) keeps 64-bit integers in the bits of doubles,
# which read as doubles are other numbers (5 as 2.5e-323, negatives as NaN).
# Its values are read from those bits here, so that no bit64 is needed: the
# high 32 bits as a signed and the low as an unsigned integer, each exact in
# a double, and their sum rounded once. NA is the smallest 64-bit integer.
# Beyond 2^53 a double no longer holds every integer: the values are
# rounded to the nearest, with a warning that names `arg`.
integer64_double <- function(x, arg) {
  dims <- attr(x, "dim")
  dn <- attr(x, "dimnames")
  nms <- names(x)
  bits <- as.vector(unclass(x))
  if (!is.double(bits)) {
    fail("`", arg, "` must be a numeric matrix or data frame, not an object of class ",
         "\"integer64\" whose values are not stored as doubles (", typeof(bits), ")")
  }
  # The bytes, the words, their halves and their sums: some 80 bytes a value.
  check_memory(80 * as.double(length(bits)),
               c("reading the ", length(bits), " integer64 values of `", arg, "`"),
               "convert them with as.double() (bit64) first")
  words <- readBin(writeBin(bits, raw(), size = 8L, endian = "little"), "integer",
                   n = 2L * length(bits), size = 4L, endian = "little")
  low <- words[c(TRUE, FALSE)]
  high <- words[c(FALSE, TRUE)]
  # readBin() reads the word 0x80000000 as NA_integer_.
  low <- ifelse(is.na(low), 2^31, ifelse(low < 0L, low + 2^32, low))
  missing <- is.na(high) & low == 0
  high <- ifelse(is.na(high), -2^31, high)
  value <- high * 2^32 + low
  value[missing] <- NA_real_
  # Beyond 2^53 in size the sum is rounded; its difference from the high
  # part is then exact, and differs from the low part where it was.
  lost <- which(value - high * 2^32 != low)
  if (length(lost)) {
    warn("`", arg, "` is integer64 with ", length(lost), " value", if (length(lost) > 1L) "s",
         " beyond 2^53 that doubles cannot hold (the first at element ", lost[1L], "); ",
         if (length(lost) > 1L) "they are" else "it is", " rounded to the nearest double (",
         format(value[lost[1L]], digits = 16L), ")")
  }
  attr(value, "dim") <- dims
  if (!is.null(dn)) attr(value, "dimnames") <- dn
  if (is.null(dims) && !is.null(nms)) names(value) <- nms
  value
}

# A year or index column in a data frame is the records' time, not a
# station: taken as one, it enters every estimate and fit as a variable.
# Strictly increasing whole numbers are refused, with how to drop the
# column or keep it as the row names. Over 10 rows or more, observations fall
# in that order by chance with probability at most 1 / 10!; over 3 to 9 rows
# only an even step (1990, 1991, ... or 1, 2, ...) is taken for an index, so
# that a short record of whole-number maxima that happen to rise is kept.
check_index_columns <- function(x, arg) {
  n <- nrow(x)
  if (n < 3L) return(invisible())
  index <- vapply(x, function(v) {
    is.numeric(v) && isTRUE(v[2L] > v[1L]) && all(is.finite(v)) && all(v == trunc(v)) &&
      all(v[-1L] > v[-n]) && (n >= 10L || all(diff(v) == v[2L] - v[1L]))
  }, logical(1))
  if (!any(index)) return(invisible())
  j <- which(index)
  first <- x[[j[1L]]]
  shown <- paste0(format(first[1:2], scientific = FALSE), collapse = ", ")
  fail("`", arg, "` must hold observations only, but ",
       if (length(j) == 1L) paste0("column ", j, " (", names(x)[j], ") is")
       else paste0("columns ", paste0(j, " (", names(x)[j], ")", collapse = ", "), " are"),
       " strictly increasing whole numbers (", shown, ", ..., ",
       format(first[length(first)], scientific = FALSE), "), as a year or index column is; ",
       if (length(j) == 1L) {
         paste0("drop it with ", arg, "[-", j, "], or make it the row names with rownames(",
                arg, ") <- ", arg, "[[", j, "]]; ", arg, " <- ", arg, "[-", j, "]")
       } else {
         paste0("drop them with ", arg, "[-c(", paste(j, collapse = ", "), ")]")
       })
}

# How to leave out the non-numeric columns `bad` of a data frame `arg`.
drop_hint <- function(arg, bad) {
  keep <- paste0(arg, "[sapply(", arg, ", is.numeric)]")
  if (length(bad) == 1L) {
    paste0("; drop it with ", arg, "[-", bad, "] or keep the numeric columns with ", keep)
  } else {
    paste0("; columns ", paste(bad, collapse = ", "), " are not numeric: drop them with ",
           arg, "[-c(", paste(bad, collapse = ", "), ")] or keep the numeric columns with ",
           keep)
  }
}

# The numeric matrix inside a classed object (ts, mts, zoo, xts, ...),
# reached through the as.matrix() generic alone so that no such package is
# needed, with every attribute but the layout and its names dropped: the
# native code and the pair labels want a plain matrix, and a "tsp" or
# "index" left on a subset would no longer describe it.
matrix_core <- function(x, arg, expected = "a numeric matrix or data frame") {
  # Dates, times, durations and factors store numbers that are no
  # quantities; their is.numeric() methods say so.
  if (is.atomic(x) && !is.numeric(x)) {
    fail("`", arg, "` must be ", expected, ", not ", describe(x))
  }
  m <- tryCatch(as.matrix(x), error = function(e) e)
  if (inherits(m, "error")) {
    fail("`", arg, "` must be ", expected, ", not ", describe(x),
         ", which as.matrix() fails on: ", conditionMessage(m))
  }
  dims <- attr(m, "dim")
  if (length(dims) != 2L || !(is.double(m) || is.integer(m))) {
    fail("`", arg, "` must be ", expected, ", not ", describe(x),
         ", which as.matrix() turns into ", describe(m))
  }
  dn <- attr(m, "dimnames")
  attributes(m) <- NULL
  attr(m, "dim") <- dims
  if (!is.null(dn)) attr(m, "dimnames") <- dn
  m
}

# The d names that label x's columns and pairs: its column names, V<j> for
# column j where it has none, and duplicates made unique (with a warning),
# so that no pair is labelled "a-a" and no label stands for two pairs.
column_names <- function(x, arg = "x") {
  nms <- default_names(colnames(x), NCOL(x))
  nms <- check_name_encoding(nms, arg)
  twice <- duplicated(nms)
  if (any(twice)) {
    made <- make.unique(nms, sep = ".")
    warn("`", arg, "` has duplicated column names ", quoted(unique(nms[twice])),
         "; they are made unique as ", quoted(made[twice]))
    nms <- made
  }
  nms
}

# Names marked as "bytes" cannot be translated, so results labelled with
# them can be neither printed nor saved. Bytes that are valid UTF-8 are
# marked as UTF-8 (with a warning that says so); other bytes are refused,
# since their encoding cannot be told.
check_name_encoding <- function(nms, arg) {
  raw_names <- which(Encoding(nms) == "bytes")
  if (!length(raw_names)) return(nms)
  valid <- validUTF8(nms[raw_names])
  if (!all(valid)) {
    bad <- raw_names[!valid]
    fail("`", arg, "` must have column names in a known encoding, but the name",
         if (length(bad) > 1L) "s", " of column", if (length(bad) > 1L) "s", " ",
         paste(bad, collapse = ", "), " (", paste0("\"", vapply(nms[bad], escaped_bytes, ""), "\"",
                                                 collapse = ", "),
         ") ", if (length(bad) > 1L) "are" else "is", " in \"bytes\" encoding and not valid UTF-8; ",
         "convert them, e.g. colnames(", arg, ") <- iconv(colnames(", arg, "), from = \"latin1\", ",
         "to = \"UTF-8\")")
  }
  Encoding(nms[raw_names]) <- "UTF-8"
  warn("`", arg, "` has column names in \"bytes\" encoding (column",
       if (length(raw_names) > 1L) "s", " ", paste(raw_names, collapse = ", "),
       "); they are valid UTF-8 and read as such")
  nms
}

# A string's bytes as text: ASCII as it is, others as \xhh.
escaped_bytes <- function(s) {
  b <- as.integer(charToRaw(s))
  ascii <- b < 128L
  out <- sprintf("\\x%02x", b)
  out[ascii] <- vapply(b[ascii], function(v) rawToChar(as.raw(v)), "")
  paste(out, collapse = "")
}

# What to do about a request that does not fit in memory: `instead`, or,
# where the column names take most of the `need` bytes (each is repeated in
# the d - 1 labels of its pairs), shorten them.
names_advice <- function(nms, need, instead = "use fewer columns") {
  chars <- nchar(nms, type = "bytes")
  if (2 * (length(nms) - 1) * sum(chars) <= need / 2) return(instead)
  paste0("the column names are too long (the longest has ", max(chars), " characters, and ",
         "each is repeated in the ", length(nms) - 1, " labels of its pairs): shorten them, ",
         "e.g. with abbreviate(), or ", instead)
}

# A block size for the block-maximum functions: a positive whole number, or
# Inf for the extreme-value limit itself.
check_block_or_limit <- function(block, arg = "block") {
  if (is_number(block) && length(block) == 1L && !is.na(block) && block == Inf) return(Inf)
  check_block(block, arg)
}

# Points of the unit cube at which to evaluate a distribution function: a
# numeric vector of length d (one point) or an n x d numeric matrix or data
# frame, as a double matrix. NA is allowed (its row gives NA); any other
# value outside [0, 1] is refused with its row and column.
check_points <- function(q, d, arg = "q") {
  if (is_number(q) && is.null(dim(q))) {
    if (length(q) != d) {
      fail("`", arg, "` must be a numeric vector of length ", d, " (one point, one value per ",
           "element of `theta`) or a matrix with ", d, " columns, not ", describe(q))
    }
    q <- matrix(as.double(q), nrow = 1L)
  } else {
    q <- check_observations(q, arg, min_cols = 0L,
                            expected = paste("a numeric vector (one point) or a numeric matrix",
                                             "or data frame (one point per row)"))
    if (ncol(q) != d) {
      fail("`", arg, "` must have ", d, " columns (one per element of `theta`), not ", ncol(q))
    }
  }
  vals <- if (anyNA(q)) q[!is.na(q)] else q
  if (length(vals)) {
    if (min(vals) < 0 || max(vals) > 1) {
      k <- which(!is.na(q) & (q < 0 | q > 1))[1L]
      cell <- cell_of(k, nrow(q))
      fail("`", arg, "` must lie in [0, 1], not ", describe(q[[k]]), " (row ", cell[1L],
           ", column ", cell[2L], ")")
    }
  }
  q
}

# `parm` of a confint() method: names among `labels`, or indices into them,
# as indices. `kind` is "pair" (labels "a-b") or "coordinate" (names).
check_parm <- function(parm, labels, kind) {
  if (is.character(parm) && !anyNA(parm)) {
    unknown <- setdiff(parm, labels)
    if (length(unknown)) {
      fail("`parm` must name ", kind, "s such as \"", labels[1L], "\", not \"", unknown[1L], "\"")
    }
    return(match(parm, labels))
  }
  if (is_number(parm) && !anyNA(parm) && all(parm == floor(parm)) &&
      all(parm >= 1 & parm <= length(labels))) {
    return(as.integer(parm))
  }
  fail("`parm` must be ", kind, if (kind == "pair") " labels" else " names", " or indices 1 to ",
       length(labels), ", not ", describe(parm))
}


check_choice <- function(x, choices, arg) {
  expected <- paste0("`", arg, "` must be one of ", paste0("\"", choices, "\"", collapse = ", "),
                     ", not ")
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x)) fail(expected, describe(x))
  hit <- pmatch(x, choices)
  if (is.na(hit)) fail(expected, describe(x))
  choices[hit]
}

check_threads <- function() {
  threads <- getOption("Trellisk.threads", 1L)
  ok <- is_number(threads) && length(threads) == 1L && !is.na(threads) && threads >= 1 &&
    threads <= .Machine$integer.max && threads == floor(threads)
  if (!ok) {
    fail("option `Trellisk.threads` must be a single positive whole number, not ",
         describe(threads))
  }
}

check_level <- function(level) {
  if (!is_number(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    fail("`level` must be a single number strictly between 0 and 1, not ", describe(level))
  }
  level
}

# Row and column of the k-th value of a matrix with `rows` rows, for
# messages that point at one value.
cell_of <- function(k, rows) c((k - 1L) %% rows + 1L, (k - 1L) %/% rows + 1L)

# No infinite value in x: min() and max() scan without the n x d mask of is.infinite(); with no
# value observed they are Inf and -Inf, which pass.
check_finite_cells <- function(x) {
  if (length(x) && suppressWarnings(max(x, na.rm = TRUE) == Inf || min(x, na.rm = TRUE) == -Inf)) {
    k <- which(is.infinite(x))[1L]
    cell <- cell_of(k, nrow(x))
    fail("`x` must not contain infinite values, but row ", cell[1L], ", column ",
         cell[2L], " (", suppressWarnings(column_names(x))[cell[2L]], ") is ", describe(x[[k]]),
         "; missing values are NA")
  }
}

# The names of d columns or coordinates: those given, V<j> where a name is
# missing or blank.
default_names <- function(nms, d) {
  if (is.null(nms)) nms <- rep.int("", d)
  blank <- is.na(nms) | !nzchar(nms)
  nms[blank] <- paste0("V", seq_len(d))[blank]
  nms
}
