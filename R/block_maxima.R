#' Block maxima of regularly spaced records
#'
#' Takes the maximum of every column of `x` over each block of rows, the
#' blocks being given by one label per row: years, months, seasons. This turns
#' daily (or hourly) records of a network of stations into the block maxima
#' that [tail_dependence()] and [fit_trellisk()] take.
#'
#' @details
#' `NA` and `NaN` in `x` are missing values. A station's maximum over a block
#' is taken over its observed values in that block, but only when enough of
#' them are there: it is `NA` when fewer than `min_coverage` of the block's
#' rows are observed for that station. With the default 0.9, a year of 365
#' daily rows needs at least 329 observed days (328.5 rounded up), and a block
#' whose observed share is exactly `min_coverage` is kept. Without `unit` the
#' share is counted against the rows of the block present in `x`, so `x`
#' should have a row for every time step, with `NA` where nothing was
#' recorded, rather than leave the unrecorded steps out. A maximum over a largely unobserved block
#' would be biased low, since it can miss the block's largest value.
#'
#' A block the record covers only in part is no block of the same kind: a
#' record that starts on 27 December has a "year" 1989 of 5 days, whose
#' maximum is that of 5 days and so biased low. Such blocks are dropped, with
#' a warning that names them, when the rows they have are fewer than
#' `min_coverage` of the rows a full block holds:
#' * with `unit`, `by` gives the date or time of each row and the blocks are
#'   calendar years, quarters, months, ISO weeks (from Monday) or days. A full
#'   block holds its calendar span (365 or 366 days, 28 to 31, ...) over the
#'   record's time step (the median spacing of its distinct times), and every
#'   station's share is counted against it, so rows left out of `x` count as
#'   missing;
#' * otherwise, where the blocks come one after the other as runs of rows (a
#'   record in time order) and there are at least three, the first and the
#'   last block, the record's edges, are held against the median number of
#'   rows of the others. Blocks that are interleaved, or that are not at an
#'   edge, count as full with the rows they have. Months differ in length, so
#'   give monthly blocks with `unit = "month"` to judge them by the calendar.
#'
#' Dates or times given as `by` without `unit` make a block of each distinct
#' date; where that is every row, a warning says so.
#'
#' The result keeps its `NA`s: [tail_dependence()] and [fit_trellisk()]
#' accept missing values pairwise, each pair of stations using the blocks that
#' both have.
#'
#' Blocks come in the order of `levels(factor(by))`: the order of the levels
#' of a factor, else sorted labels. Labels such as `format(dates, "%Y")` or
#' `format(dates, "%Y-%m")` sort in time, as do those that `unit` makes
#' ("2001", "2001-Q1", "2001-01", "2001-W01", "2001-01-01"); month names from
#' [months()] sort alphabetically, so give them as
#' `factor(months(dates), month.name)` for the calendar order.
#'
#' @param x The records: a numeric matrix, a data frame of numeric columns, or
#'   a time series or other object that [as.matrix()] turns into a numeric
#'   matrix; one row per time step, one column per station. Infinite values
#'   are refused, and so is a data frame column of strictly increasing whole
#'   numbers (a year or index column, which belongs in `by` or the row
#'   names). 64-bit integers of class `"integer64"` are taken as doubles, with
#'   a warning where they exceed 2^53.
#' @param by The block of each row of `x`: a factor, character, numeric or
#'   other vector of labels with one label per row and no `NA`, such as
#'   `format(dates, "%Y")` for the years of a vector of dates; or, with
#'   `unit`, the dates or times of the rows themselves (`Date`, `POSIXct` or
#'   `POSIXlt`).
#' @param min_coverage The smallest share of a block's rows, a single number
#'   in \eqn{(0, 1]}, that must be observed for a station's maximum over the
#'   block to be computed; below it the maximum is `NA`. With 1 every row of
#'   the block must be observed. A block that has fewer rows than this share
#'   of a full block is dropped.
#' @param unit `NULL` (the default: `by` gives the labels), or the calendar
#'   unit of the blocks when `by` gives the dates or times of the rows:
#'   `"year"`, `"quarter"`, `"month"`, `"week"` or `"day"`.
#'
#' @return A numeric matrix with one row per block, in the order of
#'   `levels(factor(by))` and named after them (blocks too short are
#'   dropped), and one column per column of `x`, named after it (`V1`, `V2`,
#'   ... where `x` has no names; duplicated names are made unique with a
#'   warning). Entries are the block maxima, `NA` where a block is not
#'   covered well enough. With `unit`, the attribute `"block"` records it
#'   (`"year"`, ...), so that [fit_margins()] and [return_level()] can say
#'   what a return period of one block is.
#'
#' @seealso [tail_dependence()], [fit_trellisk()], [pobs()].
#' @export
#' @examples
#' set.seed(1)
#' dates <- seq(as.Date("2001-01-01"), as.Date("2010-12-31"), by = "day")
#' shock <- rexp(length(dates))  # common to the three stations
#' x <- cbind(north = rexp(length(dates)), south = rexp(length(dates)),
#'            east = rexp(length(dates))) + shock
#' x[sample(length(x), 500)] <- NA     # scattered gaps
#' x[dates >= as.Date("2004-03-01") & dates < as.Date("2004-06-01"), "east"] <- NA
#'
#' yearly <- block_maxima(x, format(dates, "%Y"))
#' yearly  # east has no maximum for 2004: three months are missing
#'
#' # Monthly maxima in calendar order, and a looser coverage rule
#' monthly <- block_maxima(x, format(dates, "%Y-%m"), min_coverage = 0.75)
#' dim(monthly)
#' head(monthly)
#'
#' # A data frame with its dates in a column: the dates give the blocks
#' records <- data.frame(date = dates, x)
#' identical(block_maxima(records[-1], format(records$date, "%Y")), yearly)
#'
#' # The dates themselves, with the calendar judging each block: a record
#' # from 27 December has a first "year" of 5 days, which is dropped
#' late <- dates >= as.Date("2001-12-27")
#' rownames(block_maxima(x[late, ], dates[late], unit = "year"))
block_maxima <- function(x, by, min_coverage = 0.9, unit = NULL) {
  check_given(missing(x), missing(by))
  x <- check_observations(x, min_cols = 1L)
  n <- nrow(x)
  by <- check_block_labels(by, n)
  if (!is_number(min_coverage) || length(min_coverage) != 1L || is.na(min_coverage) ||
      min_coverage <= 0 || min_coverage > 1) {
    fail("`min_coverage` must be a single number in (0, 1], not ", describe(min_coverage))
  }
  dated <- inherits(by, c("Date", "POSIXct"))
  if (!is.null(unit)) {
    unit <- check_choice(unit, calendar_units, "unit")
    if (!dated) {
      fail("`unit` takes `by` as the dates or times of the rows (a Date or POSIXct vector), ",
           "not ", describe(by))
    }
  }
  check_finite_cells(x)
  d <- ncol(x)
  blocks <- factor(if (is.null(unit)) by else calendar_labels(by, unit))
  labels <- levels(blocks)
  g <- as.integer(blocks)
  nb <- length(labels)
  check_memory(block_maxima_need(n, d, nb),
               c("block_maxima() of ", format(n, big.mark = ","), " rows and ", d, " columns"),
               "take the maxima of fewer columns at a time")
  nms <- column_names(x)
  if (dated && is.null(unit) && n > 1L && nb == n) {
    warn("`by` makes every row a block of its own: each of its ", n, " dates is distinct; ",
         "for yearly maxima give format(dates, \"%Y\") or unit = \"year\" (\"month\": ",
         "format(dates, \"%Y-%m\"))")
  }
  maxima <- matrix(NA_real_, nb, d)
  keep <- seq_len(nb)
  if (n > 0L) {
    size <- tabulate(g, nb)
    full <- full_block_rows(by, g, size, unit)
    maxima <- covered_maxima(x, g, size, full, maxima, min_coverage)
    short <- which(size / full < min_coverage)
    if (length(short)) {
      keep <- keep[-short]
      warn_short_blocks(labels[short], size[short], full[short], min_coverage, unit)
    }
  }
  dimnames(maxima) <- list(labels, nms)
  if (length(keep) < nb) maxima <- maxima[keep, , drop = FALSE]
  if (!is.null(unit)) attr(maxima, "block") <- unit
  maxima
}

# `by` as one label per row, with no NA: a POSIXlt becomes its POSIXct.
check_block_labels <- function(by, n) {
  if (inherits(by, "integer64")) by <- integer64_double(by, "by")
  # A POSIXlt is a list of its fields; its times are those of a POSIXct.
  if (inherits(by, "POSIXlt")) by <- as.POSIXct(by)
  if (is.null(by) || !is.atomic(by) || length(dim(by)) > 1L || is.raw(by)) {
    fail("`by` must be a vector of block labels, one per row of `x` (a factor, character ",
         "or numeric vector), not ", describe(by))
  }
  if (length(by) != n) {
    fail("`by` must have one label per row of `x`: ", n, " labels, not ", length(by))
  }
  if (anyNA(by)) {
    missing_labels <- sum(is.na(by))
    fail("`by` must not contain NA labels, but ", missing_labels, " of its ", n, " labels ",
         if (missing_labels == 1L) "is" else "are", " NA; drop those rows first, e.g. ",
         "keep <- !is.na(by); block_maxima(x[keep, ], by[keep])")
  }
  by
}

# Each block's maximum per column, NA where the column's observed share of
# the block is below min_coverage.
covered_maxima <- function(x, g, size, full, maxima, min_coverage) {
  nb <- length(size)
  d <- ncol(x)
  longest <- max(size)
  # Rows taken in turns cost some 12 us of interpreter a turn, as many
  # turns as the longest block has rows, and 14 ns a value; sorting each
  # column within its blocks (a radix sort, linear in the rows) costs some
  # 30 ns a value. Turns win for many short blocks and wide records, the
  # sort for long blocks: one block of 1e6 rows took 8 s in turns.
  # The observed counts column by column, so that no n x d mask is made.
  observed <- matrix(size, nb, d)
  turns <- longest * 750 <= as.double(nrow(x)) * d
  if (turns) maxima <- turn_maxima(x, g, size, maxima)
  ends <- cumsum(size)
  for (j in seq_len(d)) {
    column <- x[, j]
    observed[, j] <- size - tabulate(g[which(is.na(column))], nb)
    if (!turns) maxima[, j] <- column[order(g, column, na.last = FALSE, method = "radix")[ends]]
  }
  rm(column)
  # The share as a quotient, so that a block whose share is exactly
  # min_coverage is kept: 0.56 * 25 rounds to just above 14, while 14 / 25
  # rounds to 0.56 itself. It is counted against the rows a full block
  # holds, where the block has fewer.
  maxima[observed / pmax(size, full) < min_coverage] <- NA_real_
  maxima
}

# Bytes by which block_maxima() grows the process once the labels are
# made, as measured (bench/bench-block-maxima.R, peak resident memory over
# shapes from one block of 1e6 rows to 5000 blocks of 2 rows over 1000
# columns): what is alive at once is O(n) over the rows (a column, its
# missing rows, its order, the turns' three orders) and some 36 bytes a
# cell over the blocks (the maxima and their copies in a turn, the counts,
# the shares); but R collects each column's garbage only once its heap has
# grown by a share of what is live, x included, so the peak reaches about
# 1.45 times the size of x on top. The budget is 1.0 to 1.5 times the
# measured peak.
block_maxima_need <- function(n, d, nb) {
  1.7 * 8 * as.double(n) * d + 1.6 * 36 * as.double(nb) * d + 48 * as.double(n)
}

# Rows taken in turns: turn r holds the r-th row of every block that has
# one, so each turn updates all its blocks and stations in one vectorised
# step and the number of turns is the longest block's length, not the
# number of cells.
turn_maxima <- function(x, g, size, maxima) {
  n <- length(g)
  o <- order(g, method = "radix")
  turn <- integer(n)
  turn[o] <- sequence(size)
  by_turn <- order(turn, method = "radix")
  ends <- cumsum(tabulate(turn, max(size)))
  start <- 1L
  for (end in ends) {
    rows <- by_turn[start:end]
    at <- g[rows]
    maxima[at, ] <- pmax(maxima[at, , drop = FALSE], x[rows, , drop = FALSE], na.rm = TRUE)
    start <- end + 1L
  }
  maxima
}

calendar_units <- c("year", "quarter", "month", "week", "day")

# Calendar labels that sort in time: 2001, 2001-Q1, 2001-01, the ISO week
# 2001-W01 (weeks start on Monday), 2001-01-01.
calendar_labels <- function(times, unit) {
  if (unit == "quarter") {
    lt <- as.POSIXlt(times)
    return(sprintf("%d-Q%d", lt$year + 1900L, lt$mon %/% 3L + 1L))
  }
  format(times, switch(unit, year = "%Y", month = "%Y-%m", week = "%G-W%V", day = "%Y-%m-%d"))
}

# The rows a full block would hold. With `unit`, the calendar span of the
# block (a year of 365 or 366 days, a month of 28 to 31, a day of 23 to 25
# hours across a change of clock) over the record's time step (the median
# spacing of its distinct times). Else, where the blocks come one after
# another as runs of rows, the first and last block (the record's edges,
# which a record starting on 27 December cuts short) against the median of
# the others; every other block counts as full.
full_block_rows <- function(by, g, size, unit) {
  nb <- length(size)
  if (!is.null(unit)) {
    tz <- if (inherits(by, "Date")) "UTC" else attr(by, "tzone")
    if (is.null(tz)) tz <- ""
    times <- if (inherits(by, "Date")) as.POSIXct(format(by), tz = "UTC") else by
    stamps <- sort(unique(as.numeric(times)))
    if (length(stamps) < 2L) return(size)
    step <- stats::median(diff(stamps))
    first <- match(seq_len(nb), g)
    lt <- as.POSIXlt(times[first], tz = tz)
    lt$sec <- 0
    lt$min <- 0L
    lt$hour <- 0L
    switch(unit,
           year = { lt$mon <- 0L; lt$mday <- 1L },
           quarter = { lt$mon <- lt$mon %/% 3L * 3L; lt$mday <- 1L },
           month = { lt$mday <- 1L },
           week = { lt$mday <- lt$mday - (lt$wday + 6L) %% 7L })
    lt$isdst <- -1L
    end <- lt
    switch(unit,
           year = { end$year <- end$year + 1L },
           quarter = { end$mon <- end$mon + 3L },
           month = { end$mon <- end$mon + 1L },
           week = { end$mday <- end$mday + 7L },
           day = { end$mday <- end$mday + 1L })
    span <- as.numeric(as.POSIXct(end, tz = tz)) - as.numeric(as.POSIXct(lt, tz = tz))
    return(pmax(1, round(span / step)))
  }
  full <- size
  if (nb < 3L) return(full)
  n <- length(g)
  runs <- 1L + sum(g[-1L] != g[-n])
  if (runs != nb) return(full)
  edges <- unique(c(g[1L], g[n]))
  typical <- stats::median(size[-edges])
  full[edges] <- pmax(size[edges], typical)
  full
}

warn_short_blocks <- function(labels, size, full, min_coverage, unit) {
  what <- if (is.null(unit)) {
    sprintf("%s (%d of the %s rows of a typical block)", paste0("\"", labels, "\""), size,
            format(full))
  } else {
    sprintf("%s (%d of the %s rows a full %s holds)", paste0("\"", labels, "\""), size,
            format(full), unit)
  }
  shown <- paste(what[seq_len(min(5L, length(what)))], collapse = ", ")
  if (length(what) > 5L) shown <- paste0(shown, " and ", length(what) - 5L, " more")
  warn(length(labels), " block", if (length(labels) > 1L) "s", " of `by` cover",
       if (length(labels) == 1L) "s", " less than min_coverage = ", format(min_coverage),
       " of a full block and ", if (length(labels) > 1L) "are" else "is",
       " dropped: ", shown)
}
