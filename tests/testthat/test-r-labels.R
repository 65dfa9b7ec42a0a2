# The pairs' labels, made once per estimate, and the full covariance
# labelled without a copy, within the memory the refusal budgets.

# Allocations by R of at least `bytes` while `expr` runs (R's memory
# profiler: only R's own vectors, not the library's C++ buffers).
large_allocations <- function(expr, bytes) {
  file <- tempfile("profmem-")
  on.exit(unlink(file))
  Rprofmem(file, threshold = bytes)
  force(expr)
  Rprofmem(NULL)
  lines <- grep("^[0-9]+ :", readLines(file, warn = FALSE), value = TRUE)
  as.numeric(sub(" :.*", "", lines))
}

test_that("labels join the columns' names by a dash, pair by pair, on every route", {
  set.seed(61)
  # A dash, a space and non-ASCII letters in the names, and a name left
  # blank (it becomes V3).
  nms <- c("a-b", "c d", "", "Z\u00fcrich", "Gen\u00e8ve")
  x <- matrix(runif(40 * 5), 40, dimnames = list(NULL, nms))
  used <- c(nms[1:2], "V3", nms[4:5])
  want <- as.vector(combn(used, 2L, paste, collapse = "-"))
  gapped <- x
  gapped[c(1, 7, 30), 2] <- NA
  routes <- list(
    ranks = list(x, "ranks", "full"), uniform = list(x, "uniform", "full"),
    gaps = list(gapped, "ranks", "full"), gaps_uniform = list(gapped, "uniform", "full"),
    diagonal = list(x, "ranks", "diagonal"), diagonal_gaps = list(gapped, "uniform", "diagonal")
  )
  for (route in names(routes)) {
    r <- routes[[route]]
    td <- tail_dependence(r[[1]], margins = r[[2]], cov = r[[3]])
    expect_identical(names(td$estimate), want, label = route)
    expect_identical(Encoding(names(td$estimate)), Encoding(want), label = route)
    expect_identical(names(td$var), want, label = route)
    expect_identical(paste(td$pairs$name_a, td$pairs$name_b, sep = "-"), want, label = route)
    expect_identical(row.names(summary(td)), want, label = route)
    expect_identical(as.data.frame(td)$pair, want, label = route)
    if (r[[3]] == "full") {
      expect_identical(dimnames(td$cov), list(want, want), label = route)
      # Labelling leaves every double as it was.
      expect_identical(td$var, diag(td$cov))
    } else {
      expect_null(td$cov)
    }
  }
})

test_that("two pairs of names that make one label keep their own rows", {
  set.seed(66)
  x <- matrix(runif(40 * 4), 40, dimnames = list(NULL, c("a-b", "c", "a", "b-c")))
  td <- tail_dependence(x)
  s <- summary(td)
  expect_identical(sum(row.names(s) == "a-b-c"), 2L)
  expect_identical(s$estimate, unname(td$estimate))
  expect_output(print(s), "a-b-c")
})

test_that("labels made as they are read are the labels, by every way of reading them", {
  labels <- function(nms) .Call("Trellisk_pairLabelsCPP", nms, PACKAGE = "Trellisk")
  by_paste <- function(nms) {
    if (length(nms) < 2L) return(character())
    as.vector(combn(nms, 2L, paste, collapse = "-"))
  }
  set.seed(65)
  for (d in c(0L, 1L, 2L, 3L, 9L, 130L)) {
    nms <- sprintf("s%d", seq_len(d))
    want <- by_paste(nms)
    # One element at a time, in no order, before anything else is read.
    l <- labels(nms)
    expect_length(l, length(want))
    some <- sample(length(want), min(20L, length(want)))
    expect_identical(vapply(some, function(i) l[[i]], ""), want[some], label = d)
    expect_identical(l, want, label = d)
    # All at once (match() needs them in memory), and in a saved copy.
    expect_identical(match(want, labels(nms)), seq_along(want), label = d)
    expect_identical(unserialize(serialize(labels(nms), NULL)), want, label = d)
  }
  # A copy changed leaves the labels as they were; a vector named by them
  # keeps the names it was given.
  l <- labels(c("a", "Z\u00fcrich", "c"))
  v <- c(1, 2, 3)
  names(v) <- l
  names(v)[2] <- "x"
  expect_identical(l, c("a-Z\u00fcrich", "a-c", "Z\u00fcrich-c"))
  expect_identical(names(v), c("a-Z\u00fcrich", "x", "Z\u00fcrich-c"))
  # The strings are made under a collection at every allocation.
  gctorture(TRUE)
  one <- labels(c("p", "q", "r", "s"))[[5]]
  all <- as.vector(labels(c("p", "q", "r", "s")))
  gctorture(FALSE)
  expect_identical(one, "q-s")
  expect_identical(all, by_paste(c("p", "q", "r", "s")))
})

test_that("the full covariance is allocated once, on every route", {
  skip_if_not(capabilities("profmem"))
  set.seed(62)
  x <- matrix(runif(40 * 25), 40)
  gapped <- x
  gapped[2, 3] <- NA
  bytes <- 8 * 300^2
  for (case in list(list(x, "ranks"), list(x, "uniform"), list(gapped, "ranks"))) {
    sizes <- large_allocations(td <- tail_dependence(case[[1]], case[[2]], cov = "full"), bytes)
    expect_length(sizes, 1L)
    expect_identical(dim(td$cov), c(300L, 300L))
  }
})

test_that("the labelling entry copies what may be shared and labels a fresh result in place", {
  labels <- c("a-b", "a-c", "b-c")
  m <- matrix(1:9 / 10, 3)
  held <- list(m)  # m is now shared
  labelled <- native("Trellisk_labelPairsCPP", m, labels, 1)
  expect_identical(dimnames(labelled), list(labels, labels))
  expect_null(dimnames(m))
  expect_null(dimnames(held[[1]]))
  expect_identical(unname(labelled), m)
  # Divided on the copy, the argument left as it was.
  expect_identical(unname(native("Trellisk_labelPairsCPP", m, labels, 7)), m / 7)
  expect_identical(m, matrix(1:9 / 10, 3))
  v <- c(0.1, 0.2, 0.3)
  held <- list(v)
  expect_identical(native("Trellisk_labelPairsCPP", v, labels, 1), c(`a-b` = 0.1, `a-c` = 0.2, `b-c` = 0.3))
  expect_null(names(v))
  skip_if_not(capabilities("profmem"))
  set.seed(63)
  y <- matrix(runif(20 * 30), 20)
  p <- 435
  pair_labels <- as.character(seq_len(p))
  # Straight from .Call(), as the package does: through a closure's
  # argument the result would be held by a promise too, hence copied.
  # Divided by n in place as well.
  sizes <- large_allocations(
    cov <- .Call("Trellisk_labelPairsCPP", .Call("Trellisk_estimCov_ev_CPP", y, PACKAGE = "Trellisk"),
                 pair_labels, 20, PACKAGE = "Trellisk"),
    8 * p^2)
  expect_length(sizes, 1L)
  expect_identical(unname(cov), native("Trellisk_estimCov_ev_CPP", y) / 20)
  expect_identical(dimnames(cov), list(pair_labels, pair_labels))
})

test_that("the memory check refuses what one copy would fit and passes its budget", {
  set.seed(64)
  nms <- paste0("station", 1:40)
  x <- matrix(runif(40 * 40), 40, dimnames = list(NULL, nms))
  gapped <- x
  gapped[5, 2] <- NA
  p <- 780
  copy <- 8 * p^2
  old <- options(Trellisk.memory = NULL, Trellisk.threads = 1L)
  on.exit(options(old))
  for (case in list(list(x, "ranks", FALSE), list(x, "uniform", FALSE), list(gapped, "ranks", TRUE))) {
    need <- Trellisk:::tail_full_need(40, 40, case[[2]] == "ranks", case[[3]], FALSE, 1)
    # The result and, with ranks or gaps, the influences, but no second copy.
    influences <- if (case[[2]] == "ranks" || case[[3]]) 8 * p * 40 else 0
    expect_gt(need, copy + influences)
    expect_lt(need, 2 * copy)
    options(Trellisk.memory = Trellisk:::memory_for(copy))
    expect_error(tail_dependence(case[[1]], case[[2]], cov = "full"),
                 paste0("^the full covariance of 780 pairs would need ",
                        Trellisk:::format_bytes(need), ", more than the 4.87 MB that can safely be used"))
    options(Trellisk.memory = Trellisk:::memory_for(need) * (1 - 1e-9))
    expect_error(tail_dependence(case[[1]], case[[2]], cov = "full"), "^the full covariance of 780 pairs would need")
    options(Trellisk.memory = Trellisk:::memory_for(need) * (1 + 1e-9))
    expect_identical(dim(tail_dependence(case[[1]], case[[2]], cov = "full")$cov), c(780L, 780L))
  }
})
