# Hostile-input machinery shared by the fuzz, leak and gctorture tests and by
# the child process of the fuzz. It models, in R, what each entry point must
# do with any argument: which conversion refuses it, which refusal of the
# library ends it and with what message, what shape a successful result
# has, how many uniforms it draws and how much work and memory it may take,
# so that the fuzz can both judge every call and keep successful calls
# small.
#
# The model is one table, `hostile_entries`, of one record per registered
# entry point (see hostile_entry() for its fields), read by one
# model_plan(), one judge_call(), one valid_arguments() and one
# failing_calls(). A new entry point is one record.

# ---- Limits and messages, as the package defines them.

# The largest column count whose (d - 1) * d fits a 32-bit int: the
# library's kMaxColumns, as the package states it for the count's columns.
hostile_max_columns <- Trellisk:::exceedance_max_columns
# The largest level the count of exceeding columns takes (kMaxLevel in
# src/exceedance.cpp, not exposed to R).
hostile_max_level <- 700

# The frame's refusals in conversion (src/entry.cpp), under Rcpp's classes.
msg_single <- "expecting a single value"
msg_incompatible <- "not compatible with requested type"
msg_not_matrix <- "not a matrix"

# R's own refusals of sizes.
hostile_size_errors <- c(
  negative = "^negative length vectors are not allowed$",
  dims = "^the dims contain (missing or negative|missing|negative) values$",
  alloc = "^cannot allocate vector of size ",
  large = "^vector is too large$"
)
hostile_too_large <- paste(hostile_size_errors[c("alloc", "large")], collapse = "|")
hostile_allowed_warnings <- c(
  "^imaginary parts discarded in coercion$",
  "^NAs introduced by coercion to integer range$"
)

# A text as the pattern that matches it alone.
escape <- function(text) gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", text)
exact <- function(text) paste0("^", escape(text), "$")
# Counts as C++ prints them: in full.
count_text <- function(x) sprintf("%.0f", as.double(x))

# checkCount() in src/shared.cpp: `arg` as the message names it.
count_refusal <- function(arg, count, unit, most = hostile_max_columns) {
  exact(sprintf("%s has %s %s; at most %s are supported", arg, count_text(count), unit,
                count_text(most)))
}
# wrongLength() and tooShort() in src/shared.cpp; tooShort() says "1 is".
length_refusal <- function(arg, have, need, what, unit = "values", singular = FALSE) {
  verb <- if (singular && need == 1) "is" else "are"
  exact(sprintf("`%s` has %s %s; %s %s needed (%s)", arg, count_text(have), unit,
                count_text(need), verb, what))
}
short_refusal <- function(arg, have, need, what, unit) {
  length_refusal(arg, have, need, what, unit, singular = TRUE)
}
# R's refusal of a matrix of a negative extent, by whether it has cells.
negative_refusal <- function(d) hostile_size_errors[[if (d > 0) "negative" else "dims"]]

# The outcomes of the fuzz are counted under these names.
outcome_kinds <- c(hostile_size_errors,
                   count = "; at most [0-9]+ are supported$", length = " needed \\(.*\\)$",
                   range = " must lie in ", square = ", not a square matrix$",
                   block = "; every sample needs at least 1 draw$")

# ---- Conversion of one argument as the entry frame performs it: either
# list(error = message) or list(value = what the plan reads of it).

number_types <- c("logical", "integer", "double", "complex", "raw")

# The length R's C code sees (Rf_xlength): an environment counts its objects.
native_length <- function(x) {
  if (is.environment(x)) length(ls(x, all.names = TRUE)) else length(unclass(x))
}

# A matrix in R's C sense: an integer "dim" of two elements.
has_matrix_dim <- function(x) {
  d <- attr(x, "dim", exact = TRUE)
  is.integer(d) && length(d) == 2L
}

# A "dim" that does not describe the vector (forged, e.g. through
# unserialize()) is no matrix: reading by it would leave the vector.
describes_vector <- function(x) {
  d <- attr(x, "dim", exact = TRUE)
  has_matrix_dim(x) && !anyNA(d) && all(d >= 0L) && prod(as.double(d)) == length(x)
}

# Kinds of argument: "int" and "double" scalars, "vector" and "matrix" of
# doubles, "character" vectors and the labels' "result" (doubles taken
# uncoerced, a "dim" a matrix's).
model_convert <- function(x, kind) {
  if (kind == "character") {
    if (typeof(x) != "character") return(list(error = msg_incompatible))
    return(list(value = list(length = length(x))))
  }
  if (kind == "result") {
    if (typeof(x) != "double") return(list(error = msg_incompatible))
    d <- attr(x, "dim", exact = TRUE)
    if (!is.null(d) && !describes_vector(x)) return(list(error = msg_not_matrix))
    return(list(value = list(length = length(x), dim = d)))
  }
  numeric <- typeof(x) %in% number_types
  if (kind %in% c("int", "double")) {
    if (native_length(x) != 1L) return(list(error = msg_single))
    if (!numeric) return(list(error = msg_incompatible))
    v <- suppressWarnings(if (kind == "int") as.integer(unclass(x)) else as.double(unclass(x)))
    return(list(value = v))
  }
  if (!numeric) return(list(error = msg_incompatible))
  if (kind == "matrix") {
    if (!describes_vector(x)) return(list(error = msg_not_matrix))
    d <- attr(x, "dim", exact = TRUE)
    return(list(value = list(nrow = d[1], ncol = d[2], length = length(x))))
  }
  list(value = list(length = length(x), values = suppressWarnings(as.double(unclass(x)))))
}

# ---- Values the valid calls share.

# Gaps (NA and NaN) and ties, so that calls take the paths of the gaps:
# these values and their coerced copy (x > 0.5) give every status. The
# valid calls use them, and the fuzz draws them among the matrices.
pairwise_gapped <- cbind(c(0.2, NA, 0.5, 0.9, 0.4, 0.7), c(0.3, 0.8, NaN, 0.6, 0.1, 0.9),
                         c(0.5, 0.5, NA, NA, NA, 0.1), c(0.5, 0.5, 0.5, NA, 0.5, 0.5))

# Three loadings, the second pair without an estimate (weight 0, estimate
# NA), the second loading not free; moments for n = 4.
fit_solve_valid <- list(
  estimates = c(0.3, NA, 0.5), weights = c(2, 0, 0.5), loadings = c(0.4, 0.8, 0.6),
  columns = 3L, free = c(1, 0, 1),
  moments = cbind(crossprod(matrix(sin(1:16), 4)), matrix(cos(1:12), 4)),
  probes = matrix(c(1, -1, -1, 1, 1, 1, -1, -1), 4)
)

# ---- The table.

# One entry point:
#   name      its registered name;
#   kinds     its arguments in R order with their kinds (see model_convert();
#             `pools` names the pool the fuzz draws each from, by default
#             its kind's);
#   sizes     function(conv) of the converted arguments: the sizes the
#             rest reads, as a list `s`;
#   refusals  the library's refusals in the order it makes them, each
#             refuse(when(s), message(s)); R's refusal of a result beyond
#             any address space follows them;
#   type      the type of a successful result (NULL: `check` judges it all);
#   dim, length  function(s): its "dim", or its length as a plain vector
#             (neither: a scalar);
#   allocs    function(s): bytes of the R objects it makes, in order;
#   work      function(s): cells, draws or products it computes;
#   draws     function(s): uniforms it takes from R's stream (NA: `check`
#             replays them);
#   check     function(args, value, model, before) of a successful call's
#             value beyond its shape: the problems found;
#   valid     valid arguments by name, over the shared ones of
#             hostile_valid(); `coerced` the same values in other storage
#             (by default every argument through R's coercion);
#   failing   function(args, coerced): failing calls beyond the
#             conversions, by how they fail (list(size = , refusal = ), each
#             a list of case(args) or case(args, message));
#   conversion  function(args, coerced): the failing conversions, when the
#             standard ones do not apply;
#   warnings  warnings a call may give (those of R's coercions);
#   extra_pools  function(pools): items this entry adds to the fuzz's pools.
# An entry point without arguments that returns, say, a list of three is
#   hostile_entry("Trellisk_tableCPP", c(), type = "list", length = function(s) 3,
#                 check = function(args, value, model, before) ...)
hostile_entry <- function(name, kinds, sizes = function(conv) list(), refusals = list(),
                          type = "double", dim = NULL, length = NULL,
                          allocs = function(s) 8, work = function(s) 1, draws = function(s) 0,
                          check = NULL, valid = list(), coerced = NULL, failing = NULL,
                          conversion = NULL, warnings = hostile_allowed_warnings, pools = NULL,
                          extra_pools = NULL) {
  list(name = name, kinds = kinds, pools = if (is.null(pools)) kinds else pools, sizes = sizes,
       refusals = refusals, type = type, dim = dim, length = length, allocs = allocs,
       work = work, draws = draws, check = check, valid = valid, coerced = coerced,
       failing = failing, conversion = conversion, warnings = warnings,
       extra_pools = extra_pools)
}

refuse <- function(when, message) list(when = when, message = message)

# A failing call; its message is the model's when not given.
case <- function(args, message = NULL) list(args = args, message = message)

# The sizes of a matrix argument of observations: n rows, d columns, p pairs.
observation_sizes <- function(arg) {
  function(conv) {
    n <- as.double(conv[[arg]]$nrow)
    d <- as.double(conv[[arg]]$ncol)
    list(n = n, d = d, p = ((d - 1) * d) %/% 2)
  }
}
# checkColumns(): the message names pseudoObs whatever the argument's name.
columns_refusal <- refuse(function(s) s$d > hostile_max_columns,
                          function(s) count_refusal("pseudoObs", s$d, "columns"))
# A matrix of one row and too many columns for the library.
too_wide <- function() matrix(0.5, 1L, hostile_max_columns + 1L)
# One of 16384 columns, whose p x p result no address space holds.
too_large <- function() matrix(0.5, 1L, 16384L)

# The samplers, step by step in their order: the block size is refused
# first (negative by R, zero by the sampler), then supplied uniforms too
# short for what would be read, then the result is made (a negative extent
# refused by R); only then is anything read or drawn.
sampler_entry <- function(name, kinds, draws) {
  ev <- "blockSize" %in% names(kinds)
  supplied <- "factorU" %in% names(kinds)
  why <- if (ev) "nSamples * blockSize" else "nSamples"
  short <- function(s) supplied && s$n > 0 && (ev || s$d > 0)
  hostile_entry(
    name, kinds,
    sizes = function(conv) {
      n <- as.double(conv$nSamples)  # NA arrives as the smallest int
      m <- if (ev) as.double(conv$blockSize) else 1
      s <- list(n = if (is.na(n)) -2^31 else n, m = if (is.na(m)) -2^31 else m,
                d = as.double(conv$theta$length))
      if (supplied) {
        s$u <- conv$factorU$length
        s$rows <- conv$coordW$nrow
        s$cols <- conv$coordW$ncol
      }
      s
    },
    refusals = list(
      refuse(function(s) s$m < 0, function(s) negative_refusal(s$d)),
      refuse(function(s) ev && s$m == 0 && s$n > 0 && s$d > 0,
             function(s) exact("`blockSize` is 0; every sample needs at least 1 draw")),
      refuse(function(s) short(s) && s$u < s$n * s$m,
             function(s) short_refusal("factorU", s$u, s$n * s$m, why, "values")),
      refuse(function(s) short(s) && s$d > 0 && s$rows < s$n * s$m,
             function(s) short_refusal("coordW", s$rows, s$n * s$m, why, "rows")),
      refuse(function(s) short(s) && s$d > 0 && s$cols < s$d,
             function(s) short_refusal("coordW", s$cols, s$d, "length of theta", "columns")),
      refuse(function(s) s$n < 0, function(s) negative_refusal(s$d))
    ),
    dim = function(s) c(s$n, s$d),
    allocs = function(s) s$n * s$d * 8,
    work = function(s) if (!supplied || s$d > 0) s$n * s$m * (s$d + 1) else 0,
    draws = function(s) if (draws) s$n * s$m * (1 + s$d) else 0,
    failing = function(args, coerced) {
      negative <- args; negative$nSamples <- -1L
      empty <- negative; empty$theta <- numeric()
      cases <- list(size = list(case(negative, hostile_size_errors[["negative"]]),
                                case(empty, hostile_size_errors[["dims"]])),
                    refusal = list())
      if (ev) {
        negative_block <- args; negative_block$blockSize <- -2L
        empty_block <- args; empty_block$blockSize <- 0L
        cases$size <- c(cases$size, list(case(negative_block, hostile_size_errors[["negative"]])))
        cases$refusal <- list(case(empty_block))
      }
      if (supplied) {
        # Coerced arguments: the refusal comes after new objects were made.
        short_factor <- coerced; short_factor$factorU <- c(TRUE, FALSE)
        short_rows <- args; short_rows$coordW <- args$coordW[1:2, , drop = FALSE]
        short_cols <- args; short_cols$coordW <- args$coordW[, 1, drop = FALSE]
        cases$refusal <- c(cases$refusal, lapply(list(short_factor, short_rows, short_cols), case))
      }
      if (length(cases$refusal)) cases else cases["size"]
    }
  )
}

# The estimates over the pairs of a matrix of observations: the column
# count refused before anything is made.
pairs_entry <- function(name, kinds, ...) {
  hostile_entry(name, kinds, sizes = observation_sizes(names(kinds)[1]),
                refusals = list(columns_refusal), ...)
}
wide_refusal <- function(args, coerced) {
  list(refusal = list(case(c(list(too_wide()), args[-1]))))
}
# A refused allocation costs R a full collection before it gives up, so the
# result too large for any address space is the case repeated; the fuzz
# meets the merely unaffordable one.
covariance_failing <- function(args, coerced) {
  list(size = list(case(list(too_large()), hostile_size_errors[["large"]])),
       refusal = list(case(list(too_wide()))))
}

# Records with gaps: every pair estimated on its own common rows, the
# result followed (for a pair at least) by the columns' orders, n * d ints,
# and for the covariance by the p x n influences. The serial entries rank
# complete records first (n d doubles) and hold the window sums of every
# pair's influences, up to 2 n per pair. The covariances end with a
# divisor, as tailCovCPP's.
pairwise_entry <- function(name, kinds, covariance, serial) {
  pairs_entry(
    name, kinds,
    dim = function(s) if (covariance) c(s$p, s$p) else c(s$p, 4),
    allocs = function(s) {
      pairs <- s$p > 0
      c(if (covariance) s$p * s$p * 8 else s$p * 4 * 8,
        if (pairs) s$n * s$d * 4,
        if (covariance && pairs) s$p * s$n * 8,
        if (serial && pairs) s$n * s$d * 8,
        if (serial && covariance && pairs) s$p * s$n * 8)
    },
    # Per pair a pass over its rows; per column a sort.
    work = function(s) {
      w <- s$p * (s$n + 1) * 8 + s$n * s$d * log2(s$n + 2)
      if (covariance) w <- w + s$p * s$p * (s$n + 1)
      if (serial) 2 * w else w
    },
    check = function(args, value, model, before) pairwise_problems(covariance, args, value),
    valid = c(list(x = pairwise_gapped), if (covariance) list(divisor = 7)),
    extra_pools = function(pools) list(matrix = list(gaps6x4 = pairwise_gapped)),
    failing = function(args, coerced) {
      # Coerced scalars: the refusal comes after new objects were made. The
      # wide matrix itself is double, as for the other entries: a coerced
      # copy of that many cells per call moves the process's resident size
      # by malloc's whims, not by a leak.
      wide <- coerced; wide$x <- too_wide()
      cases <- list(refusal = list(case(wide)))
      if (covariance) {
        huge <- args; huge$x <- too_large()
        cases$size <- list(case(huge, hostile_size_errors[["large"]]))
      }
      cases
    }
  )
}

# The one-factor fit with diagonal weights at scale: a count of loadings
# (or columns) beyond 32-bit pair indices is refused, then arguments too
# short for the pairs or the loadings; the result is a plain double vector.
fit_solve_entry <- function(name, kinds, more = list(), ...) {
  by_columns <- "columns" %in% names(kinds)
  what <- if (by_columns) "one per pair of columns" else "one per pair of loadings"
  hostile_entry(
    name, kinds,
    sizes = function(conv) {
      if (by_columns) {
        count <- as.double(conv$columns)
        d <- if (is.na(count) || count < 0) 0 else count
      } else {
        count <- d <- as.double(conv$loadings$length)
      }
      s <- list(count = count, d = d, p = ((d - 1) * d) %/% 2, weights = conv$weights$length,
                estimates = conv$estimates$length)
      if (!is.null(conv$moments)) {
        s$n <- as.double(conv$moments$nrow)
        s$mcols <- conv$moments$ncol
        s$free <- conv$free$length
        # The sandwich's size is its count of nonzero flags (NA and NaN
        # among them); flags past the loadings are not read.
        flags <- conv$free$values[seq_len(d)]
        s$f <- sum(is.na(flags) | flags != 0)
      }
      if (!is.null(conv$probes)) {
        s$prows <- as.double(conv$probes$nrow)
        s$t <- as.double(conv$probes$ncol)
      }
      s
    },
    refusals = c(
      list(if (by_columns) {
        refuse(function(s) !is.na(s$count) && s$count > hostile_max_columns,
               function(s) count_refusal("`columns`", s$count, "columns"))
      } else {
        refuse(function(s) s$count > hostile_max_columns,
               function(s) count_refusal("`loadings`", s$count, "values"))
      }),
      list(refuse(function(s) !is.null(s$estimates) && s$estimates < s$p,
                  function(s) length_refusal("estimates", s$estimates, s$p, what)),
           refuse(function(s) s$weights < s$p,
                  function(s) length_refusal("weights", s$weights, s$p, what))),
      more),
    valid = fit_solve_valid[names(kinds)],
    check = function(args, value, model, before) {
      names(args) <- names(kinds)
      fit_solve_problems(list(name = name), args, value)
    },
    failing = function(args, coerced) {
      # Coerced arguments for some: the refusal comes after new objects were
      # made. The count refusals take double vectors, as for the other
      # entries.
      changed <- function(base, ...) utils::modifyList(base, list(...))
      wide <- if (by_columns) changed(args, columns = hostile_max_columns + 1L)
              else changed(args, loadings = rep(0.5, hostile_max_columns + 1L))
      refusal <- list(case(changed(coerced, weights = c(TRUE, FALSE))), case(wide))
      probed <- "probes" %in% names(kinds)
      refusal <- c(refusal, if ("moments" %in% names(kinds)) {
        c(list(case(changed(coerced, free = c(TRUE, FALSE))),
               case(changed(args, moments = args$moments[, if (probed) 1:5 else 1:6]))),
          if (probed) list(case(changed(args, probes = args$probes[-1, , drop = FALSE]))))
      } else {
        list(case(changed(args, estimates = 0.5)))
      })
      list(refusal = refusal)
    },
    ...
  )
}

# The law of the count of exceeding columns, or the chance that all
# exceed: coefficients in [0, 1] and levels in (0, 700], one level per
# coefficient, are checked in that order, column after column (the first
# column in fault decides the message). The law is (d + 1) x 1, or
# (d + 1) x (1 + d) with the derivatives, its columns counted up to
# 46341; the joint chance is 1 x 1 or 1 x (1 + d), its columns counted in
# ints, so no vector R can make is too long for it.
exceedance_entry <- function(name, joint) {
  most <- if (joint) .Machine$integer.max - 1 else hostile_max_columns
  hostile_entry(
    name, c(coefficients = "vector", levels = "vector", gradient = "int"),
    pools = c(coefficients = "unit_values", levels = "level_values", gradient = "int"),
    sizes = function(conv) {
      d <- conv$coefficients$length
      list(d = d, levels = conv$levels$length, c = conv$coefficients$values,
           z = conv$levels$values[seq_len(d)],
           width = if (is.na(conv$gradient) || conv$gradient != 0L) 1 + d else 1)
    },
    refusals = list(
      refuse(function(s) s$d > most,
             function(s) count_refusal("`coefficients`", s$d, "values", most)),
      refuse(function(s) s$levels < s$d,
             function(s) length_refusal("levels", s$levels, s$d, "one per coefficient")),
      refuse(function(s) any(level_faults(s)), function(s) level_refusal(s))),
    dim = function(s) c(if (joint) 1 else s$d + 1, s$width),
    allocs = function(s) 8 * (if (joint) 1 else s$d + 1) * s$width,
    # The law convolves a law of d + 1 counts per shock count and level;
    # the joint chance carries one number per shock count across levels.
    work = function(s) {
      states <- if (s$d) Trellisk:::exceedance_states(max(s$z)) else 1
      states * (if (joint) states + s$d + 1 else (s$d + 1)^2) * (length(unique(s$z)) + 1)
    },
    check = function(args, value, model, before) {
      if (joint) joint_problems(args, value, model) else law_problems(value)
    },
    valid = list(coefficients = c(0.3, 0.5, 0.9), levels = c(0.1, 0.05, 0.1), gradient = 1L),
    coerced = list(coefficients = c(0L, 1L, 0L), levels = c(TRUE, TRUE, TRUE), gradient = 1.5),
    failing = function(args, coerced) {
      with <- function(...) utils::modifyList(args, list(...))
      refusal <- list(case(with(levels = 0.1)), case(with(coefficients = c(0.3, 1.5, 0.9))),
                      case(with(levels = c(0.1, -1, 0.1))))
      if (!joint) {
        wide <- hostile_max_columns + 1L
        refusal <- c(refusal, list(case(with(coefficients = rep(0.5, wide), levels = rep(0.1, wide)))))
      }
      list(refusal = refusal)
    },
    # Both draw from the same pools; the law adds them.
    extra_pools = if (!joint) function(pools) {
      set.seed(3)
      list(unit_values = list(
        `numeric(0)` = numeric(), u1 = runif(1), u3 = runif(3), u20 = runif(20), ends = c(0, 1, 0.5),
        na = c(0.5, NA), neg = c(0.2, -0.1), big = c(2, 0.5), int01 = c(0L, 1L), lgl = c(TRUE, FALSE),
        chr = "a", `NULL` = NULL, list1 = list(0.5)),
        level_values = list(
          small = c(0.01, 0.02, 0.01), u3 = runif(3), l20 = rep(c(0.05, 0.2), 10), one = 1,
          many = 1:20, zero = c(0, 0.1, 0.1), huge = c(800, 1, 1), inf = c(Inf, 1, 1),
          nan = c(NaN, 1, 1), short = 0.1, top = c(700, 700, 700), chr = "1", `NULL` = NULL))
    })
}

# The grouped model's limit, its exact sampler (`sampler`) and its stable
# tail function: the columns in groups, `group` whole numbers from 1 to
# length(groupShare), each share the chance that a common shock reaches
# the group. The library refuses a group of the wrong length, then a group
# out of range, then a share outside [0, 1], before the sampler makes its
# result (a negative extent refused by R) or the tail function asks for
# as many columns of points as theta has.
grouped_entry <- function(name, kinds, sampler) {
  hostile_entry(
    name, kinds,
    pools = replace(kinds, c("points", "theta", "group", "groupShare")[c(!sampler, TRUE, TRUE, TRUE)],
                    c("grouped_points", "grouped_theta", "groups", "shares")[c(!sampler, TRUE, TRUE, TRUE)]),
    sizes = function(conv) {
      s <- list(d = as.double(conv$theta$length), theta = conv$theta$values,
                family = conv$family, group = suppressWarnings(as.integer(conv$group$values)),
                share = conv$groupShare$values)
      if (sampler) {
        n <- as.double(conv$nSamples)  # NA arrives as the smallest int
        s$n <- if (is.na(n)) -2^31 else n
      } else {
        s$n <- as.double(conv$points$nrow)
        s$cols <- conv$points$ncol
      }
      s
    },
    refusals = list(
      refuse(function(s) length(s$group) != s$d,
             function(s) exact("group must have one entry per column of theta")),
      refuse(function(s) any(is.na(s$group) | s$group < 1L | s$group > length(s$share)),
             function(s) exact("group must hold whole numbers from 1 to length(groupShare)")),
      refuse(function(s) any(is.na(s$share) | s$share < 0 | s$share > 1),
             function(s) exact("groupShare must lie in [0, 1]")),
      if (sampler) refuse(function(s) s$n < 0, function(s) negative_refusal(s$d))
      else refuse(function(s) s$cols < s$d, function(s) {
        short_refusal("points", s$cols, s$d, "length of theta", "columns")
      })),
    dim = if (sampler) function(s) c(s$n, s$d),
    length = if (!sampler) function(s) s$n,
    allocs = function(s) if (sampler) s$n * s$d * 8 else s$n * 8,
    # A row of the sampler takes common shocks until each column is reached
    # or passed, column j closing at rate c_j + share (1 - c_j); the tail
    # function sorts a row and runs over its groups at each column. The
    # replay in R costs the more.
    work = function(s) {
      groups <- length(s$share)
      if (!sampler) return(4 * s$n * (s$d * (groups + 2) + 1))
      c <- grouped_coefficients(s)
      share <- s$share[s$group]
      open <- !is.na(c) & c >= 0 & c < 1 & share > 0
      rate <- min(1, c[open] + share[open] * (1 - c[open]))
      s$n * ((s$d + 1) * 8 + s$d / rate + groups)
    },
    draws = function(s) if (sampler) NA else 0,
    check = function(args, value, model, before) {
      if (sampler) grouped_limit_problems(model, value, before)
      else grouped_tail_problems(model, args, value)
    },
    valid = list(theta = c(0.3, 0.6, 0.45), group = c(1L, 2L, 1L), groupShare = c(0.7, 1),
                 points = matrix(c(0.2, 0.9, 0.5, 1, 0.7, 0.3, 0.5, 0.6, 2, 0.1, 0.5, 0.5), 4, 3)),
    failing = function(args, coerced) {
      with <- function(base, ...) utils::modifyList(base, list(...))
      # Coerced arguments for some: the refusal comes after new objects were
      # made.
      refusal <- list(case(with(args, group = c(1L, 2L))),
                      case(with(coerced, group = c(1, 3, 1) + 0i)),
                      case(with(args, group = c(1L, NA, 1L))),
                      case(with(coerced, groupShare = c(0.7, 1.5))),
                      case(with(args, groupShare = c(NA, 1))))
      if (sampler) {
        negative <- with(args, nSamples = -1L)
        empty <- with(negative, theta = numeric(), group = integer())
        list(size = list(case(negative, hostile_size_errors[["negative"]]),
                         case(empty, hostile_size_errors[["dims"]])),
             refusal = refusal)
      } else {
        list(refusal = c(refusal, list(case(with(args, points = args$points[, 1:2])))))
      }
    },
    # Pools mostly of matching lengths (three columns, groups of at most
    # two and shares of two or more), their values the hostile ones: a
    # draw of five arguments from the shared pools would seldom succeed.
    extra_pools = if (sampler) function(pools) {
      set.seed(5)
      v <- pools$vector
      list(
        grouped_theta = c(v[c("u3", "specials", "1:3", "lgl", "raw3", "numeric(0)", "u2", "u64")],
                          list(t3 = c(0.2, 0.5, 0.8), t3b = runif(3), cplx3 = c(0.5 + 1i, 0.2, 0.9),
                               wild3 = c(-1, 2, 1e308), inf3 = c(Inf, -Inf, 0.5), zero3 = c(0, 0, 0),
                               one3 = c(1, 1, 1), int3 = c(0L, 1L, 0L))),
        groups = list(
          g112 = c(1L, 1L, 2L), g212 = c(2L, 1L, 2L), g111 = c(1L, 1L, 1L), g121 = c(1L, 2L, 1L),
          g211 = c(2L, 1L, 1L), g122 = c(1L, 2L, 2L), g221 = c(2L, 2L, 1L), dbl3 = c(1.9, 2, 1),
          lgl3 = c(TRUE, TRUE, TRUE), cplx3 = c(1, 2, 1) + 0i, `1:3` = 1:3, zero3 = c(0L, 1L, 1L),
          na3 = c(1L, NA, 1L), huge3 = c(1e10, 1, 1), `integer(0)` = integer(), g12 = 1:2,
          g64 = rep(1:2, 32)),
        shares = list(
          s2 = c(0.3, 0.8), zeros = c(0, 0), small = c(0.01, 0.5), lgl = c(TRUE, FALSE),
          s3 = c(1, 0.4, 0), ones = c(1, 1, 1), s3b = runif(3), s4 = c(0.9, 0.1, 1, 0.5), s1 = 0.5,
          one = 1, na = c(0.5, NA), neg = c(-0.1, 0.5), big = c(0.5, 1.5), `numeric(0)` = numeric()),
        grouped_points = c(
          pools$matrix[c("2x3", "5x3", "64x3", "4x4", "3x12", "lgl2x3", "na3x3", "ones3x3", "0x3",
                         "tall5000x3", "3x2", "1x1", "int3x2", "forged3x3on6", "chr2x2")],
          list(inf3x3 = matrix(c(Inf, 1, 0, -Inf, 2, 0, 0.5, NaN, 0), 3),
               ties4x3 = matrix(c(1, 1, 0, 2, 1, 1, 0, 2, 1, 0, 0, 2), 4))))
    })
}

# The grouped model at a finite block: its samplers (`kind` "supplied" or
# "drawn") and its distribution function ("cdf"), the columns in groups,
# `group` whole numbers from 1 to length(groupTheta), one parameter per
# group. The library refuses a group of the wrong length, then one out of
# range; the samplers then the block size (negative by R, zero by the
# sampler), supplied uniforms too short (the groups' only where some group
# takes a uniform: its generator not the constant 1), and make the result
# (a negative extent refused by R); the distribution function asks for as
# many columns of points and complements as theta has, and as many rows of
# complements as of points.
grouped_finite_entry <- function(name, kinds, kind) {
  cdf <- kind == "cdf"
  supplied <- kind == "supplied"
  why <- "nSamples * blockSize"
  hostile_entry(
    name, kinds,
    pools = replace(kinds, c("theta", "group", "groupTheta",
                             if (cdf) c("points", "complements", "complement")
                             else c("nSamples", "blockSize"),
                             if (supplied) c("factorU", "groupV", "coordW")),
                    c("finite_theta", "finite_groups", "group_phis",
                      if (cdf) c("grouped_points", "grouped_complements", "grouped_counts")
                      else c("grouped_counts", "grouped_counts"),
                      if (supplied) c("grouped_factors", "grouped_uniforms", "grouped_uniforms"))),
    sizes = function(conv) {
      s <- list(d = as.double(conv$theta$length), family = conv$family,
                group = suppressWarnings(as.integer(conv$group$values)),
                phi = conv$groupTheta$values)
      s$k <- length(s$phi)
      tied <- if (s$k) grouped_generator(rep(0, s$k), 2L, s$phi, s$family) else logical()
      s$drawing <- sum(!(!is.na(tied) & tied == 1))
      if (cdf) {
        s$n <- as.double(conv$points$nrow)
        s$cols <- conv$points$ncol
        s$crows <- conv$complements$nrow
        s$ccols <- conv$complements$ncol
      } else {
        n <- as.double(conv$nSamples)  # NA arrives as the smallest int
        m <- as.double(conv$blockSize)
        s$n <- if (is.na(n)) -2^31 else n
        s$m <- if (is.na(m)) -2^31 else m
      }
      if (supplied) {
        s$u <- conv$factorU$length
        s$vrows <- conv$groupV$nrow
        s$vcols <- conv$groupV$ncol
        s$rows <- conv$coordW$nrow
        s$wcols <- conv$coordW$ncol
      }
      s
    },
    refusals = c(
      list(refuse(function(s) length(s$group) != s$d,
                  function(s) exact("group must have one entry per column of theta")),
           refuse(function(s) any(is.na(s$group) | s$group < 1L | s$group > s$k),
                  function(s) exact("group must hold whole numbers from 1 to length(groupTheta)"))),
      if (cdf) {
        list(refuse(function(s) s$cols < s$d,
                    function(s) short_refusal("points", s$cols, s$d, "length of theta", "columns")),
             refuse(function(s) s$crows < s$n,
                    function(s) short_refusal("complements", s$crows, s$n, "rows of points", "rows")),
             refuse(function(s) s$ccols < s$d, function(s) {
               short_refusal("complements", s$ccols, s$d, "length of theta", "columns")
             }))
      } else {
        read <- function(s) supplied && s$n > 0 && s$d > 0
        list(refuse(function(s) s$m < 0, function(s) negative_refusal(s$d)),
             refuse(function(s) s$m == 0 && s$n > 0 && s$d > 0,
                    function(s) exact("`blockSize` is 0; every sample needs at least 1 draw")),
             refuse(function(s) read(s) && s$u < s$n * s$m,
                    function(s) short_refusal("factorU", s$u, s$n * s$m, why, "values")),
             refuse(function(s) read(s) && s$drawing > 0 && s$vrows < s$n * s$m,
                    function(s) short_refusal("groupV", s$vrows, s$n * s$m, why, "rows")),
             refuse(function(s) read(s) && s$drawing > 0 && s$vcols < s$k, function(s) {
               short_refusal("groupV", s$vcols, s$k, "length of groupTheta", "columns")
             }),
             refuse(function(s) read(s) && s$rows < s$n * s$m,
                    function(s) short_refusal("coordW", s$rows, s$n * s$m, why, "rows")),
             refuse(function(s) read(s) && s$wcols < s$d,
                    function(s) short_refusal("coordW", s$wcols, s$d, "length of theta", "columns")),
             refuse(function(s) s$n < 0, function(s) negative_refusal(s$d)))
      }),
    dim = if (!cdf) function(s) c(s$n, s$d),
    length = if (cdf) function(s) s$n,
    allocs = function(s) if (cdf) s$n * 8 else s$n * s$d * 8,
    # The distribution function: per interval between sorted coordinates an
    # outer rule of 15 nodes, at each two inner ones over a group's columns.
    work = function(s) {
      if (cdf) return(s$n * (s$d + 1) * (s$d + 1) * 15 * 30)
      s$n * max(s$m, 0) * (s$d + 1 + s$k)
    },
    draws = function(s) {
      if (kind == "drawn" && s$n > 0 && s$m > 0) s$n * s$m * (1 + s$drawing + s$d) else 0
    },
    check = if (kind == "drawn") function(args, value, model, before) {
      grouped_drawn_problems(args, value, model, before)
    },
    valid = c(list(theta = c(0.3, 0.6, 0.45), group = c(1L, 2L, 1L), groupTheta = c(0.7, 1),
                   points = matrix(c(0.2, 0.9, 0.5, 1, 0.7, 0.3, 0.5, 0.6, 0.1, 0.5, 0.5, 1), 4, 3),
                   complements = 1 - matrix(c(0.2, 0.9, 0.5, 1, 0.7, 0.3, 0.5, 0.6, 0.1, 0.5, 0.5,
                                              1), 4, 3)),
              if (supplied) list(coordW = matrix(seq(0.05, 0.95, length.out = 18), 6, 3),
                                 groupV = matrix(seq(0.9, 0.1, length.out = 12), 6, 2))),
    # Pools of matching sizes (three columns, two groups, six draws), their
    # values the hostile ones: a draw of up to nine arguments from the
    # shared pools would seldom succeed.
    extra_pools = if (supplied) function(pools) {
      set.seed(7)
      m <- pools$matrix
      list(
        grouped_counts = list(`0L` = 0L, `1L` = 1L, `2L` = 2L, `3L` = 3L, `-1L` = -1L,
                              NA_int = NA_integer_, `2.9` = 2.9, `TRUE` = TRUE, `2+0i` = 2 + 0i,
                              `1.5` = 1.5, `3+0i` = 3 + 0i),
        finite_theta = list(t3 = c(0.2, 0.5, 0.8), t3b = runif(3), u3 = runif(3),
                            one3 = c(1, 1, 1), zero3 = c(0, 0, 0), int3 = c(0L, 1L, 0L),
                            big3 = c(2, 40, 1e4), specials = c(NA, NaN, 0.5),
                            wild3 = c(-1, 2, 1e308), lgl3 = c(TRUE, FALSE, TRUE), u2 = runif(2)),
        finite_groups = list(g112 = c(1L, 1L, 2L), g212 = c(2L, 1L, 2L), g111 = c(1L, 1L, 1L),
                             g121 = c(1L, 2L, 1L), g122 = c(1, 2, 2), g221 = c(2L, 2L, 1L),
                             g211 = c(2L, 1L, 1L), cplx3 = c(1, 2, 1) + 0i,
                             lgl3 = c(TRUE, TRUE, TRUE), g123 = 1:3, zero3 = c(0L, 1L, 1L),
                             na3 = c(1L, NA, 1L), g12 = 1:2),
        group_phis = list(
          p2 = c(0.7, 1), p2b = c(0.3, 0.5), tops = c(1, 1), p3 = c(0.2, 0.9, 1), p3b = c(0.5, 0.5, 0.4),
          p1 = 0.5, na = c(NA, 0.5), nan = c(0.5, NaN), wild = c(-1, 2), inf = c(Inf, 0.5),
          lgl = c(TRUE, FALSE), int = c(1L, 0L), big = c(1e3, 5), pi2 = c(pi / 2, 1.2)),
        grouped_factors = list(u6 = runif(6), u12 = runif(12), u64 = runif(64), u2 = runif(2),
                               `numeric(0)` = numeric(), specials6 = c(NA, NaN, 0, 1, Inf, 0.5),
                               lgl6 = rep(c(TRUE, FALSE), 3), cplx6 = runif(6) + 0i),
        grouped_uniforms = c(m[c("2x3", "lgl2x3")], list(
          `6x3` = matrix(runif(18), 6), `12x3` = matrix(runif(36), 12), `64x4` = matrix(runif(256), 64),
          `9x3` = matrix(runif(27), 9), `6x2` = matrix(runif(12), 6), `6x1` = matrix(runif(6), 6),
          na6x3 = matrix(c(NA, NaN, 0, 1, Inf, 0.5), 6, 3), int6x3 = matrix(0:1, 6, 3))),
        grouped_complements = c(m[c("2x3", "5x3", "64x3", "3x12", "3x2", "lgl2x3", "na3x3",
                                    "ones3x3")],
                                list(zeros6x3 = matrix(0, 6, 3), `6x3` = matrix(runif(18), 6))))
    },
    failing = function(args, coerced) {
      with <- function(base, ...) utils::modifyList(base, list(...))
      # Coerced arguments for some: the refusal comes after new objects were
      # made.
      refusal <- list(case(with(args, group = c(1L, 2L))),
                      case(with(coerced, group = c(1, 3, 1) + 0i)),
                      case(with(args, group = c(1L, NA, 1L))))
      if (cdf) {
        return(list(refusal = c(refusal, list(case(with(args, points = args$points[, 1:2])),
                                              case(with(coerced, complements = args$complements[1:2, ]))))))
      }
      negative <- with(args, nSamples = -1L)
      empty <- with(negative, theta = numeric(), group = integer())
      refusal <- c(refusal, list(case(with(args, blockSize = 0L))))
      if (supplied) {
        refusal <- c(refusal, list(case(with(coerced, factorU = c(TRUE, FALSE))),
                                   case(with(args, groupV = args$groupV[1:2, , drop = FALSE])),
                                   case(with(args, groupV = args$groupV[, 1, drop = FALSE])),
                                   case(with(args, coordW = args$coordW[1:2, , drop = FALSE]))))
      }
      list(size = list(case(negative, hostile_size_errors[["negative"]]),
                       case(empty, hostile_size_errors[["dims"]]),
                       case(with(args, blockSize = -2L), hostile_size_errors[["negative"]])),
           refusal = refusal)
    })
}

# The generator as the library evaluates it, for the records' sizes.
grouped_generator <- function(points, quantity, theta, family) {
  .Call("Trellisk_generatorVecCPP", as.double(points), quantity, as.double(theta), family,
        PACKAGE = "Trellisk")
}

# The drawn sampler replayed: the same stream's uniforms, laid out as the
# documented order says (per draw the common factor, the drawing groups'
# uniforms, the columns'), given to the supplied sampler, must give the
# same sample and move the stream by as much.
grouped_drawn_problems <- function(args, value, model, before) {
  s <- model$plan$sizes
  after <- .Random.seed
  assign(".Random.seed", before, envir = globalenv())
  on.exit(assign(".Random.seed", after, envir = globalenv()))
  rows <- s$n * s$m
  if (rows <= 0) return(NULL)
  tied <- grouped_generator(rep(0, s$k), 2L, s$phi, s$family)
  drawing <- which(!(!is.na(tied) & tied == 1))
  all <- matrix(runif(rows * (1 + length(drawing) + s$d)), rows, byrow = TRUE)
  v <- matrix(0.5, rows, s$k)
  v[, drawing] <- all[, 1 + seq_along(drawing)]
  w <- all[, 1 + length(drawing) + seq_len(s$d), drop = FALSE]
  replay <- .Call("Trellisk_randGenGroupedCPP", args[[1]], args[[2]], args[[3]], args[[4]],
                  args[[5]], all[, 1], v, w, args[[6]], PACKAGE = "Trellisk")
  c(if (!identical(replay, value)) "sample differs from the supplied sampler's on its uniforms",
    if (!identical(.Random.seed, after)) "random stream moved by the wrong count")
}

hostile_entries <- list(
  hostile_entry(
    "Trellisk_generatorCPP",
    c(point = "double", quantity = "int", theta = "double", family = "int")),
  # The generator at many points in one call: one value per point, each
  # the scalar entry's double for that point and its theta. Points and
  # theta must be as long as each other, which is refused after the
  # conversions.
  hostile_entry(
    "Trellisk_generatorVecCPP",
    c(points = "vector", quantity = "int", theta = "vector", family = "int"),
    sizes = function(conv) list(n = conv$points$length, k = conv$theta$length),
    refusals = list(refuse(function(s) s$k != s$n, function(s) {
      length_refusal("theta", s$k, s$n, "one per value of `points`")
    })),
    length = function(s) s$n, allocs = function(s) 8 * s$n, work = function(s) s$n,
    check = function(args, value, model, before) generator_vec_problems(args, value),
    valid = list(points = c(0.2, 0.5, 0.9), quantity = 2L, theta = c(0.3, 0.6, 0.45), family = 1L),
    failing = function(args, coerced) {
      # Coerced arguments for one: the refusal comes after new objects were
      # made.
      short <- args; short$theta <- c(0.3, 0.6)
      long <- coerced; long$theta <- c(TRUE, FALSE, TRUE, TRUE)
      list(refusal = list(case(short), case(long)))
    }),
  sampler_entry("Trellisk_randGenCPP",
                c(nSamples = "int", family = "int", theta = "vector", factorU = "vector",
                  coordW = "matrix"), draws = FALSE),
  sampler_entry("Trellisk_randGenCPP_2",
                c(nSamples = "int", family = "int", theta = "vector"), draws = TRUE),
  sampler_entry("Trellisk_randGen_ev_CPP",
                c(nSamples = "int", family = "int", theta = "vector", factorU = "vector",
                  coordW = "matrix", blockSize = "int"), draws = FALSE),
  sampler_entry("Trellisk_randGen_ev_CPP_2",
                c(nSamples = "int", family = "int", theta = "vector", blockSize = "int"),
                draws = TRUE),
  pairs_entry("Trellisk_estimCov_ev_CPP", c(pseudoObs = "matrix"),
              dim = function(s) c(s$p, s$p), allocs = function(s) s$p * s$p * 8,
              work = function(s) s$p * s$p * (s$n + 1), failing = covariance_failing),
  # With ranks the p x n influences follow the result.
  pairs_entry("Trellisk_estimCovRanks_ev_CPP", c(pseudoObs = "matrix"),
              dim = function(s) c(s$p, s$p), allocs = function(s) c(s$p * s$p * 8, s$p * s$n * 8),
              work = function(s) s$p * s$p * (s$n + 1), failing = covariance_failing),
  # Either covariance over a divisor, in the pass that finishes it.
  hostile_entry("Trellisk_tailCovCPP", c(pseudoObs = "matrix", ranks = "int", divisor = "double"),
                sizes = function(conv) {
                  c(observation_sizes("pseudoObs")(conv), list(ranks = conv$ranks))
                },
                refusals = list(columns_refusal), dim = function(s) c(s$p, s$p),
                allocs = function(s) {
                  c(s$p * s$p * 8, if (!identical(s$ranks, 0L) && s$p > 0) s$p * s$n * 8)
                },
                work = function(s) s$p * s$p * (s$n + 1), valid = list(divisor = 7),
                failing = function(args, coerced) {
                  large <- args; large$pseudoObs <- too_large()
                  wide <- args; wide$pseudoObs <- too_wide()
                  list(size = list(case(large, hostile_size_errors[["large"]])),
                       refusal = list(case(wide)))
                }),
  pairs_entry("Trellisk_estimVar_ev_CPP", c(pseudoObs = "matrix", ranks = "int"),
              length = function(s) s$p, allocs = function(s) s$p * 8,
              work = function(s) s$p * (s$n + 1) + s$n * s$d, failing = wide_refusal),
  hostile_entry("Trellisk_pseudoObsCPP", c(x = "matrix"), sizes = observation_sizes("x"),
                dim = function(s) c(s$n, s$d), allocs = function(s) s$n * s$d * 8,
                work = function(s) s$n * s$d, valid = list(x = matrix(c(3, 1, 2, 2, 5, 4), 3, 2))),
  hostile_entry("Trellisk_distinctValuesCPP", c(x = "matrix"), sizes = observation_sizes("x"),
                type = "integer", length = function(s) s$d, allocs = function(s) s$d * 4,
                work = function(s) s$n * s$d, valid = list(x = matrix(c(3, 1, 2, 2, 5, 4), 3, 2))),
  # A list of the rows with equal columns, and the pairs' counts of them.
  hostile_entry("Trellisk_equalRowsCPP", c(x = "matrix"), sizes = observation_sizes("x"),
                type = "list", length = function(s) 3, allocs = function(s) 8,
                work = function(s) s$n * s$d, valid = list(x = matrix(c(3, 1, 2, 2, 5, 4), 3, 2))),
  pairs_entry("Trellisk_meanMaximaCPP", c(pseudoObs = "matrix"),
              length = function(s) s$p, allocs = function(s) s$p * 8,
              work = function(s) s$p * (s$n + 1) + s$n * s$d, failing = wide_refusal),
  # The model: the copula's distribution function and the stable tail
  # function of its limit, one value per row of `points`. Every interval
  # between sorted coordinates is a quadrature of up to d factors at 15
  # nodes.
  hostile_entry(
    "Trellisk_copulaCdfCPP",
    c(points = "matrix", complements = "matrix", theta = "vector", family = "int",
      complement = "int"),
    sizes = function(conv) {
      list(n = as.double(conv$points$nrow), d = as.double(conv$theta$length),
           cols = conv$points$ncol, crows = conv$complements$nrow, ccols = conv$complements$ncol)
    },
    refusals = list(
      refuse(function(s) s$cols < s$d,
             function(s) short_refusal("points", s$cols, s$d, "length of theta", "columns")),
      refuse(function(s) s$crows < s$n,
             function(s) short_refusal("complements", s$crows, s$n, "rows of points", "rows")),
      refuse(function(s) s$ccols < s$d,
             function(s) short_refusal("complements", s$ccols, s$d, "length of theta", "columns"))),
    length = function(s) s$n, allocs = function(s) s$n * 8,
    work = function(s) s$n * (s$d + 1) * s$d * 15,
    failing = function(args, coerced) {
      narrow <- args; narrow$points <- args$points[, 1, drop = FALSE]
      # Coerced arguments: the refusal comes after new objects were made.
      few_rows <- coerced; few_rows$complements <- args$complements[1:2, ]
      list(refusal = list(case(narrow), case(few_rows)))
    }),
  hostile_entry(
    "Trellisk_stableTailCPP", c(points = "matrix", theta = "vector", family = "int"),
    sizes = function(conv) {
      list(n = as.double(conv$points$nrow), d = as.double(conv$theta$length),
           cols = conv$points$ncol)
    },
    refusals = list(refuse(function(s) s$cols < s$d, function(s) {
      short_refusal("points", s$cols, s$d, "length of theta", "columns")
    })),
    length = function(s) s$n, allocs = function(s) s$n * 8, work = function(s) s$n * (s$d + 1),
    failing = function(args, coerced) {
      narrow <- args; narrow$points <- args$points[, 1, drop = FALSE]
      list(refusal = list(case(narrow)))
    }),
  # The exact sampler of the limit: a handful of shocks per sample, the
  # count of draws found by replaying them in R.
  hostile_entry(
    "Trellisk_randGen_evLimit_CPP", c(nSamples = "int", family = "int", theta = "vector"),
    sizes = function(conv) {
      n <- as.double(conv$nSamples)
      list(n = if (is.na(n)) -2^31 else n, d = as.double(conv$theta$length))
    },
    refusals = list(refuse(function(s) s$n < 0, function(s) negative_refusal(s$d))),
    dim = function(s) c(s$n, s$d), allocs = function(s) s$n * s$d * 8,
    work = function(s) s$n * (s$d + 1) * 8, draws = function(s) NA,
    check = function(args, value, model, before) ev_limit_problems(args, value, before),
    failing = function(args, coerced) {
      negative <- args; negative$nSamples <- -1L
      empty <- negative; empty$theta <- numeric()
      list(size = list(case(negative, hostile_size_errors[["negative"]]),
                       case(empty, hostile_size_errors[["dims"]])))
    }),
  # The moments of the one-factor fit: n x (n + d), refusing weights and
  # loadings shorter than the pairs and columns before reading anything; G
  # costs about n^2 per pair.
  hostile_entry(
    "Trellisk_fitMomentsCPP",
    c(pseudoObs = "matrix", ranks = "int", weights = "vector", loadings = "vector"),
    sizes = function(conv) {
      c(observation_sizes("pseudoObs")(conv),
        list(weights = conv$weights$length, loadings = conv$loadings$length))
    },
    refusals = list(
      columns_refusal,
      refuse(function(s) s$weights < s$p, function(s) {
        length_refusal("weights", s$weights, s$p, "one per pair of columns of pseudoObs")
      }),
      refuse(function(s) s$loadings < s$d, function(s) {
        length_refusal("loadings", s$loadings, s$d, "one per column of pseudoObs")
      })),
    dim = function(s) c(s$n, s$n + s$d), allocs = function(s) s$n * (s$n + s$d) * 8,
    work = function(s) s$p * s$n * (s$n + 3) + s$n * s$d,
    failing = function(args, coerced) {
      short_weights <- coerced; short_weights$weights <- logical()
      short_loadings <- args; short_loadings$loadings <- 0.5
      wide <- args; wide$pseudoObs <- too_wide()
      list(refusal = list(case(short_weights), case(short_loadings), case(wide)))
    }),
  # The same pass without G: (n + L) x (d + t + 1) for t probes of n + L
  # rows, L the lag as the windows take it; no n x n anywhere.
  hostile_entry(
    "Trellisk_fitProbeMomentsCPP",
    c(pseudoObs = "matrix", ranks = "int", weights = "vector", loadings = "vector",
      probes = "matrix", lag = "int"),
    sizes = function(conv) {
      s <- c(observation_sizes("pseudoObs")(conv),
             list(weights = conv$weights$length, loadings = conv$loadings$length,
                  prows = as.double(conv$probes$nrow), t = as.double(conv$probes$ncol)))
      lag <- as.double(conv$lag)
      lag <- if (is.na(lag) || lag < 0 || s$n < 1) 0 else min(lag, s$n - 1)
      s$rows <- s$n + lag
      s$ld <- ceiling(s$rows / 8) * 8
      s
    },
    refusals = list(
      columns_refusal,
      refuse(function(s) s$weights < s$p, function(s) {
        length_refusal("weights", s$weights, s$p, "one per pair of columns of pseudoObs")
      }),
      refuse(function(s) s$prows != s$rows, function(s) {
        length_refusal("probes", s$prows, s$rows, "n + lag", "rows")
      }),
      refuse(function(s) s$loadings < s$d, function(s) {
        length_refusal("loadings", s$loadings, s$d, "one per column of pseudoObs")
      })),
    dim = function(s) c(s$rows, s$d + s$t + 1),
    allocs = function(s) {
      c(s$rows * (s$d + s$t + 1) * 8, if (s$p > 0 && s$n > 0) min(2^26, (s$p + 3) * s$ld * 8),
        s$d * s$ld * 8, 2 * s$ld * ceiling(s$t / 8) * 8 * 8)
    },
    work = function(s) s$p * s$n * (s$t + 3) + s$n * s$d,
    valid = list(probes = matrix(c(1, -1, 1, 1, -1, -1, 1, -1, 1, 1, -1, 1), 6)),
    pools = c(pseudoObs = "probe_obs", ranks = "int", weights = "probe_vectors",
              loadings = "probe_short", probes = "probes_obs", lag = "int"),
    extra_pools = function(pools) probe_pools(pools),
    failing = function(args, coerced) {
      short_weights <- coerced; short_weights$weights <- logical()
      short_loadings <- args; short_loadings$loadings <- 0.5
      short_probes <- args; short_probes$probes <- args$probes[-1, , drop = FALSE]
      wide <- args; wide$pseudoObs <- too_wide()
      list(refusal = list(case(short_weights), case(short_loadings), case(short_probes),
                          case(wide)))
    }),
  # Every pair's influences for the fit's test: n x p.
  pairs_entry("Trellisk_fitInfluencesCPP", c(pseudoObs = "matrix", ranks = "int"),
              dim = function(s) c(s$n, s$p), allocs = function(s) s$n * s$p * 8,
              work = function(s) s$p * (s$n + 1) + s$n * s$d, failing = wide_refusal),
  # Records with gaps, and serially dependent rows: the same results by the
  # Bartlett kernel with `lag` (any int: below 0 it is 0, beyond the rows
  # less one it is that), on complete records too.
  pairwise_entry("Trellisk_pairwiseTailCPP", c(x = "matrix", ranks = "int", minRows = "int"),
                 covariance = FALSE, serial = FALSE),
  pairwise_entry("Trellisk_pairwiseCovCPP",
                 c(x = "matrix", ranks = "int", minRows = "int", divisor = "double"),
                 covariance = TRUE, serial = FALSE),
  pairwise_entry("Trellisk_serialTailCPP",
                 c(x = "matrix", ranks = "int", minRows = "int", lag = "int"),
                 covariance = FALSE, serial = TRUE),
  pairwise_entry("Trellisk_serialCovCPP",
                 c(x = "matrix", ranks = "int", minRows = "int", lag = "int", divisor = "double"),
                 covariance = TRUE, serial = TRUE),
  fit_solve_entry("Trellisk_fitObjectiveCPP",
                  c(estimates = "vector", weights = "vector", loadings = "vector"),
                  length = function(s) s$d + 1, allocs = function(s) (s$d + 1) * 8,
                  work = function(s) 2 * s$d^2),
  fit_solve_entry("Trellisk_fitStartCPP",
                  c(estimates = "vector", weights = "vector", columns = "int"),
                  length = function(s) s$d, allocs = function(s) s$d * 8,
                  work = function(s) 3 * 500 * s$d^2 + s$d),
  # The sandwich's own f^2 + f n + n^2 doubles follow its result, which
  # ends with a value per observation.
  fit_solve_entry(
    "Trellisk_fitSandwichCPP",
    c(weights = "vector", loadings = "vector", free = "vector", moments = "matrix"),
    more = list(
      refuse(function(s) s$free < s$d,
             function(s) length_refusal("free", s$free, s$d, "one per loading")),
      refuse(function(s) s$mcols < s$n + s$d,
             function(s) length_refusal("moments", s$mcols, s$n + s$d, "n + d", "columns"))),
    type = "list", length = function(s) 2,
    allocs = function(s) c(2, s$d^2, 2 + s$n, s$f^2, s$f * s$n, s$n^2) * 8,
    work = function(s) s$f^3 / 3 + 3 * s$f^2 * s$n + 2 * s$f * s$n^2 + s$n^2 + s$f * s$d),
  # The same from the probes' moments: the sandwich, tr(M), diag(K) and K
  # times the t probes, with its f^2 + f n + f t doubles.
  fit_solve_entry(
    "Trellisk_fitProbeSandwichCPP",
    c(weights = "vector", loadings = "vector", free = "vector", moments = "matrix",
      probes = "matrix"),
    pools = c(weights = "probe_vectors", loadings = "probe_short", free = "probe_short",
              moments = "probe_moments", probes = "probes_moments"),
    extra_pools = function(pools) probe_pools(pools),
    more = list(
      refuse(function(s) s$free < s$d,
             function(s) length_refusal("free", s$free, s$d, "one per loading")),
      refuse(function(s) s$prows != s$n,
             function(s) length_refusal("probes", s$prows, s$n, "one per row of moments", "rows")),
      refuse(function(s) s$mcols < s$d + s$t + 1,
             function(s) length_refusal("moments", s$mcols, s$d + s$t + 1, "d + probes + 1",
                                        "columns"))),
    type = "list", length = function(s) 2,
    allocs = function(s) c(2, s$d^2, 1 + s$n + s$n * s$t, s$f^2, s$f * s$n, s$f * s$t) * 8,
    work = function(s) s$f^3 / 3 + 3 * s$f^2 * s$n + 2 * s$f * s$n * s$t + s$f * s$d),
  # The pairs' labels on a result just made, divided by a divisor: names
  # of a double vector, or both dimnames of a square double matrix. Neither
  # the result nor the labels is coerced. An argument that may be shared (as
  # every argument of these calls is: the pools hold it) is labelled on a
  # copy.
  hostile_entry(
    "Trellisk_labelPairsCPP", c(result = "result", labels = "character", divisor = "double"),
    pools = c(result = "result", labels = "labels", divisor = "double"),
    sizes = function(conv) {
      list(dim = conv$result$dim, length = conv$result$length, k = conv$labels$length)
    },
    refusals = list(
      refuse(function(s) !is.null(s$dim) && s$dim[1] != s$dim[2], function(s) {
        exact(sprintf("`result` is %s x %s, not a square matrix", count_text(s$dim[1]),
                      count_text(s$dim[2])))
      }),
      refuse(function(s) s$k != (if (is.null(s$dim)) s$length else s$dim[1]), function(s) {
        if (is.null(s$dim)) length_refusal("labels", s$k, s$length, "one per value of `result`")
        else length_refusal("labels", s$k, s$dim[1], "one per row and column of `result`")
      })),
    type = NULL, allocs = function(s) 8 * s$length, work = function(s) s$length,
    check = function(args, value, model, before) labelled_problems(args, value, model),
    valid = list(result = matrix(c(4, 1, 2, 1, 5, 3, 2, 3, 6) / 10, 3),
                 labels = c("a-b", "a-c", "b-c"), divisor = 7),
    # The other branch, a vector taking names, and a divisor coerced to
    # double.
    coerced = list(result = c(0.1, 0.2, 0.3), labels = c("a-b", "a-c", "b-c"), divisor = 1L),
    conversion = function(args, coerced) {
      with <- function(...) utils::modifyList(args, list(...))
      list(case(with(labels = 1:3), msg_incompatible),
           case(with(result = matrix(1:9, 3)), msg_incompatible),
           case(with(result = forged_matrix(runif(6), c(3L, 3L))), msg_not_matrix),
           case(with(divisor = "a"), msg_incompatible))
    },
    failing = function(args, coerced) {
      with <- function(...) utils::modifyList(args, list(...))
      list(refusal = list(case(with(labels = args$labels[1:2])), case(with(result = runif(4))),
                          case(with(result = matrix(runif(6), 2)))))
    },
    extra_pools = function(pools) {
      list(result = c(
        pools$vector[c("numeric(0)", "u1", "u3", "u64", "integer(0)", "1:3")],
        pools$matrix[c("0x0", "1x1", "4x4", "2x3", "int3x2", "forged3x3on6", "array2x2x2", "array1d")],
        list(named = c(a = 1), `3x3` = matrix(1:9 / 10, 3),
             named3x3 = matrix(9:1 / 10, 3, dimnames = list(c("x", "y", "z"), NULL)),
             named3 = c(x = 0.1, y = 0.2, z = 0.3))),
        labels = list(
          `character(0)` = character(), a = "a", NA_chr = NA_character_,
          utf8 = "Z\u00fcrich-Gen\u00e8ve", chr3 = c("a-b", "a-c", "b-c"), chr4 = paste0("p", 1:4),
          chr64 = paste0("q", 1:64), `1:3` = 1:3, `NULL` = NULL, factorchr = factor(c("x", "y"))))
    }),
  exceedance_entry("Trellisk_exceedanceCountCPP", joint = FALSE),
  exceedance_entry("Trellisk_jointExceedanceCPP", joint = TRUE),
  grouped_entry("Trellisk_randGen_evLimitGroupedCPP",
                c(nSamples = "int", family = "int", theta = "vector", group = "vector",
                  groupShare = "vector"), sampler = TRUE),
  grouped_entry("Trellisk_stableTailGroupedCPP",
                c(points = "matrix", theta = "vector", family = "int", group = "vector",
                  groupShare = "vector"), sampler = FALSE),
  grouped_finite_entry("Trellisk_randGenGroupedCPP",
                       c(nSamples = "int", family = "int", theta = "vector", group = "vector",
                         groupTheta = "vector", factorU = "vector", groupV = "matrix",
                         coordW = "matrix", blockSize = "int"), kind = "supplied"),
  grouped_finite_entry("Trellisk_randGenGroupedCPP_2",
                       c(nSamples = "int", family = "int", theta = "vector", group = "vector",
                         groupTheta = "vector", blockSize = "int"), kind = "drawn"),
  grouped_finite_entry("Trellisk_copulaCdfGroupedCPP",
                       c(points = "matrix", complements = "matrix", theta = "vector",
                         family = "int", group = "vector", groupTheta = "vector",
                         complement = "int"), kind = "cdf"),
  # The families' table, as the package loaded it: no argument, so no way
  # to fail.
  hostile_entry("Trellisk_familyTableCPP", c(), type = NULL, allocs = function(s) 8 * 64,
                check = function(args, value, model, before) {
                  if (!is.list(value) ||
                      !identical(as.data.frame(value, stringsAsFactors = FALSE), Trellisk:::family_table)) {
                    "not the families' table"
                  }
                }),
  # The families' loading maps at many values: a plain double vector as long
  # as `values` for any quantity and code; nothing to refuse beyond the
  # conversion.
  hostile_entry("Trellisk_loadingMapCPP", c(values = "vector", quantity = "int", family = "int"),
                sizes = function(conv) list(n = conv$values$length),
                length = function(s) s$n, allocs = function(s) 8 * s$n, work = function(s) s$n + 1,
                valid = list(values = c(0.2, 0.5, 0.9), quantity = 1L, family = 3L)),
  # The sizes of the kernels' working sets, which R's budgets read: no
  # argument, so no way to fail.
  hostile_entry("Trellisk_kernelSizesCPP", c(), type = NULL, allocs = function(s) 8 * 16,
                check = function(args, value, model, before) kernel_sizes_problems(value)),
  # The intervals of every pair from its estimate and standard error at the
  # normal quantile z: a p x 2 matrix of lower and upper limits, or (asMatrix
  # 0) a list of the two, each limit the double R's own formula gives.
  hostile_entry(
    "Trellisk_intervalLimitsCPP",
    c(estimate = "vector", se = "vector", z = "double", asMatrix = "int"),
    pools = c(estimate = "limit_values", se = "limit_values", z = "double", asMatrix = "int"),
    sizes = function(conv) list(p = conv$estimate$length, s = conv$se$length),
    refusals = list(refuse(function(s) s$s != s$p,
                           function(s) length_refusal("se", s$s, s$p, "one per estimate"))),
    type = NULL, allocs = function(s) 16 * s$p, work = function(s) s$p,
    check = function(args, value, model, before) limits_problems(value, model),
    valid = list(estimate = c(0.3, NA, 1, -0.2, 1.05), se = c(0.1, 0.2, NaN, 0.05, 0.1), z = 1.96,
                 asMatrix = 1L),
    failing = function(args, coerced) {
      list(refusal = list(case(utils::modifyList(args, list(se = args$se[1:2])))))
    },
    extra_pools = function(pools) {
      list(limit_values = c(pools$vector[c("numeric(0)", "u2", "u3", "u64", "specials", "1:3", "lgl",
                                           "cplx", "cplxim", "raw3", "wild")],
                            list(e3 = c(0.3, NA, 1), s3 = c(0.1, 0.2, NaN), ends3 = c(-0.2, 1.05, 0),
                                 inf3 = c(Inf, -Inf, NaN), zero3 = c(0, -0, 1), se3 = c(0, Inf, 0.5),
                                 chr3 = c("a", "b", "c"), `NULL` = NULL)))
    }),
  # The labels "a-b" of every pair of column names in the library's order,
  # as paste() would make them, as a plain character vector; the names are
  # taken only as a character vector, so no coercion may warn.
  hostile_entry(
    "Trellisk_pairLabelsCPP", c(names = "character"), pools = c(names = "names"),
    sizes = function(conv) list(d = conv$names$length),
    refusals = list(refuse(function(s) s$d > hostile_max_columns,
                           function(s) count_refusal("`names`", s$d, "values"))),
    type = NULL,
    # The vector, and a string of some 64 bytes for each label.
    allocs = function(s) c(8, 64) * s$d * (s$d - 1) / 2, work = function(s) s$d * (s$d - 1) / 2,
    check = function(args, value, model, before) {
      if (!identical(value, labels_of_names(as.vector(args[[1]])))) "not the labels of the names"
    },
    warnings = character(),
    valid = list(names = c("a", "b", "c")),
    # Nothing is coerced: names with attributes instead, which the labels
    # drop.
    coerced = list(names = c(x = "Z\u00fcrich", y = "b", z = NA)),
    conversion = function(args, coerced) {
      list(case(list(names = 1:3), msg_incompatible),
           case(list(names = factor(c("x", "y"))), msg_incompatible))
    },
    failing = function(args, coerced) {
      list(refusal = list(case(list(names = rep("s", hostile_max_columns + 1L)))))
    },
    extra_pools = function(pools) {
      list(names = list(
        `character(0)` = character(), a = "a", NA_chr = NA_character_, chr3 = c("a", "b", "c"),
        utf8 = c("Z\u00fcrich", "Gen\u00e8ve", "Bern"),
        latin1 = iconv(c("Z\u00fcrich", "x"), "UTF-8", "latin1"),
        named = c(s1 = "x", s2 = "y"), chr64 = paste0("q", 1:64), chr300 = sprintf("s%03d", 1:300),
        empty = c("", ""), `1:3` = 1:3, `NULL` = NULL, factorchr = factor(c("x", "y")),
        list2 = list("a", "b")))
    })
)
names(hostile_entries) <- vapply(hostile_entries, `[[`, "", "name")

# ---- The plan of a call.

# The first column in fault of the count's coefficients or levels.
level_faults <- function(s) {
  !(s$c >= 0 & s$c <= 1) | is.na(s$c) | !(s$z > 0 & s$z <= hostile_max_level) | is.na(s$z)
}
level_refusal <- function(s) {
  j <- which(level_faults(s))[1]
  coefficient <- is.na(s$c[j]) || !(s$c[j] >= 0 && s$c[j] <= 1)
  value <- if (coefficient) s$c[j] else s$z[j]
  what <- if (coefficient) "`coefficients` must lie in [0, 1]"
          else sprintf("`levels` must lie in (0, %s]", count_text(hostile_max_level))
  # std::to_string() prints "%f"; how C prints a NaN or an infinity is its
  # own.
  shown <- if (is.finite(value)) escape(sprintf("%f", value)) else ".*"
  paste0("^", escape(paste0(what, ", not ")), shown, escape(sprintf(" (element %d)", j)), "$")
}

# What a call with converted arguments `conv` must do. Returns a list:
#   must_fail  the call cannot succeed, and `expect` the pattern of its error;
#   allocs     bytes of the R objects it makes, in the order it makes them;
#   work       cells, draws or products it computes when it succeeds;
#   shape      dim (or NULL) of a successful result, `length` that of a
#              plain vector (neither: a scalar);
#   draws      uniforms a successful call consumes (NA: found by replay);
#   sizes      the record's sizes of the call, for its check.
model_plan <- function(entry, conv) {
  s <- entry$sizes(conv)
  fail <- function(expect) list(must_fail = TRUE, expect = expect, allocs = numeric(), work = 0,
                                shape = NULL, draws = 0)
  for (r in entry$refusals) if (isTRUE(r$when(s))) return(fail(r$message(s)))
  allocs <- entry$allocs(s)
  # R refuses at once an object beyond any address space.
  if (any(allocs > hostile_budget$impossible)) return(fail(hostile_too_large))
  list(must_fail = FALSE, allocs = allocs, work = entry$work(s),
       shape = if (!is.null(entry$dim)) entry$dim(s),
       length = if (!is.null(entry$length)) entry$length(s), draws = entry$draws(s), sizes = s)
}

# Converts all arguments the entry point's way: from the last to the first,
# the first refusal ends it.
model_call <- function(entry, args) {
  conv <- list()
  for (k in rev(seq_along(entry$kinds))) {
    r <- model_convert(args[[k]], entry$kinds[[k]])
    if (!is.null(r$error)) return(list(error = r$error))
    conv[names(entry$kinds)[k]] <- list(r$value)
  }
  list(conv = conv, plan = model_plan(entry, conv))
}

# Whether a call is cheap enough to run: every object it makes is small (a
# refused one costs nothing: nothing is made before a refusal, and R refuses
# an impossible size at once), and the computation it would do when it
# succeeds is bounded.
hostile_budget <- list(bytes = 2^26, work = 1e5, impossible = 2^47)
cheap_call <- function(model) {
  if (!is.null(model$error) || model$plan$must_fail) return(TRUE)
  all(model$plan$allocs <= hostile_budget$bytes) && model$plan$work <= hostile_budget$work
}

# ---- What a successful call's value must be beyond its shape.

# The generator at many points: every element the scalar entry's double,
# bit for bit.
generator_vec_problems <- function(args, value) {
  points <- suppressWarnings(as.double(unclass(args[[1]])))
  theta <- suppressWarnings(as.double(unclass(args[[3]])))
  scalar <- vapply(seq_along(points), function(i) {
    suppressWarnings(.Call("Trellisk_generatorCPP", points[i], args[[2]], theta[i], args[[4]],
                           PACKAGE = "Trellisk"))
  }, 0)
  if (!identical(value, scalar, num.eq = FALSE)) "differs from the scalar entry"
}

# The law of the count sums to 1, and the derivatives of its total vanish.
law_problems <- function(value) {
  if (!all(is.finite(value)) || any(value[, 1] < -1e-15) || abs(sum(value[, 1]) - 1) > 1e-9) {
    "not a law"
  } else if (ncol(value) > 1L && any(abs(colSums(value[, -1, drop = FALSE])) > 1e-6)) {
    "derivatives of the total do not vanish"
  }
}

# The chance that all exceed is a probability, and it is the law's last
# cell, as are its derivatives the law's last row; the law is asked where
# it is cheap.
joint_problems <- function(args, value, model) {
  if (!all(is.finite(value)) || !(value[1] >= 0 && value[1] <= 1)) return("not a probability")
  d <- model$conv$coefficients$length
  if (d > 200) return(character())
  law <- suppressWarnings(call_entry(hostile_entries$Trellisk_exceedanceCountCPP, args))
  if (!isTRUE(all.equal(value[1, ], law[d + 1, ], tolerance = 1e-9, scale = 1))) {
    "not the last cell of the law of the count"
  }
}

# Every pair's limits: those of R's own formula, bit for bit, in the shape
# asked for.
limits_problems <- function(value, model) {
  conv <- model$conv
  # R's sqrt() warns of the NaNs that hostile values give; the library
  # gives them without a word, as it should.
  want <- suppressWarnings(Trellisk:::lambda_limits(conv$estimate$values, conv$se$values, conv$z))
  if (is.na(conv$asMatrix) || conv$asMatrix != 0L) {
    want <- matrix(c(want$lower, want$upper), ncol = 2L)
  }
  if (!identical(value, want, single.NA = FALSE)) "not the limits of the formula in R"
}

# The labelled result: what R's own replacement of the attribute gives.
labelled_problems <- function(args, value, model) {
  labels <- args[[2]]
  divisor <- model$conv$divisor
  want <- if (!is.na(divisor) && divisor == 1) args[[1]] else args[[1]] / divisor
  if (is.null(model$conv$result$dim)) attr(want, "names") <- labels
  else attr(want, "dimnames") <- list(labels, labels)
  if (!identical(value, want)) "not the argument with its labels"
}

labels_of_names <- function(nms) {
  d <- length(nms)
  if (d < 2L) return(character())
  a <- rep.int(seq_len(d - 1L), (d - 1L):1L)
  b <- sequence((d - 1L):1L, from = 2:d)
  paste(nms[a], nms[b], sep = "-")
}

# The limit sampler in R, draw for draw in the documented order.
ev_limit_in_r <- function(n, family, theta) {
  d <- length(theta)
  fam <- if (!is.na(family) && family %in% 1:3) family else 4L
  c <- vapply(theta, function(th) generator_in_r(1, 1L, th, fam), 0)
  out <- matrix(0, n, d)
  for (i in seq_len(n)) {
    w <- rexp(d) / c
    reached <- logical(d)
    gamma <- 0
    open <- function(j) !reached[j] && isTRUE(c[j] < 1) && isTRUE(w[j] >= gamma)
    repeat {
      if (!any(vapply(seq_len(d), open, TRUE))) break
      gamma <- gamma + rexp(1)
      for (j in seq_len(d)) {
        if (open(j) && runif(1) < 1 - c[j]) {
          w[j] <- gamma
          reached[j] <- TRUE
        }
      }
    }
    out[i, ] <- exp(-w)
  }
  out
}

# Replayed in R from the same stream: the same values, the same draws.
ev_limit_problems <- function(args, value, before) {
  after <- .Random.seed
  assign(".Random.seed", before, envir = globalenv())
  on.exit(assign(".Random.seed", after, envir = globalenv()))
  theta <- suppressWarnings(as.double(unclass(args[[3]])))
  family <- suppressWarnings(as.integer(unclass(args[[2]])))
  replay <- ev_limit_in_r(nrow(value), family, theta)
  c(if (!identical(replay, value)) "sample differs from its replay in R",
    if (!identical(.Random.seed, after)) "random stream moved by the wrong count")
}

# The kernels' sizes: positive doubles under distinct names, among them
# every size R's budgets read, and the largest level the count takes.
kernel_sizes_problems <- function(value) {
  read <- c("max_level", "tail", "covariance_chunk", "fit_batch_bytes", "count_laws",
            "joint_per_level_state", "joint_per_state")
  nms <- names(value)
  if (!is.double(value) || !identical(names(attributes(value)), "names") ||
      anyNA(nms) || anyDuplicated(nms) || !all(is.finite(value) & value > 0)) {
    return("not a vector of positive sizes under distinct names")
  }
  c(if (!all(read %in% nms)) "a size R reads is missing",
    if (!identical(value[["max_level"]], hostile_max_level)) "not the count's largest level")
}

# The grouped limit's c_j = f'(1; theta_j), as the library computes them.
grouped_coefficients <- function(s) {
  .Call("Trellisk_generatorVecCPP", rep(1, length(s$theta)), 1L, s$theta, s$family,
        PACKAGE = "Trellisk")
}

# The grouped limit's sampler in R, draw for draw in the library's order:
# the columns' clocks, the common shocks (a group's uniform before its first
# column that a shock can still change, none for a share of 1), then each
# group with a share below 1, its own shocks.
grouped_limit_in_r <- function(n, c, group, share) {
  d <- length(c)
  p <- 1 - c
  shut <- function(o) !is.na(o) & o
  out <- matrix(0, n, d)
  for (i in seq_len(n)) {
    w <- rexp(d) / c
    reached <- logical(d)
    open <- function(gamma) shut(!reached & c < 1 & share[group] > 0 & w >= gamma)
    gamma <- 0
    while (any(open(gamma))) {
      gamma <- gamma + rexp(1)
      reaches <- rep(NA, length(share))
      for (j in which(open(gamma))) {
        k <- group[j]
        if (is.na(reaches[k])) reaches[k] <- share[k] >= 1 || runif(1) < share[k]
        if (reaches[k] && runif(1) < p[j]) {
          w[j] <- gamma
          reached[j] <- TRUE
        }
      }
    }
    for (k in which(share < 1)) {
      cols <- which(group == k)
      reached[cols] <- FALSE
      own <- function(gamma) cols[shut(!reached[cols] & c[cols] < 1 & w[cols] >= gamma)]
      gamma <- 0
      while (length(own(gamma))) {
        gamma <- gamma + rexp(1) / (1 - share[k])
        for (j in own(gamma)) {
          if (runif(1) < p[j]) {
            w[j] <- gamma
            reached[j] <- TRUE
          }
        }
      }
    }
    out[i, ] <- exp(-w)
  }
  out
}

# Replayed in R from the same stream: the same values, the same draws.
grouped_limit_problems <- function(model, value, before) {
  after <- .Random.seed
  assign(".Random.seed", before, envir = globalenv())
  on.exit(assign(".Random.seed", after, envir = globalenv()))
  s <- model$plan$sizes
  replay <- grouped_limit_in_r(nrow(value), grouped_coefficients(s), s$group, s$share)
  c(if (!identical(replay, value)) "sample differs from its replay in R",
    if (!identical(.Random.seed, after)) "random stream moved by the wrong count")
}

# The grouped stable tail function in R, operation for operation: a row
# with a NaN is NaN, one with an infinite coordinate infinite; else the
# columns' own terms, then a sum over the columns by decreasing level.
grouped_tail_in_r <- function(z, c, group, share) {
  d <- length(c)
  if (anyNA(z)) return(NaN)
  order <- order(z, decreasing = TRUE, method = "radix")
  if (d > 0 && z[order[1]] == Inf) return(Inf)
  product <- rep(1, length(share))
  sum <- 0
  for (j in seq_len(d)) sum <- sum + c[j] * z[j]
  for (r in seq_len(d)) {
    j <- order[r]
    product[group[j]] <- product[group[j]] * c[j]
    width <- z[j] - (if (r < d) z[order[r + 1]] else 0)
    if (width == 0) next
    own <- 0
    none <- 1
    for (k in seq_along(share)) {
      own <- own + (1 - share[k]) * (1 - product[k])
      none <- none * (1 - share[k] * (1 - product[k]))
    }
    sum <- sum + width * (own + 1 - none)
  }
  sum
}

# Every row as in R; a NaN the library makes may carry another payload than
# R's.
grouped_tail_problems <- function(model, args, value) {
  s <- model$plan$sizes
  x <- args[[1]]
  dims <- attr(x, "dim", exact = TRUE)
  x <- matrix(suppressWarnings(as.double(unclass(x))), dims[1], dims[2])
  c <- grouped_coefficients(s)
  want <- vapply(seq_len(s$n), function(i) {
    grouped_tail_in_r(x[i, seq_len(s$d)], c, s$group, s$share)
  }, 0)
  if (!identical(is.na(value), is.na(want)) || !identical(value[!is.na(value)], want[!is.na(want)])) {
    "differs from the stable tail function in R"
  }
}

# Each pair's common rows and status (0 an estimate, 1 fewer rows than
# minRows, at least 1; 2 or 3 its first or second column constant there),
# pairs in the library's order, from the values as the frame converts them.
pairwise_in_r <- function(x, minRows) {
  d <- attr(x, "dim", exact = TRUE)
  x <- matrix(suppressWarnings(as.double(unclass(x))), d[1], d[2])
  minRows <- suppressWarnings(as.integer(unclass(minRows)))
  need <- if (is.na(minRows) || minRows < 1L) 1L else minRows
  if (d[2] < 2L) return(list(rows = numeric(), status = numeric()))
  pairs <- utils::combn(d[2], 2L)
  constant <- function(v) all(v == v[1])
  out <- apply(pairs, 2L, function(ab) {
    a <- x[, ab[1]]
    b <- x[, ab[2]]
    common <- !is.na(a) & !is.na(b)
    k <- sum(common)
    status <- if (k < need) 1 else if (constant(a[common])) 2 else if (constant(b[common])) 3 else 0
    c(k, status)
  })
  list(rows = as.double(out[1, ]), status = out[2, ])
}

# Any values are accepted, so beyond the shape what follows from the gaps
# alone: each pair's common rows, its status and which cells must be NA.
pairwise_problems <- function(covariance, args, value) {
  expected <- pairwise_in_r(args[[1]], args[[3]])
  ranks <- suppressWarnings(as.integer(unclass(args[[2]])))
  ranked <- is.na(ranks) || ranks != 0L
  ok <- expected$status == 0
  problems <- character()
  if (!covariance) {
    if (!identical(value[, 2], expected$rows)) problems <- c(problems, "wrong counts of common rows")
    if (!identical(value[, 3], expected$status)) problems <- c(problems, "wrong statuses")
    if (!all(is.na(value[!ok, c(1, 4)]))) problems <- c(problems, "a value for a pair without an estimate")
    # Ranks on the pair's rows over k + 1 lie strictly inside (0, 1).
    m <- value[ok, 1]
    v <- value[ok, 4]
    if (ranked && !all(is.finite(m) & m > 0 & m < 1 & is.finite(v) & v >= 0)) {
      problems <- c(problems, "with ranks, an estimate outside (0, 1) or a variance not finite and >= 0")
    }
  } else {
    if (!identical(value, t(value))) problems <- c(problems, "covariance not symmetric")
    if (!all(is.na(value[!ok, ]))) problems <- c(problems, "a covariance for a pair without an estimate")
    estimated <- value[ok, ok, drop = FALSE]
    # The divisor, the last argument, scales every cell: one below 1 (or
    # NaN) may take finite cells beyond the doubles or below 0.
    divisor <- suppressWarnings(as.double(unclass(args[[length(args)]])))
    if (ranked && isTRUE(divisor >= 1) &&
        !(all(is.finite(estimated)) && all(diag(estimated) >= 0))) {
      problems <- c(problems, "with ranks, a covariance not finite or a negative variance")
    }
  }
  problems
}

# Pairs (a, b), a < b, in the library's order.
pair_columns <- function(d) {
  if (d < 2) return(list(a = integer(), b = integer()))
  list(a = rep.int(seq_len(d - 1L), (d - 1L):1L), b = sequence((d - 1L):1L, from = 2:d))
}

# c(Q, dQ/dg) in plain R, the pairs of weight 0 left out. With `bound` the
# same sums of absolute values: what rounding errors are measured against.
fit_objective_in_r <- function(estimates, weights, loadings, bound = FALSE) {
  d <- length(loadings)
  pairs <- pair_columns(d)
  p <- length(pairs$a)
  w <- weights[seq_len(p)]
  keep <- is.na(w) | w != 0
  a <- pairs$a[keep]
  b <- pairs$b[keep]
  w <- w[keep]
  lam <- estimates[seq_len(p)][keep]
  r <- if (bound) abs(lam) + abs(loadings[a] * loadings[b]) else lam - loadings[a] * loadings[b]
  if (bound) w <- abs(w)
  m <- matrix(0, d, d)
  m[cbind(a, b)] <- w * r
  m[cbind(b, a)] <- w * r
  g <- if (bound) abs(loadings) else loadings
  c(sum(w * r * r), (if (bound) 2 else -2) * drop(m %*% g))
}

# The objective agrees with plain R wherever everything it reads is finite
# and moderate (so neither order of summation overflows), and the
# covariance of the sandwich is symmetric with no negative variance.
fit_solve_problems <- function(entry, args, value) {
  values <- lapply(args, function(x) suppressWarnings(as.double(unclass(x))))
  if (entry$name == "Trellisk_fitObjectiveCPP") {
    d <- length(values$loadings)
    p <- d * (d - 1) / 2
    w <- values$weights[seq_len(p)]
    read <- c(values$loadings, w, values$estimates[seq_len(p)][is.na(w) | w != 0])
    if (!all(is.finite(read) & abs(read) < 1e50)) return(character())
    want <- fit_objective_in_r(values$estimates, values$weights, values$loadings)
    scale <- fit_objective_in_r(values$estimates, values$weights, values$loadings, bound = TRUE)
    if (!isTRUE(all(abs(value - want) <= 1e-12 * scale + 1e-300))) {
      return("objective or gradient differs from plain R")
    }
    return(character())
  }
  if (!entry$name %in% c("Trellisk_fitSandwichCPP", "Trellisk_fitProbeSandwichCPP")) {
    return(character())
  }
  # The loadings' covariance over all of them, NA where one is held fixed.
  d <- length(args$loadings)
  v <- value[[1L]]
  if (!is.double(v) || !identical(dim(v), c(d, d))) return("covariance not d x d")
  flags <- as.double(args$free)[seq_len(d)]
  keep <- is.na(flags) | flags != 0
  if (!all(is.na(v[!keep, ])) || !all(is.na(v[, !keep]))) {
    return("a covariance of a loading held fixed")
  }
  if (entry$name != "Trellisk_fitSandwichCPP" || !any(keep)) return(character())
  v <- v[keep, keep, drop = FALSE]
  problems <- character()
  if (!identical(v, t(v))) problems <- c(problems, "covariance not symmetric")
  if (any(diag(v) < 0, na.rm = TRUE)) problems <- c(problems, "a negative variance")
  problems
}

# ---- Arguments.

# Small valid arguments shared by the entry points' argument names.
hostile_valid <- function() {
  set.seed(11)
  points <- matrix(c(0.2, 0.9, 0.5, 1, 0.7, 0.3, 0.5, 0.6), 4, 2)
  list(point = 0.5, quantity = 2L, theta = c(0.3, 0.6), family = 1L,
       nSamples = 3L, blockSize = 2L, factorU = runif(6),
       coordW = matrix(runif(12), 6, 2), pseudoObs = matrix(runif(8), 4, 2),
       ranks = 1L, weights = c(2, 0.5), loadings = c(0.4, 0.8),
       points = points, complements = 1 - points, complement = 0L, minRows = 3L, lag = 2L)
}

valid_arguments <- function(entry) {
  shared <- hostile_valid()
  args <- lapply(names(entry$kinds), function(a) {
    if (a %in% names(entry$valid)) entry$valid[[a]] else shared[[a]]
  })
  names(args) <- names(entry$kinds)
  scalar <- entry$kinds %in% c("int", "double")
  args[scalar] <- lapply(args[scalar], `[`, 1L)
  args
}

# The same values in other storage (integer, logical, complex, raw): every
# argument then goes through R's coercion.
coerced_arguments <- function(entry) {
  if (!is.null(entry$coerced)) return(entry$coerced)
  lapply(valid_arguments(entry), function(x) if (is.integer(x)) as.complex(x) else x > 0.5)
}

call_entry <- function(entry, args) {
  do.call(.Call, c(list(entry$name), args, PACKAGE = "Trellisk"), quote = TRUE)
}

# The standard failing conversions: the last argument of no number type,
# the first too (after the others were coerced into new objects), a scalar
# of two values, and each matrix argument given as a vector.
standard_conversions <- function(entry, args, coerced) {
  k <- length(args)
  if (k == 0L) return(list())
  bad_last <- args; bad_last[[k]] <- "x"
  bad_first <- coerced; bad_first[[1]] <- list(1)
  cases <- list(case(bad_last, msg_incompatible), case(bad_first, msg_incompatible))
  scalar <- which(entry$kinds %in% c("int", "double"))
  if (length(scalar)) {
    bad_length <- args; bad_length[[scalar[1]]] <- c(1, 2)
    cases <- c(cases, list(case(bad_length, msg_single)))
  }
  for (m in which(entry$kinds == "matrix")) {
    not_matrix <- coerced; not_matrix[[m]] <- c(0.5, 0.5)
    cases <- c(cases, list(case(not_matrix, msg_not_matrix)))
  }
  cases
}

# Failing calls of an entry point, grouped by the way they fail; each is
# list(args, message) with the pattern of the message, the model's where the
# record names none.
failing_calls <- function(entry) {
  args <- valid_arguments(entry)
  coerced <- coerced_arguments(entry)
  conversion <- if (is.null(entry$conversion)) standard_conversions(entry, args, coerced)
                else entry$conversion(args, coerced)
  cases <- c(if (length(conversion)) list(conversion = conversion),
             if (!is.null(entry$failing)) entry$failing(args, coerced))
  lapply(cases, function(group) lapply(group, function(c) {
    if (is.null(c$message)) {
      plan <- model_call(entry, c$args)$plan
      stopifnot(isTRUE(plan$must_fail))
      c$message <- plan$expect
    }
    c
  }))
}

# A matrix whose "dim" does not describe its vector. R itself refuses to set
# such a "dim", but unserialize() restores attributes unchecked.
forged_matrix <- function(x, dim) {
  text <- rawToChar(serialize(matrix(as.double(x), nrow = 1L), NULL, ascii = TRUE))
  pattern <- sprintf("\ndim\n13\n2\n1\n%d\n", length(x))
  stopifnot(grepl(pattern, text, fixed = TRUE))
  dims <- ifelse(is.na(dim), "NA", as.character(dim))
  text <- sub(pattern, sprintf("\ndim\n13\n2\n%s\n%s\n", dims[1], dims[2]), text, fixed = TRUE)
  unserialize(charToRaw(text))
}

# Pools of arguments. Each item is named so that a failing call can be told.
# Sizes large enough to be refused (negative, NA, 1e10, the largest int) are
# kept; the cheap_call() filter redraws calls that would succeed expensively.
# The entries add pools of their own kinds of argument.
hostile_pools <- function() {
  big <- 16384L
  scalars <- list(
    `0L` = 0L, `1L` = 1L, `2L` = 2L, `3L` = 3L, `4L` = 4L, `-1L` = -1L, `-7` = -7,
    `NA_int` = NA_integer_, `NA_real` = NA_real_, `NaN` = NaN, `Inf` = Inf, `-Inf` = -Inf,
    `1e10` = 1e10, `-1e10` = -1e10, intmax = .Machine$integer.max,
    `-intmax` = -.Machine$integer.max, `1e5` = 1e5, `2.9` = 2.9, `0.5` = 0.5,
    `0.25` = 0.25, `1e308` = 1e308, denormal = 5e-324, `-0` = -0,
    `TRUE` = TRUE, `FALSE` = FALSE, `NA` = NA, `2+0i` = 2 + 0i, `0.5+1i` = 0.5 + 1i,
    `NA_cplx` = NA_complex_, raw2 = as.raw(2), factor1 = factor("b", levels = c("a", "b")),
    `matrix(2L)` = matrix(2L), named = c(a = 1)
  )
  set.seed(1)
  vectors <- list(
    `numeric(0)` = numeric(), `integer(0)` = integer(), `logical(0)` = logical(),
    `complex(0)` = complex(), `raw(0)` = raw(), u1 = runif(1), u2 = runif(2), u3 = runif(3),
    u64 = runif(64), specials = c(NA, NaN, 0.5), infs = c(Inf, -Inf, 0, 1), `1:3` = 1:3,
    lgl = c(TRUE, FALSE, NA), cplx = c(0.5 + 0i, 0.2 + 0i), cplxim = c(0.5 + 1i, 2i),
    raw3 = as.raw(c(0, 1, 255)), wild = c(-1, 2, 1e308, -1e308, 5e-324),
    factor2 = factor(c("a", "b")), `ubig` = runif(big), `intbig` = seq_len(big),
    um = matrix(runif(6), 2)
  )
  matrices <- list(
    `0x0` = matrix(numeric(), 0, 0), `0x3` = matrix(numeric(), 0, 3), `3x0` = matrix(numeric(), 3, 0),
    `1x1` = matrix(0.5), `3x2` = matrix(runif(6), 3), `2x3` = matrix(runif(6), 2),
    `5x3` = matrix(runif(15), 5), `64x3` = matrix(runif(192), 64), `4x4` = matrix(runif(16), 4), `3x12` = matrix(runif(36), 3),
    `int3x2` = matrix(1:6, 3), `lgl2x3` = matrix(c(TRUE, FALSE), 2, 3),
    `cplx2x2` = matrix(c(0.1 + 0i, 0.2 + 0i, 0.3 + 1i, 0.4 + 0i), 2), `raw2x2` = matrix(as.raw(1:4), 2),
    `na3x3` = matrix(c(NA, NaN, Inf, -Inf, 0, 1, 0.5, 1, 1), 3),
    `ones3x3` = matrix(1, 3, 3), `wide1x3000` = matrix(0.5, 1, 3000),
    `wide1xbig` = matrix(runif(big), 1), `wide1x70000` = matrix(0.5, 1, 70000),
    `tall5000x1` = matrix(runif(5000), ncol = 1), `tall5000x3` = matrix(runif(15000), ncol = 3),
    `chr2x2` = matrix(letters[1:4], 2), `list2x2` = matrix(list(1, 2, 3, 4), 2),
    `array2x2x2` = array(runif(8), c(2, 2, 2)), `array1d` = array(runif(3), 3),
    `forged1000x1000` = forged_matrix(runif(6), c(1000L, 1000L)),
    `forged3x3on6` = forged_matrix(runif(6), c(3L, 3L)),
    `forged-2x-3` = forged_matrix(runif(6), c(-2L, -3L)),
    `forgedNAx2` = forged_matrix(runif(6), c(NA, 2L)),
    `df` = data.frame(a = c(0.1, 0.2), b = c(0.3, 0.4))
  )
  others <- list(
    `NULL` = NULL, chr = "a", chr1 = "1", chr2 = c("1", "2"), `character(0)` = character(),
    NA_chr = NA_character_, `list()` = list(), list1 = list(1), list2 = list(1, 2),
    builtin = sum, closure = function(x) x, env0 = new.env(),
    env1 = local({ e <- new.env(); assign("x", 1, e); e }),
    df1 = data.frame(a = 1), df2 = data.frame(a = 1:2, b = 3:4), factorchr = factor(c("x", "y")),
    symbol = quote(x), call = quote(f(x)), expression = expression(1)
  )
  pools <- list(int = scalars, double = scalars, vector = vectors, matrix = matrices, other = others)
  for (entry in hostile_entries) {
    if (is.null(entry$extra_pools)) next
    extra <- entry$extra_pools(pools)
    for (kind in names(extra)) {
      if (is.null(pools[[kind]])) pools[[kind]] <- list()
      pools[[kind]][names(extra[[kind]])] <- extra[[kind]]
    }
  }
  pools
}

# Probes for the fit's traces, and the observations and moments they go
# with: few row counts, a few probe columns or none, so that many calls get
# as far as the pass; the shared pools' hostile matrices come in through
# the fuzz's draws from every pool.
probe_pools <- function(pools) {
  probes <- function(rows, columns) {
    out <- list()
    for (r in rows) {
      for (t in columns) out[[sprintf("probes%dx%d", r, t)]] <- matrix(rep(c(1, -1), length.out = r * t), r, t)
    }
    out
  }
  set.seed(2)
  obs <- c(list(obs2x2 = matrix(runif(4), 2), obs2x4 = matrix(runif(8), 2),
                obs3x2na = matrix(c(0.1, NA, 0.7, 0.4, 0.9, NaN), 3)),
           pools$matrix[c("0x3", "3x2", "2x3", "5x3", "na3x3", "lgl2x3", "wide1x70000")])
  moments <- c(list(m2x8 = matrix(runif(16), 2), m3x7 = matrix(runif(21), 3),
                    m4x7 = fit_solve_valid$moments, m4x3 = matrix(runif(12), 4)),
               pools$matrix[c("3x2", "na3x3", "0x0")])
  vectors <- pools$vector[c("numeric(0)", "u3", "u64", "specials", "infs", "1:3", "wild")]
  short <- pools$vector[c("numeric(0)", "u2", "u3", "specials", "1:3", "lgl")]
  list(probes_obs = c(probes(2:3, c(0, 2)), probes(5, 2), list(probesNA = matrix(c(NA, 1, -1, 1), 2))),
       probe_vectors = vectors, probe_short = short,
       probes_moments = c(probes(2:4, c(0, 2)), probes(0, 2)),
       probe_obs = obs, probe_moments = moments)
}

# ---- The fuzz.

# The arguments of one fuzz call: for each argument, with probability 0.85
# one of its own pool, else any item of the shared pools.
draw_arguments <- function(entry, pools) {
  everything <- c(pools$int, pools$vector, pools$matrix, pools$other)
  lapply(entry$pools, function(kind) {
    pool <- if (runif(1) < 0.85) pools[[kind]] else everything
    k <- sample.int(length(pool), 1L)
    list(label = names(pool)[k], value = pool[[k]])
  })
}

describe_call <- function(entry, labels) {
  sprintf("%s(%s)", entry$name, paste(names(entry$kinds), labels, sep = "=", collapse = ", "))
}

matches_any <- function(text, patterns) any(vapply(patterns, grepl, TRUE, x = text))

# One call with its warnings collected: list(result = list(value) or
# list(error), warnings).
collect_call <- function(entry, args) {
  warnings <- character()
  result <- withCallingHandlers(
    tryCatch(list(value = call_entry(entry, args)), error = function(e) list(error = e)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(result = result, warnings = warnings)
}

# What is wrong with error `e` of a call that the model judged: a refusal in
# conversion must be that message under Rcpp's class, a planned failure must
# match its pattern, and a call planned to succeed must not fail.
error_problems <- function(e, model) {
  message <- conditionMessage(e)
  if (!is.null(model$error)) {
    class_expected <- if (model$error == msg_not_matrix) "Rcpp::not_a_matrix" else "Rcpp::not_compatible"
    if (!identical(message, model$error)) {
      return(sprintf("error '%s', expected '%s'", message, model$error))
    }
    if (!identical(class(e), c(class_expected, "C++Error", "error", "condition"))) {
      return(sprintf("condition class %s", paste(class(e), collapse = "/")))
    }
    return(character())
  }
  if (!model$plan$must_fail) return(sprintf("error '%s', expected a result", message))
  if (!grepl(model$plan$expect, message)) {
    return(sprintf("error '%s', expected /%s/", message, model$plan$expect))
  }
  character()
}

# What is wrong with the value of a call that succeeded: its type and shape,
# the draws it took from R's stream (from `before` to where it stands now),
# and what the entry's own check finds.
value_problems <- function(entry, args, model, value, before) {
  if (!is.null(model$error)) return(sprintf("succeeded, expected '%s'", model$error))
  plan <- model$plan
  if (plan$must_fail) return("succeeded, but cannot")
  attrs <- paste(deparse(attributes(value)), collapse = "")
  if (!is.null(entry$type)) {
    if (typeof(value) != entry$type) return(sprintf("result of type %s", typeof(value)))
    if (!is.null(plan$length)) {
      if (length(value) != plan$length || !is.null(attributes(value))) {
        return(sprintf("vector result of length %d with attributes %s, expected length %s",
                       length(value), attrs, format(plan$length)))
      }
    } else if (is.null(plan$shape)) {
      if (length(value) != 1L || !is.null(attributes(value))) {
        return("scalar result of wrong length or with attributes")
      }
    } else if (!identical(attributes(value), list(dim = as.integer(plan$shape)))) {
      return(sprintf("result attributes %s, expected dim %s", attrs,
                     paste(plan$shape, collapse = "x")))
    }
  }
  after <- .Random.seed
  if (!is.na(plan$draws)) {
    if (plan$draws > 0) {
      assign(".Random.seed", before, envir = globalenv())
      runif(plan$draws)
      moved <- !identical(.Random.seed, after)
      assign(".Random.seed", after, envir = globalenv())
      if (moved) return("random stream moved by the wrong count")
    } else if (!identical(after, before)) {
      return("random stream moved by a call that draws nothing")
    }
  }
  if (!is.null(entry$check)) entry$check(args, value, model, before) else character()
}

# Runs one call and judges it against the model. Returns list(outcome,
# problem): outcome is "ok" or the error message, problem NULL or the text
# of what went wrong. The caller sets the seed before.
judge_call <- function(entry, args, model) {
  given <- lapply(args, serialize, connection = NULL)
  before <- .Random.seed
  call <- collect_call(entry, args)
  result <- call$result
  problems <- call$warnings[!vapply(call$warnings, matches_any, TRUE, entry$warnings)]
  if (length(problems)) problems <- paste("warning:", problems)
  if (!is.null(result$error)) {
    outcome <- conditionMessage(result$error)
    problems <- c(problems, error_problems(result$error, model))
    # A failing call hands R's generator back where it stood: every failure
    # comes before the first draw.
    if (!identical(.Random.seed, before)) problems <- c(problems, "random stream moved by a failing call")
  } else {
    outcome <- "ok"
    problems <- c(problems, value_problems(entry, args, model, result$value, before))
  }
  if (!identical(lapply(args, serialize, connection = NULL), given)) {
    problems <- c(problems, "an argument changed")
  }
  list(outcome = outcome, problem = if (length(problems)) paste(problems, collapse = "; "))
}

entry_available <- function(name) is.loaded(name, PACKAGE = "Trellisk")

# The fuzz: `calls` calls of every available entry point. Returns a summary
# with, per entry point, the number of calls, of successes, the table of
# error messages, and the first problems found.
fuzz_run <- function(calls, seed = 20261222L) {
  pools <- hostile_pools()
  summary <- list()
  for (entry in hostile_entries) {
    if (!entry_available(entry$name)) next
    set.seed(seed)
    plans <- vector("list", calls)
    redrawn <- 0L
    for (i in seq_len(calls)) {
      repeat {
        drawn <- draw_arguments(entry, pools)
        args <- lapply(drawn, `[[`, "value")
        model <- model_call(entry, args)
        if (cheap_call(model)) break
        redrawn <- redrawn + 1L
      }
      plans[[i]] <- list(args = args, labels = vapply(drawn, `[[`, "", "label"), model = model)
    }
    outcomes <- character(calls)
    problems <- character()
    for (i in seq_len(calls)) {
      set.seed(i)
      p <- plans[[i]]
      r <- judge_call(entry, p$args, p$model)
      outcomes[i] <- r$outcome
      if (!is.null(r$problem) && length(problems) < 20L) {
        problems <- c(problems, paste0(describe_call(entry, p$labels), ": ", r$problem))
      }
    }
    # Messages that carry sizes are counted under their kind's name.
    kinds <- vapply(outcomes, function(o) {
      hit <- names(outcome_kinds)[vapply(outcome_kinds, grepl, TRUE, x = o)]
      if (length(hit)) hit[1] else o
    }, "", USE.NAMES = FALSE)
    summary[[entry$name]] <- list(calls = calls, redrawn = redrawn, succeeded = sum(outcomes == "ok"),
                                  outcomes = table(kinds), problems = problems)
  }
  summary
}

# ---- The processes the tests measure.

# The Rscript of the R running the tests, with this R's library path, so the
# child loads the same installed package.
run_r_child <- function(script, args = character(), timeout = 300) {
  out <- tempfile("child-out-")
  err <- tempfile("child-err-")
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old))
  status <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                     c("--vanilla", shQuote(script), shQuote(args)),
                                     stdout = out, stderr = err, timeout = timeout))
  list(status = status, stdout = readLines(out, warn = FALSE), stderr = readLines(err, warn = FALSE))
}

# Resident memory of this process in bytes (Linux only; NA elsewhere, and
# under AddressSanitizer, whose allocator keeps freed memory in quarantine).
resident_bytes <- function() {
  if (!file.exists("/proc/self/statm") || nzchar(Sys.getenv("TRELLISK_SANITIZED"))) return(NA_real_)
  pages <- scan("/proc/self/statm", quiet = TRUE)[2]
  pages * 4096
}

# R's memory in use, in bytes, after two full collections.
r_heap_bytes <- function() {
  gc(); g <- gc()
  sum(g[, 1] * c(56, 8))
}

# Runs `expr` with R's message stream (which also carries R's own "stack
# imbalance" notices from .Call) captured; returns the captured lines.
captured_messages <- function(expr) {
  file <- tempfile("messages-")
  con <- file(file, open = "wt")
  sink(con, type = "message")
  on.exit({ sink(type = "message"); close(con) })
  force(expr)
  sink(type = "message"); close(con)
  on.exit()
  readLines(file, warn = FALSE)
}
