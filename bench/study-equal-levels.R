# Monte Carlo study of joint exceedances at thresholds that sit at equal
# non-exceedance probabilities (both columns at their true 20-block level),
# where the joint probability has a kink in the levels: the delta-method
# interval against percentile and basic (logit-scale) intervals from 1000
# joint draws of the loadings and the margins. From the repository root:
#   R_LIBS=.lib Rscript bench/study-equal-levels.R <n> <replicates> <equal|unequal> <model|logistic>
suppressPackageStartupMessages(library(Trellisk)); options(Trellisk.threads=1L)
args <- commandArgs(TRUE); n <- as.integer(args[1]); R <- as.integer(args[2]); eq <- args[3] == "equal"; logi <- isTRUE(args[4] == "logistic")
here <- local({ a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grepl("^--file=", a)]); if (length(f)) dirname(normalizePath(f[1])) else "bench" })
source(file.path(here, "..", "tests", "testthat", "helper-gumbel.R"))
theta <- c(A = 0.5, B = 0.7, C = 0.8, D = 0.6)
q <- function(p) 40 + 8 * ((-log(p))^-0.1 - 1) / 0.1
pA <- 1 - 1/20; pB <- if (eq) pA else 1 - 1/10
thr <- c(A = q(pA), B = q(pB))
truth <- if (!logi) joint_exceedance(theta, prob = c(pA, pB), columns = c("A","B"), family = "linear")$probability else { beta <- 1.6; 1 - pA - pB + exp(-((-log(pA))^beta + (-log(pB))^beta)^(1/beta)) }
ns <- asNamespace("Trellisk")
res <- do.call(rbind, parallel::mclapply(seq_len(R), function(r) {
  set.seed(900 + r)
  u <- if (!logi) rtrellisk_ev(n, theta, "linear", block = Inf) else { g <- rgumbel_copula(n, 4, 1.6); colnames(g) <- names(theta); g }
  x <- q(u)
  m <- suppressWarnings(fit_margins(x)); fit <- suppressWarnings(fit_trellisk(x, "linear"))
  j <- suppressWarnings(joint_exceedance(fit, threshold = thr, margins = m))
  f <- ns$joint_draw_factor(fit, m, 1:4)
  pd <- replicate(1000, {
    dr <- ns$draw_joint(fit, m, 1:4, f)
    mm <- m; mm$coefficients[1:4, ] <- dr$gev
    pp <- copula_scale(thr, mm)
    if (any(pp >= 1)) 0 else joint_exceedance(unname(dr$par$theta[1:2]), prob = unname(pp), family = "linear")$probability
  })
  lo <- quantile(pd, 0.025); hi <- quantile(pd, 0.975)
  # basic on logit
  lg <- qlogis(pd); l0 <- qlogis(j$probability)
  blo <- plogis(2*l0 - quantile(lg, 0.975)); bhi <- plogis(2*l0 - quantile(lg, 0.025))
  c(j$lower <= truth & truth <= j$upper, lo <= truth & truth <= hi, blo <= truth & truth <= bhi, j$probability)
}, mc.cores = 4))
cat(args[4], sprintf("%s n=%d R=%d: delta %.3f, percentile draws %.3f, basic logit draws %.3f (MC SE %.3f); mean est %.5f truth %.5f\n",
  args[3], n, R, mean(res[,1]), mean(res[,2]), mean(res[,3]), sqrt(.95*.05/R), mean(res[,4]), truth))
