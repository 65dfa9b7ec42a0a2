# Monte Carlo study of joint exceedances at thresholds in the data's units, the
# long version of tests/testthat/test-r-thresholds.R. From the repository root:
#   R_LIBS=.lib Rscript bench/study-thresholds.R <n> <replicates> <model|logistic>
# The logistic truth is a misspecified one-factor fit beyond lambda (its joint
# law at unequal levels differs), so its coverage measures bias, not the
# standard error.
suppressPackageStartupMessages(library(Trellisk)); options(Trellisk.threads=1L)
assign("shown", TRUE, envir = Trellisk:::equal_note)
here <- local({ a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grepl("^--file=", a)]); if (length(f)) dirname(normalizePath(f[1])) else "bench" })
source(file.path(here, "..", "tests", "testthat", "helper-gumbel.R"))
args <- commandArgs(TRUE); n <- as.integer(args[1]); R <- as.integer(args[2]); truth_kind <- args[3]
theta <- c(A = 0.5, B = 0.7, C = 0.8, D = 0.6)
q <- function(p) 40 + 8 * ((-log(p))^-0.1 - 1) / 0.1
pA <- 1 - 1/10; pB <- 1 - 1/20
thr <- c(A = q(pA), B = q(pB))
truth <- if (truth_kind == "model") joint_exceedance(theta, prob = c(pA, pB), columns = c("A","B"), family = "linear")$probability else {
  beta <- 1.6; 1 - pA - pB + exp(-((-log(pA))^beta + (-log(pB))^beta)^(1/beta)) }
res <- do.call(rbind, parallel::mclapply(seq_len(R), function(r) {
  set.seed(900 + r)
  u <- if (truth_kind == "model") rtrellisk_ev(n, theta, "linear", block = Inf) else { g <- rgumbel_copula(n, 4, 1.6); colnames(g) <- names(theta); g }
  x <- q(u)
  m <- suppressWarnings(fit_margins(x)); fit <- suppressWarnings(fit_trellisk(x, "linear"))
  j <- suppressWarnings(joint_exceedance(fit, threshold = thr, margins = m))
  jd <- joint_exceedance(fit, prob = copula_scale(thr, m), columns = c("A","B"))
  c(j$lower <= truth & truth <= j$upper, jd$lower <= truth & truth <= jd$upper, j$probability)
}, mc.cores = 4))
cat(sprintf("%s n=%d R=%d: coverage with margins' error %.3f, dependence only %.3f (MC SE %.3f); mean est %.4f truth %.4f\n",
  truth_kind, n, R, mean(res[,1]), mean(res[,2]), sqrt(.95*.05/R), mean(res[,3]), truth))
