# Monte Carlo study of data with a singular component: rows where two
# columns are exactly equal, as the package's own models and their block
# maxima produce. The rank-based estimate is biased downwards there by a
# share of its standard error that does not shrink as n grows, so the
# coverage of its intervals falls with n; exact uniforms (margins =
# "uniform") have no such bias.
#
# Run: R_LIBS=.lib Rscript bench/study-singular.R [replicates]
# (1000 replicates per cell by default, three processes, about half a minute).
#
# Cells: the linear family's extreme-value limit with theta = (0.8, 0.9),
# lambda = 0.72; and the README's example, block maxima of 50 draws with
# theta = (0.4, 0.7, 0.9), its strongest pair b-c (the value the estimator
# targets at that block size from the block-maximum diagonal). Columns:
# the share of rows where the pair is equal, bias over the standard
# deviation of the estimates, reported standard error over that deviation,
# the coverage of 95% intervals with ranks (plain normal ones, estimate -/+
# z se, and confint()'s) and of confint()'s with exact uniforms, and the share of samples on which tail_dependence() warned.
# "tie_aware" is a prototype, not in the package: the rank-based mean
# maximum with the pair's mean pseudo-observation taken on its equal rows
# (what the maximum of two equal copula values is), with the package's
# standard error; it removes the bias, but that standard error does not
# allow for the change (SE / SD 1.07 to 1.10).
suppressPackageStartupMessages(library(Trellisk))
args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args)) as.integer(args[1]) else 1000L

target <- function(pair, block) {
  if (is.infinite(block)) return(prod(pair))
  diagonal <- function(x) ptrellisk_ev(cbind(x, x), pair, "linear", block)
  3 - 1 / integrate(diagonal, 0, 1, rel.tol = 1e-10)$value
}
cells <- rbind(data.frame(case = "lambda 0.72", a = 0.8, b = 0.9, block = Inf,
                          n = c(100, 400, 1600, 6400)),
               data.frame(case = "README b-c", a = 0.7, b = 0.9, block = 50,
                          n = c(300, 1200, 4800)))

one_cell <- function(i) {
  cell <- cells[i, ]
  set.seed(500 + i)
  theta <- c(a = cell$a, b = cell$b)
  truth <- target(theta, cell$block)
  runs <- replicate(replicates, {
    y <- rtrellisk_ev(cell$n, theta, "linear", block = cell$block)
    warned <- FALSE
    # The warning is given once per session: rearmed for every sample.
    assign("shown", FALSE, envir = Trellisk:::equal_note)
    td <- withCallingHandlers(tail_dependence(y), warning = function(w) {
      if (grepl("exactly equal values", conditionMessage(w))) warned <<- TRUE
      invokeRestart("muffleWarning")
    })
    tu <- tail_dependence(y, margins = "uniform")
    u <- pobs(y)
    equal <- y[, 1] == y[, 2]
    m <- mean(pmax(u[, 1], u[, 2])) - sum(abs(u[equal, 1] - u[equal, 2])) / 2 / cell$n
    tie <- 3 - 1 / (1 - m)
    ci <- confint(td)
    cu <- confint(tu)
    z <- qnorm(0.975)
    c(coef(td), sqrt(td$var), ci[1] <= truth & truth <= ci[2],
      cu[1] <= truth & truth <= cu[2], tie, abs(tie - truth) <= z * sqrt(td$var),
      mean(equal), warned, abs(coef(td) - truth) <= z * sqrt(td$var))
  })
  sd_rank <- sd(runs[1, ])
  data.frame(case = cell$case, lambda = round(truth, 4), n = cell$n,
             equal = mean(runs[7, ]), bias_sd = (mean(runs[1, ]) - truth) / sd_rank,
             se_sd = mean(runs[2, ]) / sd_rank, normal = mean(runs[9, ]), ranks = mean(runs[3, ]),
             uniform = mean(runs[4, ]), warned = mean(runs[8, ]),
             tie_aware_bias_sd = (mean(runs[5, ]) - truth) / sd(runs[5, ]),
             tie_aware = mean(runs[6, ]))
}

out <- do.call(rbind, parallel::mclapply(seq_len(nrow(cells)), one_cell, mc.cores = 3L))
cat(sprintf("%d replicates per cell; coverage of nominal 95%% intervals (MC SE %.4f at 0.95)\n",
            replicates, sqrt(0.95 * 0.05 / replicates)))
print(out, digits = 3, row.names = FALSE)
