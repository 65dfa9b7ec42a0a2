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
#' whose observed share is exactly `min_coverage` is kept. The share is
#' counted against the rows of the block present in `x`, so `x` should have a
#' row for every time step, with `NA` where nothing was recorded, rather than
#' leave the unrecorded steps out. A maximum over a largely unobserved block
#' would be biased low, since it can miss the block's largest value.
#'
#' The result keeps its `NA`s: [tail_dependence()] and [fit_trellisk()]
#' accept missing values pairwise, each pair of stations using the blocks that
#' both have.
#'
#' Blocks come in the order of `levels(factor(by))`: the order of the levels
#' of a factor, else sorted labels. Labels such as `format(dates, "%Y")` or
#' `format(dates, "%Y-%m")` sort in time; month names from [months()] sort
#' alphabetically, so give them as `factor(months(dates), month.name)` for the
#' calendar order.
#'
#' @param x The records: a numeric matrix, a data frame of numeric columns, or
#'   a time series or other object that [as.matrix()] turns into a numeric
#'   matrix; one row per time step, one column per station. Infinite values
#'   are refused.
#' @param by The block of each row of `x`: a factor, character, numeric or
#'   other vector of labels with one label per row and no `NA`, such as
#'   `format(dates, "%Y")` for the years of a vector of dates.
#' @param min_coverage The smallest share of a block's rows, a single number
#'   in \eqn{(0, 1]}, that must be observed for a station's maximum over the
#'   block to be computed; below it the maximum is `NA`. With 1 every row of
#'   the block must be observed.
#'
#' @return A numeric matrix with one row per block, in the order of
#'   `levels(factor(by))` and named after them, and one column per column of
#'   `x`, named after it (`V1`, `V2`, ... where `x` has no names; duplicated
#'   names are made unique with a warning). Entries are the block maxima, `NA`
#'   where a block is not covered well enough.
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
block_maxima <- function(x, by, min_coverage = 0.9) {
  check_given(missing(x), missing(by))
  x <- check_observations(x, min_cols = 1L)
  n <- nrow(x)
  if (is.null(by) || !is.atomic(by) || length(dim(by)) > 1L) {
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
  if (!is_number(min_coverage) || length(min_coverage) != 1L || is.na(min_coverage) ||
      min_coverage <= 0 || min_coverage > 1) {
    fail("`min_coverage` must be a single number in (0, 1], not ", describe(min_coverage))
  }
  if (any(is.infinite(x))) {
    k <- which(is.infinite(x))[1L]
    cell <- cell_of(k, n)
    fail("`x` must not contain infinite values, but row ", cell[1L], ", column ",
         cell[2L], " (", suppressWarnings(column_names(x))[cell[2L]], ") is ", describe(x[[k]]),
         "; missing values are NA")
  }
  nms <- column_names(x)

  blocks <- factor(by)
  labels <- levels(blocks)
  g <- as.integer(blocks)
  nb <- length(labels)
  d <- ncol(x)
  maxima <- matrix(NA_real_, nb, d)
  if (n > 0L) {
    size <- tabulate(g, nb)
    observed <- rowsum(+!is.na(x), g, reorder = TRUE, na.rm = FALSE)
    # Rows taken in turns: turn r holds the r-th row of every block that has
    # one, so each turn updates all its blocks and stations in one vectorised
    # step and the number of turns is the longest block's length, not the
    # number of cells.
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
    # The share as a quotient, so that a block whose share is exactly
    # min_coverage is kept: 0.56 * 25 rounds to just above 14, while 14 / 25
    # rounds to 0.56 itself.
    maxima[observed / size < min_coverage] <- NA_real_
  }
  dimnames(maxima) <- list(labels, nms)
  maxima
}
