# What a user with hundreds of columns sees: printed tables cut to `max`
# rows with the rest counted, and heat maps ordered so that structure shows.

wide <- local({
  set.seed(11)
  y <- rtrellisk_ev(60, runif(300, 0.3, 0.9), "linear", block = Inf)
  list(tail = tail_dependence(y, cov = "diagonal"), fit = fit_trellisk(y, "linear"))
})

# Two groups of four columns, strongly dependent within and independent
# between, interleaved so that the given order hides them.
two_groups <- function(seed, n = 120L) {
  set.seed(seed)
  a <- rtrellisk_ev(n, c(a1 = 0.9, a2 = 0.85, a3 = 0.9, a4 = 0.8), "linear", block = Inf)
  b <- rtrellisk_ev(n, c(b1 = 0.9, b2 = 0.8, b3 = 0.85, b4 = 0.9), "linear", block = Inf)
  cbind(a, b)[, c("a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4")]
}

draw <- function(...) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(...)
}

# The heat map's axis() calls, recorded as they are made.
axis_calls <- function(...) {
  seen <- list()
  record <- function(side, at, labels) {
    seen[[length(seen) + 1L]] <<- list(side = side, at = at, labels = labels)
  }
  ns <- asNamespace("Trellisk")
  suppressMessages(trace("axis", substitute(record(side, at, labels), list(record = record)),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("axis", where = ns)))
  lam <- draw(...)
  list(lam = lam, axes = seen)
}

test_that("the estimate and its summary print the first pairs and count the rest", {
  td <- wide$tail
  p <- length(td$estimate)
  expect_identical(p, 44850L)
  s <- summary(td)
  expect_identical(nrow(s), p)
  expect_identical(rownames(s), names(td$estimate))

  out <- capture.output(print(td))
  expect_identical(out[1], "Pairwise upper tail dependence: 44850 pairs of 300 columns, n = 60")
  expect_identical(sub(" .*", "", out[4:23]), names(td$estimate)[1:20])
  expect_identical(out[24], "... and 44 830 more pairs (see summary())")
  expect_length(out, 24L)

  out <- capture.output(print(s))
  expect_identical(out[1], "Pairwise upper tail dependence (n = 60, d = 300)")
  expect_identical(sub(" .*", "", out[5:24]), names(td$estimate)[1:20])
  expect_identical(out[25], "... and 44 830 more pairs (see as.data.frame())")
  expect_length(out, 25L)
  # The table itself is whole.
  expect_identical(nrow(as.data.frame(s)), p)
})

test_that("`max` sets how many pairs print, the count line in the singular for one", {
  set.seed(12)
  td <- tail_dependence(rtrellisk_ev(40, seq(0.4, 0.9, length.out = 6), "linear", block = Inf))
  labels <- names(td$estimate)
  cases <- list(list(max = 0, shown = 0L, more = "... and 15 more pairs"),
                list(max = 1, shown = 1L, more = "... and 14 more pairs"),
                list(max = 14, shown = 14L, more = "... and 1 more pair "),
                list(max = 15, shown = 15L, more = NULL),
                list(max = 1e6, shown = 15L, more = NULL))
  for (case in cases) {
    for (obj in list(td, summary(td))) {
      out <- capture.output(print(obj, max = case$max))
      rows <- grep("^V[0-9]+-V[0-9]+ ", out, value = TRUE)
      expect_identical(sub(" .*", "", rows), labels[seq_len(case$shown)])
      counted <- grep("^\\.\\.\\. and", out, value = TRUE)
      if (is.null(case$more)) {
        expect_length(counted, 0L)
      } else {
        expect_true(startsWith(counted, case$more), label = paste(counted, "/", case$max))
      }
    }
  }
  one <- tail_dependence(rtrellisk_ev(40, c(0.5, 0.7), "linear", block = Inf))
  expect_identical(capture.output(print(one))[1],
                   "Pairwise upper tail dependence: 1 pair of 2 columns, n = 40")
})

test_that("a fit and its summary print the first columns and count the rest", {
  fit <- wide$fit
  s <- summary(fit)
  expect_identical(rownames(s$coefficients), names(coef(fit)))
  expect_identical(nrow(s$coefficients), 300L)
  for (obj in list(fit, s)) {
    out <- capture.output(print(obj))
    rows <- grep("^V[0-9]+ ", out, value = TRUE)
    expect_identical(sub(" .*", "", rows), names(coef(fit))[1:20])
    expect_identical(out[grep("^\\.\\.\\. and", out)],
                     "... and 280 more columns (see summary()$coefficients)")
    # What follows the table still prints.
    expect_true(any(startsWith(out, "One-factor test: n Q = ")))
    out <- capture.output(print(obj, max = 299))
    expect_length(grep("^V[0-9]+ ", out), 299L)
    expect_true(any(out == "... and 1 more column (see summary()$coefficients)"))
    out <- capture.output(print(obj, max = 300))
    expect_false(any(grepl("more column", out)))
  }
  expect_match(capture.output(print(s))[length(capture.output(print(s)))],
               "^Optimiser \\(L-BFGS-B\\): (converged|did NOT converge) after [0-9]+ evaluations? ")
})

test_that("every print method refuses a `max` that is not a count", {
  small <- summary(wide$fit)
  objects <- list(wide$tail, summary(wide$tail), wide$fit, small)
  for (bad in list(-1, 2.5, NA, "3", c(1, 2), Inf)) {
    for (obj in objects) {
      expect_error(print(obj, max = bad), "`max` must be a single non-negative whole number, not ")
    }
  }
})

test_that("the line on boundary loadings agrees in number and names at most `max`", {
  set.seed(24)
  x <- rtrellisk_ev(300, c(0.8, 0.8, 0.8, 0.5, 0.5), "linear", block = Inf)
  # Columns against the reverse of others: negative estimates, loading 0.
  x[, 4] <- 1 - x[, 1]
  one <- fit_trellisk(x[, 1:4], "linear")
  x[, 5] <- 1 - x[, 2]
  two <- fit_trellisk(x, "linear")
  expect_identical(unname(two$boundary), c(FALSE, FALSE, FALSE, TRUE, TRUE))
  expect_output(print(summary(one)),
                "Loading on the boundary of \\[0, 1\\] \\(V4 at 0\\): its standard error is NA, because an estimate on the boundary has no normal limit; the other standard errors and the test hold it fixed\\.")
  expect_output(print(summary(two)),
                "Loadings on the boundary of \\[0, 1\\] \\(V4 at 0, V5 at 0\\): their standard errors are NA, because .* hold them fixed\\.")
  expect_output(print(summary(two), max = 1),
                "Loadings on the boundary of \\[0, 1\\] \\(V4 at 0, and 1 more\\): their")
  expect_output(print(summary(two), max = 0),
                "Loadings on the boundary of \\[0, 1\\] \\(2 columns\\): their")
  # Tied loadings keep their given order in the heat map by loading.
  drawn <- rownames(draw(two, which = "heatmap"))
  expect_identical(drawn[4:5], c("V4", "V5"))
})

test_that("the heat map's orders keep every cell with its pair", {
  z <- two_groups(31)
  td <- tail_dependence(z)
  fit <- fit_trellisk(z, "linear")
  pairs <- cbind(td$pairs$name_a, td$pairs$name_b)
  given <- draw(td)
  expect_identical(given, draw(td, order = "given"))
  expect_identical(rownames(given), colnames(z))
  for (lam in list(given, draw(td, order = "cluster"), draw(td, order = "loading", fit = fit))) {
    expect_identical(rownames(lam), colnames(lam))
    expect_setequal(rownames(lam), colnames(z))
    expect_identical(lam, t(lam))
    expect_true(all(is.na(diag(lam))))
    expect_identical(lam[pairs], unname(td$estimate))
  }
})

test_that("order = \"cluster\" draws groups of dependent columns as blocks, gaps or not", {
  group_runs <- function(names) rle(substr(names, 1L, 1L))$lengths
  z <- two_groups(32)
  td <- tail_dependence(z)
  expect_false(identical(group_runs(colnames(z)), c(4L, 4L)))
  expect_identical(group_runs(rownames(draw(td, order = "cluster"))), c(4L, 4L))

  # a1 and a2 never share a row, nor a1 and b1: those pairs have no
  # estimate, one within a group and one across.
  z[61:120, "a1"] <- NA
  z[1:60, c("a2", "b1")] <- NA
  gapped <- suppressWarnings(tail_dependence(z))
  expect_true(is.na(coef(gapped)[["a1-a2"]]) && is.na(coef(gapped)[["a1-b1"]]))
  lam <- draw(gapped, order = "cluster")
  expect_identical(group_runs(rownames(lam)), c(4L, 4L))
  expect_true(is.na(lam["a1", "a2"]) && is.na(lam["b1", "a1"]))
  expect_identical(sum(is.na(lam)), 8L + 4L)
})

test_that("order = \"loading\" sorts by the fit's loadings, matched by name", {
  z <- two_groups(33)
  td <- tail_dependence(z)
  # The fit's columns in another order: the loadings are matched by name.
  fit <- fit_trellisk(z[, 8:1], "linear")
  drawn <- rownames(draw(td, order = "loading", fit = fit))
  expect_setequal(drawn, colnames(z))
  expect_false(is.unsorted(-fit$loadings[drawn]))
  expect_gt(length(unique(fit$loadings)), 1L)
  # From the fit itself, the heat map of its own estimate.
  own <- fit_trellisk(z, "linear")
  expect_identical(draw(own, which = "heatmap"), draw(own$tail, order = "loading", fit = own))
  expect_identical(draw(own, which = "heatmap", order = "cluster"),
                   draw(own$tail, order = "cluster"))
  expect_identical(rownames(draw(own, which = "heatmap")),
                   rownames(draw(td, order = "loading", fit = own)))
  # The default plot of a fit is unchanged.
  expect_s3_class(draw(own), "data.frame")
})

test_that("the heat map refuses orders it cannot draw, naming the argument", {
  z <- two_groups(34)
  td <- tail_dependence(z)
  fit <- fit_trellisk(z, "linear")
  other <- fit_trellisk(z[, 1:6], "linear")
  renamed <- fit_trellisk(`colnames<-`(z, paste0("s", 1:8)), "linear")
  cases <- list(
    list(quote(plot(td, order = "loading")), "order = \"loading\" needs `fit`"),
    list(quote(plot(td, order = "cluster", fit = fit)),
         "`fit` orders the columns only with order = \"loading\", not with order = \"cluster\""),
    list(quote(plot(td, fit = fit)), "only with order = \"loading\", not with order = \"given\""),
    list(quote(plot(td, order = "loading", fit = coef(fit))),
         "`fit` must be a \"trellisk_fit\" object from fit_trellisk\\(\\), not "),
    list(quote(plot(td, order = "loading", fit = other)),
         "`fit` must be a fit to the same columns as `x`: it has no column \"a4\""),
    list(quote(plot(td, order = "loading", fit = renamed)),
         "`fit` must be a fit to the same columns as `x`: it has no column \"a1\""),
    list(quote(plot(other$tail, order = "loading", fit = fit)),
         "`fit` must be a fit to the same columns as `x`: it has 8 columns, `x` 6"),
    list(quote(plot(td, order = "size")), "`order` must be one of \"given\", \"cluster\", \"loading\""),
    list(quote(plot(fit, which = "map")), "`which` must be one of \"fit\", \"heatmap\""),
    list(quote(plot(fit, label = -1)), "`label` must be a single non-negative whole number"),
    list(quote(plot(fit, which = "heatmap", order = NA)), "`order` must be one of"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("above 30 columns every k-th column is labelled, in the order drawn", {
  set.seed(35)
  for (d in c(12L, 30L, 31L, 95L)) {
    td <- tail_dependence(rtrellisk_ev(40, runif(d, 0.3, 0.9), "linear", block = Inf),
                          cov = "diagonal")
    for (order in c("given", "cluster")) {
      drawn <- axis_calls(td, order = order)
      nms <- rownames(drawn$lam)
      x_axis <- Filter(function(a) a$side == 1, drawn$axes)[[1L]]
      y_axis <- Filter(function(a) a$side == 2, drawn$axes)[[1L]]
      step <- if (d <= 30L) 1 else ceiling(d / 30)
      expect_identical(as.numeric(x_axis$at), as.numeric(seq(1, d, by = step)))
      expect_lte(length(x_axis$at), 30L)
      expect_identical(x_axis$labels, nms[x_axis$at])
      # Rows are drawn from the top down.
      expect_identical(y_axis$labels, nms[d + 1 - y_axis$at])
      expect_identical(y_axis$labels, x_axis$labels)
    }
  }
})
