# joint_exceedance() of a pairwise estimate, without a fit.
#
# In the extreme-value limit a pair's law on the diagonal is set by its
# coefficient alone: C(p, p) = p^(2 - lambda), so both columns exceed
# their levels p with probability 1 - 2 p + p^(2 - lambda), whose slope in
# lambda is -log(p) p^(2 - lambda). Off the diagonal (unequal periods) the
# coefficient does not pin the law down, so only equal periods are
# answered. A coefficient estimated outside [0, 1] is taken at the nearer
# end, the range of every extreme-value copula.
pair_exceedance <- function(object, period, prob, columns, given, level) {
  model <- list(d = object$d, names = object$names)
  cols <- check_columns(columns, model, "columns")
  cond <- if (is.null(given)) integer() else check_columns(given, model, "given")
  all <- c(cols, cond)
  if (length(all) != 2L || anyDuplicated(all)) {
    fail("an estimate answers for one pair: `columns`",
         if (length(cond)) " and `given`" else "", " must name two different columns, not ",
         if (anyDuplicated(all)) quoted(model_column_names(model, all[duplicated(all)][1L]))
         else paste0(length(all), if (length(all) == 1L) " column" else " columns"),
         if (length(all) > 2L) "; for more columns fit the model with fit_trellisk()" else "")
  }
  z <- check_levels(period, prob, 2L, matrix_ok = TRUE)
  if (any(z[, 1L] != z[, 2L])) {
    fail("an estimate answers only for equal periods of its two columns (its coefficient sets ",
         "the pair's law only there); for unequal periods fit the model with fit_trellisk()")
  }
  q <- pair_position(min(all), max(all), object$d)
  lambda <- tail_values(object, "estimate")[q]
  label <- pair_label_at(object$names, q)
  if (is.na(lambda)) {
    fail("pair ", label, " has no estimate (fewer than ", object$min_rows, " common rows)")
  }
  lambda <- min(max(lambda, 0), 1)
  p <- exp(-z[, 1L])
  corner <- p^(2 - lambda)
  both <- 1 - 2 * p + corner
  slope <- -log(p) * corner
  if (length(cond)) {
    both <- both / (1 - p)
    slope <- slope / (1 - p)
  }
  se <- abs(slope) * sqrt(tail_values(object, "var")[q])
  tiny <- !(both >= .Machine$double.xmin)
  se[tiny] <- NA_real_
  s <- list(se = se, rel = se / both, blind = logical(length(se)), tiny = tiny)
  labels <- level_labels(period, prob, z)
  warn_no_se(s, model, labels)
  out <- cbind(data.frame(probability = both, period = 1 / both), logit_interval(both, s, level))
  attr(out, "row.names") <- labels
  out
}

# The position of pair (a, b), a < b, in the order (1, 2), (1, 3), ...,
# (1, d), (2, 3), ... that every estimate keeps.
pair_position <- function(a, b, d) (a - 1) * (2 * d - a) / 2 + (b - a)
