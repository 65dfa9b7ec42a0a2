# The count of exceeding columns with its standard errors, at d = 500 and
# one period, against fitting the model to the same network (d = 500,
# n = 100, one thread); and a joint exceedance of all 500 columns.
set.seed(2)
x <- rtrellisk_ev(100, seq(0.2, 0.95, length.out = 500), "linear", block = Inf)
old <- options(Trellisk.threads = 1L)
fit <- fit_trellisk(x, "linear")
fit_time <- fastest(function() fit_trellisk(x, "linear"), 3)
count_time <- fastest(function() exceedance_count(fit, period = 50), 3)
mixed_time <- fastest(function() exceedance_count(fit, period = rep(c(10, 50, 100), length.out = 500)), 3)
joint_time <- fastest(function() joint_exceedance(fit, period = 50), 3)
options(old)
cat(sprintf(paste0("d = 500, n = 100, one thread, fastest of 3: fit_trellisk() %.3f s; ",
                   "exceedance_count(fit, period = 50) %.3f s; with 3 distinct periods %.3f s; ",
                   "joint_exceedance(fit, period = 50) %.3f s\n"),
            fit_time, count_time, mixed_time, joint_time))
cat(sprintf("exceedance_count (one period, with standard errors) / fit: %.2f  (target <= 1)\n",
            count_time / fit_time))
