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

test_that("the labels are those of every pair, in every encoding, also under gctorture", {
  labels <- function(nms) native("Trellisk_pairLabelsCPP", nms)
  by_paste <- function(nms) {
    if (length(nms) < 2L) return(character())
    as.vector(combn(nms, 2L, paste, collapse = "-"))
  }
  for (d in c(0L, 1L, 2L, 3L, 9L, 130L)) {
    nms <- sprintf("s%d", seq_len(d))
    expect_identical(labels(nms), by_paste(nms), label = d)
  }
  # A latin1 name is written in UTF-8, a missing one as "NA" (as paste()
  # writes it), an empty one as nothing.
  latin1 <- iconv("Z\u00fcrich", "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  got <- labels(c("a", latin1, NA, ""))
  expect_identical(got, c("a-Z\u00fcrich", "a-NA", "a-", "Z\u00fcrich-NA", "Z\u00fcrich-", "NA-"))
  expect_identical(Encoding(got)[1:2], c("UTF-8", "unknown"))
  gctorture(TRUE)
  all <- labels(c("p", "q", "r", "Z\u00fcrich"))
  gctorture(FALSE)
  expect_identical(all, by_paste(c("p", "q", "r", "Z\u00fcrich")))
})

test_that("making many labels stops at a time limit", {
  # 4.5 million labels take a second or more; the limit ends them early.
  nms <- sprintf("station%04d", seq_len(3000L))
  started <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = 0.2, transient = TRUE)
  e <- tryCatch(native("Trellisk_pairLabelsCPP", nms), error = identity)
  setTimeLimit()
  expect_s3_class(e, "error")
  expect_match(conditionMessage(e), "time limit")
  expect_lt(proc.time()[["elapsed"]] - started, 1)
})

# An estimate and a fit made in a child process, whose library is then
# unloaded (as pkgload::unload() and a reinstall do) and loaded again.
survival_script <- '
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(Trellisk))
set.seed(3)
x <- matrix(runif(60 * 5), 60, dimnames = list(NULL, c("a", "b", "c", "d", "Z\\u00fcrich")))
td <- tail_dependence(x)
fit <- suppressWarnings(fit_trellisk(x, family = "linear"))
kept <- list(td = td, fit = fit)
shown <- function() c(capture.output(print(td)), capture.output(print(fit)), capture.output(summary(td)))
before <- list(labels = names(td$estimate), shown = shown(), td = serialize(kept, NULL))
unloadNamespace("Trellisk")
library.dynam.unload("Trellisk", system.file(package = "Trellisk"))
stopifnot(!"Trellisk" %in% names(getLoadedDLLs()))
unloaded <- list(labels = names(td$estimate), dimnames = dimnames(td$cov), kept = unserialize(serialize(kept, NULL)))
suppressPackageStartupMessages(library(Trellisk))
rds <- file.path(args[2], "td.rds")
saveRDS(td, rds)
save.image(file.path(args[2], "image.RData"))
image <- new.env()
load(file.path(args[2], "image.RData"), envir = image)
after <- list(labels = names(td$estimate), shown = shown(), rds = readRDS(rds), image = mget(c("td", "fit"), image),
              vcov = dimnames(vcov(fit)), fit_tail = names(fit$tail$estimate))
saveRDS(list(before = before, unloaded = unloaded, after = after, kept = kept), args[1])
'

test_that("an estimate and a fit outlive their library, and are saved and read without it", {
  dir <- tempfile("survival-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "survive.R")
  writeLines(survival_script, script)
  out <- file.path(dir, "out.rds")
  child <- run_r_child(script, c(out, dir))
  report <- paste(c(child$stdout, child$stderr), collapse = "\n")
  expect(identical(child$status, 0L) && file.exists(out),
         sprintf("the child ended with status %s:\n%s", child$status, report))
  skip_if_not(file.exists(out))
  r <- readRDS(out)
  want <- as.vector(combn(c("a", "b", "c", "d", "Z\u00fcrich"), 2L, paste, collapse = "-"))
  expect_identical(r$before$labels, want)
  # Unloaded: readable, and saved as it was.
  expect_identical(r$unloaded$labels, want)
  expect_identical(r$unloaded$dimnames, list(want, want))
  expect_identical(r$unloaded$kept, r$kept)
  # Loaded again: printed as before, saved by saveRDS() and save.image().
  expect_identical(r$after$labels, want)
  expect_identical(r$after$fit_tail, want)
  expect_identical(r$after$vcov, list(c("a", "b", "c", "d", "Z\u00fcrich"), c("a", "b", "c", "d", "Z\u00fcrich")))
  expect_identical(r$after$shown, r$before$shown)
  expect_identical(r$after$rds, r$kept$td)
  expect_identical(r$after$image, r$kept)
  expect_identical(unserialize(r$before$td), r$kept)
  # The saved estimate read where the package is not installed: its labels
  # are a plain character vector, and reading it loads no namespace.
  reader <- file.path(dir, "read.R")
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    ".libPaths(.Library)",
    "installed <- requireNamespace('Trellisk', quietly = TRUE)",
    "td <- readRDS(args[1])",
    "saveRDS(list(installed = installed, loaded = 'Trellisk' %in% loadedNamespaces(),",
    "             labels = names(td$estimate), var = names(td$var), cov = dimnames(td$cov),",
    "             estimate = unclass(td)$estimate), args[2])"), reader)
  read <- file.path(dir, "read.rds")
  child <- run_r_child(reader, c(file.path(dir, "td.rds"), read))
  expect_identical(child$status, 0L, label = paste(c(child$stdout, child$stderr), collapse = "\n"))
  skip_if_not(file.exists(read))
  got <- readRDS(read)
  expect_false(got$installed)
  expect_false(got$loaded)
  expect_identical(got$labels, want)
  expect_identical(got$var, want)
  expect_identical(got$cov, list(want, want))
  expect_identical(got$estimate, r$kept$td$estimate)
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
    need <- Trellisk:::tail_full_need(40, 40, case[[2]] == "ranks", case[[3]], FALSE, 1,
                                      sum(nchar(nms)))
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

test_that("an estimate of the variances alone keeps no labels and names its values when read", {
  set.seed(64)
  nms <- c("a", iconv("Z\u00fcrich", "UTF-8", "latin1"), "c", "d", "e", "f")
  x <- matrix(runif(40 * 6), 40, dimnames = list(NULL, nms))
  td <- tail_dependence(x, cov = "diagonal")
  kept <- unclass(td)
  expect_null(names(kept$estimate))
  expect_null(names(kept$var))
  want <- native("Trellisk_pairLabelsCPP", nms)
  for (got in list(td$estimate, td$est, td[["estimate"]], coef(td), td$var, td[["var"]])) {
    expect_identical(names(got), want)
  }
  expect_identical(unname(td$estimate), kept$estimate)
  expect_identical(rownames(summary(td)), want)
  expect_identical(rownames(confint(td)), want)
  expect_identical(as.data.frame(td)$pair, want)
  # Reading by name leaves the estimate as it was; one saved with its
  # labels reads them as they are.
  expect_null(names(unclass(td)$estimate))
  old <- td
  old$estimate <- structure(kept$estimate, names = paste0("pair", 1:15))
  expect_identical(names(old$estimate), paste0("pair", 1:15))
  expect_identical(names(old$var), want)
  # With the full covariance the labels are made anyway and name all three.
  full <- unclass(tail_dependence(x, cov = "full"))
  expect_identical(names(full$estimate), want)
  expect_identical(names(full$var), want)
  expect_identical(dimnames(full$cov), list(want, want))
})

test_that("a pair's position gives its columns and label without those of every pair", {
  for (d in c(2L, 3L, 4L, 7L, 130L)) {
    ab <- Trellisk:::pair_index(d)
    k <- seq_along(ab$a)
    got <- Trellisk:::pair_at(d, k)
    expect_identical(as.integer(got$a), ab$a, label = d)
    expect_identical(as.integer(got$b), ab$b, label = d)
  }
  # Where floating point rounds the root near a row's start: the first and
  # last pairs of each row of a wide triangle.
  d <- 200000
  a <- c(1, 2, 99999, 199998, 199999)
  first <- (a - 1) * (2 * d - a) / 2 + 1
  last <- first + (d - a) - 1
  expect_identical(Trellisk:::pair_at(d, first), list(a = a, b = a + 1))
  expect_identical(Trellisk:::pair_at(d, last), list(a = a, b = rep(d, 5)))
  nms <- c("a", iconv("Z\u00fcrich", "UTF-8", "latin1"), NA, "")
  all <- native("Trellisk_pairLabelsCPP", nms)
  expect_identical(Trellisk:::pair_label_at(nms, c(6, 1, 3, 4)), all[c(6, 1, 3, 4)])
})

test_that("labels that would not fit in memory are refused, and the values read without them", {
  set.seed(65)
  td <- tail_dependence(matrix(runif(30 * 8), 30), cov = "diagonal")
  old <- options(Trellisk.memory = Trellisk:::memory_for(Trellisk:::labels_need(8)) * 0.99)
  on.exit(options(old))
  for (read in list(function() td$estimate, function() coef(td), function() summary(td))) {
    expect_error(read(), "the labels of the 28 pairs would need .*unclass\\(x\\)\\$estimate")
  }
  expect_length(unclass(td)$estimate, 28L)
  # print() names only the pairs it shows.
  expect_output(print(td), "V1-V2")
})
