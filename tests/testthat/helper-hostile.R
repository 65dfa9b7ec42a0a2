# Hostile-input machinery shared by the fuzz, leak and gctorture tests and by
# the child process of the fuzz. It models, in R, what each entry point must
# do with any argument: which conversion refuses it, what shape a successful
# result has, how many uniforms it draws and how much work and memory it may
# take, so that the fuzz can both judge every call and keep successful calls
# small.

# One line per entry point: its arguments in R order with their native kinds
# ("int", "double", "vector", "matrix"), the kind of its result and whether
# it draws from R's stream. The roles of the arguments follow from their
# names (nSamples, blockSize, theta, factorU, coordW, pseudoObs).
hostile_entries <- list(
  list(name = "Trellisk_generatorCPP", result = "scalar", draws = FALSE,
       kinds = c(point = "double", quantity = "int", theta = "double", family = "int")),
  list(name = "Trellisk_randGenCPP", result = "sample", draws = FALSE,
       kinds = c(nSamples = "int", family = "int", theta = "vector", factorU = "vector", coordW = "matrix")),
  list(name = "Trellisk_randGenCPP_2", result = "sample", draws = TRUE,
       kinds = c(nSamples = "int", family = "int", theta = "vector")),
  list(name = "Trellisk_randGen_ev_CPP", result = "sample", draws = FALSE,
       kinds = c(nSamples = "int", family = "int", theta = "vector", factorU = "vector", coordW = "matrix", blockSize = "int")),
  list(name = "Trellisk_randGen_ev_CPP_2", result = "sample", draws = TRUE,
       kinds = c(nSamples = "int", family = "int", theta = "vector", blockSize = "int")),
  list(name = "Trellisk_estimCov_ev_CPP", result = "cov", draws = FALSE,
       kinds = c(pseudoObs = "matrix")),
  # The estimate with margins estimated by ranks and its companions.
  list(name = "Trellisk_estimCovRanks_ev_CPP", result = "cov", draws = FALSE, influences = TRUE,
       kinds = c(pseudoObs = "matrix")),
  list(name = "Trellisk_estimVar_ev_CPP", result = "pairs", draws = FALSE,
       kinds = c(pseudoObs = "matrix", ranks = "int")),
  list(name = "Trellisk_meanMaximaCPP", result = "pairs", draws = FALSE,
       kinds = c(pseudoObs = "matrix")),
  list(name = "Trellisk_pseudoObsCPP", result = "ranks", draws = FALSE,
       kinds = c(x = "matrix"))
)
names(hostile_entries) <- vapply(hostile_entries, `[[`, "", "name")
# The moments of the one-factor fit: n x (n + d), refusing weights and
# loadings shorter than the pairs and columns before reading anything.
hostile_entries$Trellisk_fitMomentsCPP <- list(
  name = "Trellisk_fitMomentsCPP", result = "moments", draws = FALSE,
  kinds = c(pseudoObs = "matrix", ranks = "int", weights = "vector", loadings = "vector"))

# Every pair's influences for the fit's test: n x p.
hostile_entries$Trellisk_fitInfluencesCPP <- list(
  name = "Trellisk_fitInfluencesCPP", result = "influences", draws = FALSE,
  kinds = c(pseudoObs = "matrix", ranks = "int"))

entry_available <- function(name) is.loaded(name, PACKAGE = "Trellisk")

msg_single <- "expecting a single value"
msg_incompatible <- "not compatible with requested type"
msg_not_matrix <- "not a matrix"

# Errors that may end a call whose arguments all convert: R's own refusals of
# sizes, and the library's refusals of arguments too short for the sizes.
hostile_size_errors <- c(
  negative = "^negative length vectors are not allowed$",
  dims = "^the dims contain (missing or negative|missing|negative) values$",
  alloc = "^cannot allocate vector of size ",
  large = "^vector is too large$"
)
hostile_refusals <- c(
  short = "^`(factorU|coordW)` has [0-9]+ (values|rows|columns); [0-9]+ (is|are) needed \\((nSamples|nSamples \\* blockSize|length of theta)\\)$",
  block = "^`blockSize` is 0; every sample needs at least 1 draw$",
  columns = "^pseudoObs has [0-9]+ columns; at most [0-9]+ are supported$"
)
hostile_refusals[["fit_short"]] <- paste0(
  "^`(weights|loadings)` has [0-9]+ values; [0-9]+ are needed ",
  "\\(one per (pair of columns|column) of pseudoObs\\)$")
hostile_allowed_warnings <- c(
  "^imaginary parts discarded in coercion$",
  "^NAs introduced by coercion to integer range$"
)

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

# The conversion of one argument as the entry frame performs it: either
# list(error = message) or list(value = the converted value).
model_convert <- function(x, kind) {
  numeric <- typeof(x) %in% number_types
  if (kind %in% c("int", "double")) {
    if (native_length(x) != 1L) return(list(error = msg_single))
    if (!numeric) return(list(error = msg_incompatible))
    v <- suppressWarnings(if (kind == "int") as.integer(unclass(x)) else as.double(unclass(x)))
    return(list(value = v))
  }
  if (!numeric) return(list(error = msg_incompatible))
  if (kind == "matrix") {
    if (!has_matrix_dim(x)) return(list(error = msg_not_matrix))
    d <- attr(x, "dim", exact = TRUE)
    # A "dim" that does not describe the vector (forged, e.g. through
    # unserialize()) is no matrix: reading by it would leave the vector.
    if (anyNA(d) || any(d < 0L) || prod(as.double(d)) != length(x)) {
      return(list(error = msg_not_matrix))
    }
    return(list(value = list(nrow = d[1], ncol = d[2], length = length(x))))
  }
  list(value = list(length = length(x)))
}

# What a call with converted arguments `conv` must do. Returns a list:
#   must_fail  the call cannot succeed, and `expect` the pattern of its error;
#   allocs     bytes of the R objects it makes, in the order it makes them
#              (-1 for one that R refuses);
#   work       cells, draws or products it computes when it succeeds;
#   shape      dim (or NULL for the scalar) of a successful result;
#   draws      uniforms a successful call consumes.
# Beyond 46341 columns (d - 1) * d leaves the 32-bit range: refused before
# anything is allocated.
too_many_columns <- list(must_fail = TRUE, expect = hostile_refusals[["columns"]],
                         allocs = numeric(), work = 0, shape = NULL, draws = 0)

model_plan <- function(entry, conv) {
  if (entry$result == "moments") return(moments_plan(conv))
  if (entry$result == "influences") {
    n <- as.double(conv$pseudoObs$nrow)
    d <- as.double(conv$pseudoObs$ncol)
    if (d > 46341) return(too_many_columns)
    p <- ((d - 1) * d) %/% 2
    return(list(must_fail = FALSE, allocs = n * p * 8, work = p * (n + 1) + n * d,
                shape = c(n, p), draws = 0))
  }
  if (entry$result == "scalar") {
    return(list(must_fail = FALSE, allocs = 8, work = 1, shape = NULL, draws = 0))
  }
  if (entry$result == "cov") {
    n <- as.double(conv$pseudoObs$nrow)
    d <- as.double(conv$pseudoObs$ncol)
    if (d > 46341) return(too_many_columns)
    p <- ((d - 1) * d) %/% 2
    bytes <- p * p * 8
    if (bytes > hostile_budget$impossible) {
      return(list(must_fail = TRUE, expect = paste(hostile_size_errors[c("alloc", "large")], collapse = "|"),
                  allocs = bytes, work = 0, shape = NULL, draws = 0))
    }
    # With ranks the p x n influences follow the result.
    allocs <- if (isTRUE(entry$influences)) c(bytes, p * n * 8) else bytes
    return(list(must_fail = FALSE, allocs = allocs, work = p * p * (n + 1),
                shape = c(p, p), draws = 0))
  }
  if (entry$result == "pairs") {
    n <- as.double(conv$pseudoObs$nrow)
    d <- as.double(conv$pseudoObs$ncol)
    if (d > 46341) return(too_many_columns)
    p <- ((d - 1) * d) %/% 2
    return(list(must_fail = FALSE, allocs = p * 8, work = p * (n + 1) + n * d,
                shape = NULL, length = p, draws = 0))
  }
  if (entry$result == "ranks") {
    n <- as.double(conv$x$nrow)
    d <- as.double(conv$x$ncol)
    return(list(must_fail = FALSE, allocs = n * d * 8, work = n * d,
                shape = c(n, d), draws = 0))
  }
  sample_plan(entry, conv)
}

# The fit's moments: the column count refused first, then weights shorter
# than the pairs, then loadings shorter than the columns; the result is the
# one object made, and G costs about n^2 per pair.
moments_plan <- function(conv) {
  n <- as.double(conv$pseudoObs$nrow)
  d <- as.double(conv$pseudoObs$ncol)
  fail <- function(expect) {
    list(must_fail = TRUE, expect = expect, allocs = numeric(), work = 0, shape = NULL, draws = 0)
  }
  if (d > 46341) return(fail(hostile_refusals[["columns"]]))
  p <- ((d - 1) * d) %/% 2
  if (conv$weights$length < p || conv$loadings$length < d) {
    return(fail(hostile_refusals[["fit_short"]]))
  }
  list(must_fail = FALSE, allocs = n * (n + d) * 8, work = p * n * (n + 3) + n * d,
       shape = c(n, n + d), draws = 0)
}

# The samplers, step by step in their order: the block size is refused
# first (negative by R, zero by the sampler), then supplied uniforms too
# short for what would be read, then the result is made (a negative extent
# refused by R); only then is anything read or drawn.
sample_plan <- function(entry, conv) {
  n <- as.double(conv$nSamples)  # NA arrives as the smallest int
  d <- as.double(conv$theta$length)
  ev <- !is.null(conv$blockSize)
  m <- if (ev) as.double(conv$blockSize) else 1
  if (is.na(n)) n <- -2^31
  if (is.na(m)) m <- -2^31
  fail <- function(expect, allocs = numeric()) {
    list(must_fail = TRUE, expect = expect, allocs = allocs, work = 0, shape = NULL, draws = 0)
  }
  negative <- function(d) hostile_size_errors[[if (d > 0) "negative" else "dims"]]
  if (m < 0) return(fail(negative(d), -1))
  if (ev && m == 0 && n > 0 && d > 0) return(fail(hostile_refusals[["block"]]))
  if (!is.null(conv$factorU)) {
    need <- n * m
    if (n > 0 && (ev || d > 0)) {
      short <- conv$factorU$length < need ||
        (d > 0 && (conv$coordW$nrow < need || conv$coordW$ncol < d))
      if (short) return(fail(hostile_refusals[["short"]]))
    }
  }
  if (n < 0) return(fail(negative(d), -1))
  bytes <- n * d * 8
  if (bytes > hostile_budget$impossible) {
    return(fail(paste(hostile_size_errors[c("alloc", "large")], collapse = "|"), bytes))
  }
  cells <- if (is.null(conv$factorU) || d > 0) n * m * (d + 1) else 0
  list(must_fail = FALSE, allocs = bytes, work = cells, shape = c(n, d),
       draws = if (entry$draws) n * m * (1 + d) else 0)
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

# Whether a call is cheap enough to run: every object it makes is either
# small or impossible (negative, or beyond any address space, so R refuses
# it at once), and the computation it would do when it succeeds is bounded.
hostile_budget <- list(bytes = 2^26, work = 1e5, impossible = 2^47)
cheap_call <- function(model) {
  if (!is.null(model$error)) return(TRUE)
  for (a in model$plan$allocs) {
    if (a < 0 || a > hostile_budget$impossible) return(TRUE)
    if (a > hostile_budget$bytes) return(FALSE)
  }
  model$plan$must_fail || model$plan$work <= hostile_budget$work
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
  list(int = scalars, double = scalars, vector = vectors, matrix = matrices, other = others)
}

# The arguments of one fuzz call: for each argument, with probability 0.85
# one of its own kind's pool, else any item of any pool.
draw_arguments <- function(entry, pools) {
  everything <- c(pools$int, pools$vector, pools$matrix, pools$other)
  lapply(entry$kinds, function(kind) {
    pool <- if (runif(1) < 0.85) pools[[kind]] else everything
    k <- sample.int(length(pool), 1L)
    list(label = names(pool)[k], value = pool[[k]])
  })
}

describe_call <- function(entry, labels) {
  sprintf("%s(%s)", entry$name, paste(names(entry$kinds), labels, sep = "=", collapse = ", "))
}

matches_any <- function(text, patterns) any(vapply(patterns, grepl, TRUE, x = text))

# Runs one call and judges it against the model. Returns list(outcome,
# problem): outcome is "ok" or the error message, problem NULL or the text
# of what went wrong. The caller sets the seed before.
# One call with its warnings collected: list(result = list(value) or
# list(error), warnings).
collect_call <- function(entry, args) {
  warnings <- character()
  result <- withCallingHandlers(
    tryCatch(list(value = do.call(.Call, c(list(entry$name), args, PACKAGE = "Trellisk"), quote = TRUE)),
             error = function(e) list(error = e)),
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

judge_call <- function(entry, args, model) {
  before <- .Random.seed
  call <- collect_call(entry, args)
  result <- call$result
  warnings <- call$warnings
  after <- .Random.seed
  problems <- character()
  bad_warnings <- warnings[!vapply(warnings, matches_any, TRUE, hostile_allowed_warnings)]
  if (length(bad_warnings)) problems <- c(problems, paste("warning:", bad_warnings))
  if (!is.null(result$error)) {
    e <- result$error
    message <- conditionMessage(e)
    problems <- c(problems, error_problems(e, model))
    # A failing call hands R's generator back where it stood: every failure
    # comes before the first draw.
    if (!identical(after, before)) problems <- c(problems, "random stream moved by a failing call")
    outcome <- message
  } else {
    value <- result$value
    outcome <- "ok"
    if (!is.null(model$error)) {
      problems <- c(problems, sprintf("succeeded, expected '%s'", model$error))
    } else if (model$plan$must_fail) {
      problems <- c(problems, "succeeded, but cannot")
    } else if (!is.double(value)) {
      problems <- c(problems, sprintf("result of type %s", typeof(value)))
    } else if (!is.null(model$plan$length)) {
      if (length(value) != model$plan$length || !is.null(attributes(value))) {
        problems <- c(problems, sprintf("vector result of length %d with attributes %s, expected length %s",
                                        length(value), paste(deparse(attributes(value)), collapse = ""),
                                        format(model$plan$length)))
      }
    } else if (is.null(model$plan$shape)) {
      if (length(value) != 1L || !is.null(attributes(value))) {
        problems <- c(problems, "scalar result of wrong length or with attributes")
      }
    } else if (!identical(attributes(value), list(dim = as.integer(model$plan$shape)))) {
      problems <- c(problems, sprintf("result attributes %s, expected dim %s",
                                      paste(deparse(attributes(value)), collapse = ""),
                                      paste(model$plan$shape, collapse = "x")))
    }
    if (is.null(problems) || length(problems) == 0L) {
      if (model$plan$draws > 0) {
        assign(".Random.seed", before, envir = globalenv())
        runif(model$plan$draws)
        if (!identical(.Random.seed, after)) problems <- c(problems, "random stream moved by the wrong count")
        assign(".Random.seed", after, envir = globalenv())
      } else if (!identical(after, before)) {
        problems <- c(problems, "random stream moved by a call that draws nothing")
      }
    }
  }
  list(outcome = outcome, problem = if (length(problems)) paste(problems, collapse = "; "))
}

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
    # Messages that carry sizes are counted under their pattern's name.
    patterns <- c(hostile_size_errors, hostile_refusals)
    kinds <- vapply(outcomes, function(o) {
      hit <- names(patterns)[vapply(patterns, grepl, TRUE, x = o)]
      if (length(hit)) hit[1] else o
    }, "", USE.NAMES = FALSE)
    summary[[entry$name]] <- list(calls = calls, redrawn = redrawn, succeeded = sum(outcomes == "ok"),
                                  outcomes = table(kinds), problems = problems)
  }
  summary
}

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

# Small valid arguments for every argument name of the entry points.
hostile_valid <- function() {
  set.seed(11)
  list(point = 0.5, quantity = 2L, theta = c(0.3, 0.6), family = 1L,
       nSamples = 3L, blockSize = 2L, factorU = runif(6),
       coordW = matrix(runif(12), 6, 2), pseudoObs = matrix(runif(8), 4, 2),
       ranks = 1L, x = matrix(c(3, 1, 2, 2, 5, 4), 3, 2),
       weights = c(2, 0.5), loadings = c(0.4, 0.8))
}

valid_arguments <- function(entry) {
  args <- hostile_valid()[names(entry$kinds)]
  scalar <- entry$kinds %in% c("int", "double")
  args[scalar] <- lapply(args[scalar], `[`, 1L)
  args
}

# The same values in other storage (integer, logical, complex, raw): every
# argument then goes through R's coercion.
coerced_arguments <- function(entry) {
  args <- valid_arguments(entry)
  lapply(args, function(x) if (is.integer(x)) as.complex(x) else x > 0.5)
}

call_entry <- function(entry, args) {
  do.call(.Call, c(list(entry$name), args, PACKAGE = "Trellisk"), quote = TRUE)
}

# Failing calls of every entry point, grouped by the way they fail; each is
# list(args, message) with the exact message or a pattern.
failing_calls <- function(entry) {
  args <- valid_arguments(entry)
  k <- length(args)
  bad_last <- args; bad_last[[k]] <- "x"
  # The earlier arguments are coerced (new objects) before the first
  # argument is refused.
  bad_first <- coerced_arguments(entry); bad_first[[1]] <- list(1)
  bad_length <- args
  scalar <- which(entry$kinds %in% c("int", "double"))
  matrix_arg <- which(entry$kinds == "matrix")
  cases <- list(
    conversion = list(
      list(args = bad_last, message = msg_incompatible),
      list(args = bad_first, message = msg_incompatible)
    )
  )
  if (length(scalar)) {
    bad_length[[scalar[1]]] <- c(1, 2)
    cases$conversion <- c(cases$conversion, list(list(args = bad_length, message = msg_single)))
  }
  if (length(matrix_arg)) {
    not_matrix <- coerced_arguments(entry); not_matrix[[matrix_arg]] <- c(0.5, 0.5)
    cases$conversion <- c(cases$conversion, list(list(args = not_matrix, message = msg_not_matrix)))
  }
  if (entry$result == "sample") {
    negative <- args; negative$nSamples <- -1L
    empty <- negative; empty$theta <- numeric()
    cases$size <- list(list(args = negative, message = hostile_size_errors[["negative"]]),
                       list(args = empty, message = hostile_size_errors[["dims"]]))
    if (!is.null(args$blockSize)) {
      negative_block <- args; negative_block$blockSize <- -2L
      cases$size <- c(cases$size, list(list(args = negative_block, message = hostile_size_errors[["negative"]])))
      empty_block <- args; empty_block$blockSize <- 0L
      cases$refusal <- list(list(args = empty_block, message = hostile_refusals[["block"]]))
    }
    if (!is.null(args$factorU)) {
      # Coerced arguments: the refusal comes after new objects were made.
      short_factor <- coerced_arguments(entry); short_factor$factorU <- c(TRUE, FALSE)
      short_rows <- args; short_rows$coordW <- args$coordW[1:2, , drop = FALSE]
      short_cols <- args; short_cols$coordW <- args$coordW[, 1, drop = FALSE]
      cases$refusal <- c(cases$refusal, lapply(list(short_factor, short_rows, short_cols),
                                               function(a) list(args = a, message = hostile_refusals[["short"]])))
    }
  }
  if (entry$result %in% c("pairs", "influences")) {
    wide <- function(d) c(list(matrix(0.5, 1L, d)), args[-1])
    cases$refusal <- list(list(args = wide(46342L), message = hostile_refusals[["columns"]]))
  }
  if (entry$result == "moments") {
    short_weights <- coerced_arguments(entry); short_weights$weights <- logical()
    short_loadings <- args; short_loadings$loadings <- 0.5
    wide <- args; wide$pseudoObs <- matrix(0.5, 1L, 46342L)
    cases$refusal <- c(lapply(list(short_weights, short_loadings),
                              function(a) list(args = a, message = hostile_refusals[["fit_short"]])),
                       list(list(args = wide, message = hostile_refusals[["columns"]])))
  }
  if (entry$result == "cov") {
    wide <- function(d) list(matrix(0.5, 1L, d))
    # A refused allocation costs R a full collection before it gives up, so
    # the result too large for any address space is the case repeated here;
    # the fuzz meets the merely unaffordable one.
    cases$size <- list(list(args = wide(16384L), message = hostile_size_errors[["large"]]))
    cases$refusal <- list(list(args = wide(46342L), message = hostile_refusals[["columns"]]))
  }
  cases
}

# ---- The model's entry points: the copula's distribution function, the
# stable tail function of its limit and the exact sampler of the limit.
# Their results are vectors (one value per row of `points`) or, for the
# sampler, a matrix whose draws from R's stream vary in number; both are
# judged here, the sampler by replaying its draws in R.
model_entries <- list(
  list(name = "Trellisk_copulaCdfCPP", result = "cdf", draws = FALSE,
       kinds = c(points = "matrix", complements = "matrix", theta = "vector", family = "int",
                 complement = "int")),
  list(name = "Trellisk_stableTailCPP", result = "tail", draws = FALSE,
       kinds = c(points = "matrix", theta = "vector", family = "int")),
  list(name = "Trellisk_randGen_evLimit_CPP", result = "sample", draws = TRUE, limit = TRUE,
       kinds = c(nSamples = "int", family = "int", theta = "vector"))
)
names(model_entries) <- vapply(model_entries, `[[`, "", "name")
hostile_entries <- c(hostile_entries, model_entries)

model_refusals <- c(
  short = "^`(points|complements)` has [0-9]+ (rows|columns); [0-9]+ (is|are) needed \\((length of theta|rows of points)\\)$"
)
hostile_refusals <- c(hostile_refusals, points = model_refusals[["short"]])

is_model_entry <- function(entry) entry$name %in% names(model_entries)

model_plan_before_model <- model_plan
model_plan <- function(entry, conv) {
  if (!is_model_entry(entry)) return(model_plan_before_model(entry, conv))
  fail <- function(expect, allocs = numeric()) {
    list(must_fail = TRUE, expect = expect, allocs = allocs, work = 0, shape = NULL, draws = 0)
  }
  d <- as.double(conv$theta$length)
  if (isTRUE(entry$limit)) {
    n <- as.double(conv$nSamples)
    if (is.na(n)) n <- -2^31
    if (n < 0) return(fail(hostile_size_errors[[if (d > 0) "negative" else "dims"]], -1))
    bytes <- n * d * 8
    if (bytes > hostile_budget$impossible) {
      return(fail(paste(hostile_size_errors[c("alloc", "large")], collapse = "|"), bytes))
    }
    # A handful of shocks per sample; the count of draws is found by replay.
    return(list(must_fail = FALSE, allocs = bytes, work = n * (d + 1) * 8, shape = c(n, d),
                draws = NA))
  }
  n <- as.double(conv$points$nrow)
  short <- conv$points$ncol < d ||
    (!is.null(conv$complements) && (conv$complements$nrow < n || conv$complements$ncol < d))
  if (short) return(fail(model_refusals[["short"]]))
  # Every interval between sorted coordinates is a quadrature of up to d
  # factors at 15 nodes.
  work <- if (entry$result == "cdf") n * (d + 1) * d * 15 else n * (d + 1)
  list(must_fail = FALSE, allocs = n * 8, work = work, shape = n, draws = 0)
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

judge_call_before_model <- judge_call
judge_call <- function(entry, args, model) {
  if (!is_model_entry(entry)) return(judge_call_before_model(entry, args, model))
  before <- .Random.seed
  call <- collect_call(entry, args)
  result <- call$result
  warnings <- call$warnings
  after <- .Random.seed
  problems <- character()
  bad_warnings <- warnings[!vapply(warnings, matches_any, TRUE, hostile_allowed_warnings)]
  if (length(bad_warnings)) problems <- c(problems, paste("warning:", bad_warnings))
  if (!is.null(result$error)) {
    message <- conditionMessage(result$error)
    outcome <- message
    if (!is.null(model$error)) {
      if (!identical(message, model$error)) {
        problems <- c(problems, sprintf("error '%s', expected '%s'", message, model$error))
      }
    } else if (!model$plan$must_fail) {
      problems <- c(problems, sprintf("error '%s', expected a result", message))
    } else if (!grepl(model$plan$expect, message)) {
      problems <- c(problems, sprintf("error '%s', expected /%s/", message, model$plan$expect))
    }
    if (!identical(after, before)) problems <- c(problems, "random stream moved by a failing call")
  } else {
    value <- result$value
    outcome <- "ok"
    if (!is.null(model$error) || model$plan$must_fail) {
      problems <- c(problems, "succeeded, but cannot")
    } else if (!is.double(value)) {
      problems <- c(problems, sprintf("result of type %s", typeof(value)))
    } else if (isTRUE(entry$limit)) {
      if (!identical(attributes(value), list(dim = as.integer(model$plan$shape)))) {
        problems <- c(problems, "sample of the wrong shape")
      } else {
        # Replayed in R from the same stream: the same values, the same draws.
        assign(".Random.seed", before, envir = globalenv())
        theta <- suppressWarnings(as.double(unclass(args[[3]])))
        family <- suppressWarnings(as.integer(unclass(args[[2]])))
        replay <- ev_limit_in_r(nrow(value), family, theta)
        if (!identical(replay, value)) problems <- c(problems, "sample differs from its replay in R")
        if (!identical(.Random.seed, after)) problems <- c(problems, "random stream moved by the wrong count")
        assign(".Random.seed", after, envir = globalenv())
      }
    } else {
      if (!is.null(attributes(value)) || length(value) != model$plan$shape) {
        problems <- c(problems, "result of the wrong length or with attributes")
      }
      if (!identical(after, before)) problems <- c(problems, "random stream moved by a call that draws nothing")
    }
  }
  list(outcome = outcome, problem = if (length(problems)) paste(problems, collapse = "; "))
}

hostile_valid_before_model <- hostile_valid
hostile_valid <- function() {
  args <- hostile_valid_before_model()
  points <- matrix(c(0.2, 0.9, 0.5, 1, 0.7, 0.3, 0.5, 0.6), 4, 2)
  c(args, list(points = points, complements = 1 - points, complement = 0L))
}

failing_calls_before_model <- failing_calls
failing_calls <- function(entry) {
  if (entry$result != "cdf") cases <- failing_calls_before_model(entry)
  if (entry$result == "cdf") {
    # Two matrix arguments: the shared cases make one of them no matrix,
    # the second is added here.
    one_matrix <- entry
    one_matrix$kinds[["complements"]] <- "vector"
    cases <- failing_calls_before_model(one_matrix)
    not_matrix <- coerced_arguments(entry); not_matrix$complements <- c(0.5, 0.5)
    cases$conversion <- c(cases$conversion, list(list(args = not_matrix, message = msg_not_matrix)))
  }
  if (entry$result %in% c("cdf", "tail")) {
    args <- valid_arguments(entry)
    narrow <- args; narrow$points <- args$points[, 1, drop = FALSE]
    cases$refusal <- list(list(args = narrow, message = model_refusals[["short"]]))
    if (entry$result == "cdf") {
      # Coerced arguments: the refusal comes after new objects were made.
      few_rows <- coerced_arguments(entry); few_rows$complements <- args$complements[1:2, ]
      cases$refusal <- c(cases$refusal, list(list(args = few_rows, message = model_refusals[["short"]])))
    }
  }
  cases
}

# ---- Records with gaps: every pair estimated on its own common rows. The
# matrix argument is named x here, the arguments are (x, ranks, minRows),
# and the result is p x 4 (estimate, rows, status, variance) or the p x p
# covariance. Any values are accepted, so beyond the shape the judge checks
# what follows from the gaps alone: each pair's common rows, its status and
# which cells must be NA.
pairwise_entries <- list(
  list(name = "Trellisk_pairwiseTailCPP", result = "pairwise_tail", draws = FALSE,
       kinds = c(x = "matrix", ranks = "int", minRows = "int")),
  list(name = "Trellisk_pairwiseCovCPP", result = "pairwise_cov", draws = FALSE,
       kinds = c(x = "matrix", ranks = "int", minRows = "int")),
  # Serially dependent rows: the same results by the Bartlett kernel with
  # `lag` (any int: below 0 it is 0, beyond the rows less one it is that),
  # on complete records too.
  list(name = "Trellisk_serialTailCPP", result = "pairwise_tail", draws = FALSE, serial = TRUE,
       kinds = c(x = "matrix", ranks = "int", minRows = "int", lag = "int")),
  list(name = "Trellisk_serialCovCPP", result = "pairwise_cov", draws = FALSE, serial = TRUE,
       kinds = c(x = "matrix", ranks = "int", minRows = "int", lag = "int"))
)
names(pairwise_entries) <- vapply(pairwise_entries, `[[`, "", "name")
hostile_entries <- c(hostile_entries, pairwise_entries)

is_pairwise_entry <- function(entry) entry$name %in% names(pairwise_entries)

# The column count is refused after the conversions, before anything is
# made; the result is the one R object, followed (for a pair at least) by
# the columns' orders, n * d ints, and for the covariance by the p x n
# influences, as for the complete-data estimate with ranks.
model_plan_before_pairwise <- model_plan
model_plan <- function(entry, conv) {
  if (!is_pairwise_entry(entry)) return(model_plan_before_pairwise(entry, conv))
  n <- as.double(conv$x$nrow)
  d <- as.double(conv$x$ncol)
  if (d > 46341) return(too_many_columns)
  p <- ((d - 1) * d) %/% 2
  orders <- if (p > 0) n * d * 4 else numeric()
  # Per pair a pass over its rows; per column a sort.
  pairs_work <- p * (n + 1) * 8 + n * d * log2(n + 2)
  if (entry$result == "pairwise_tail") {
    return(list(must_fail = FALSE, allocs = c(p * 4 * 8, orders), work = pairs_work,
                shape = c(p, 4), draws = 0))
  }
  bytes <- p * p * 8
  if (bytes > hostile_budget$impossible) {
    return(list(must_fail = TRUE, expect = paste(hostile_size_errors[c("alloc", "large")], collapse = "|"),
                allocs = bytes, work = 0, shape = NULL, draws = 0))
  }
  influences <- if (p > 0) p * n * 8 else numeric()
  list(must_fail = FALSE, allocs = c(bytes, orders, influences),
       work = pairs_work + p * p * (n + 1), shape = c(p, p), draws = 0)
}

# The serial entries rank complete records first (n d doubles) and hold the
# window sums of every pair's influences, up to 2 n per pair.
model_plan_before_serial <- model_plan
model_plan <- function(entry, conv) {
  plan <- model_plan_before_serial(entry, conv)
  if (!isTRUE(entry$serial) || plan$must_fail || is.null(plan$shape)) return(plan)
  n <- as.double(conv$x$nrow)
  d <- as.double(conv$x$ncol)
  p <- ((d - 1) * d) %/% 2
  extra <- if (p > 0) n * d * 8 else numeric()
  if (entry$result == "pairwise_cov" && p > 0) extra <- c(extra, p * n * 8)
  plan$allocs <- c(plan$allocs, extra)
  plan$work <- plan$work * 2
  plan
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

pairwise_problems <- function(entry, args, value) {
  expected <- pairwise_in_r(args[[1]], args[[3]])
  ranks <- suppressWarnings(as.integer(unclass(args[[2]])))
  ranked <- is.na(ranks) || ranks != 0L
  ok <- expected$status == 0
  problems <- character()
  if (entry$result == "pairwise_tail") {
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
    if (ranked && !(all(is.finite(estimated)) && all(diag(estimated) >= 0))) {
      problems <- c(problems, "with ranks, a covariance not finite or a negative variance")
    }
  }
  problems
}

# A call that succeeds is made once more (it draws nothing) for its values.
judge_call_before_pairwise <- judge_call
judge_call <- function(entry, args, model) {
  r <- judge_call_before_pairwise(entry, args, model)
  if (!is_pairwise_entry(entry) || r$outcome != "ok" || !is.null(r$problem)) return(r)
  # Its warnings were judged on the first call.
  problems <- pairwise_problems(entry, args, suppressWarnings(call_entry(entry, args)))
  list(outcome = r$outcome, problem = if (length(problems)) paste(problems, collapse = "; "))
}

hostile_valid_before_pairwise <- hostile_valid
hostile_valid <- function() c(hostile_valid_before_pairwise(), list(minRows = 3L, lag = 2L))

# Gaps (NA and NaN) and ties, so that calls take the paths of the gaps:
# these values and their coerced copy (x > 0.5) give every status. The
# valid calls use them, and the fuzz draws them among the matrices.
pairwise_gapped <- cbind(c(0.2, NA, 0.5, 0.9, 0.4, 0.7), c(0.3, 0.8, NaN, 0.6, 0.1, 0.9),
                         c(0.5, 0.5, NA, NA, NA, 0.1), c(0.5, 0.5, 0.5, NA, 0.5, 0.5))
valid_arguments_before_pairwise <- valid_arguments
valid_arguments <- function(entry) {
  args <- valid_arguments_before_pairwise(entry)
  if (is_pairwise_entry(entry)) args$x <- pairwise_gapped
  args
}

hostile_pools_before_pairwise <- hostile_pools
hostile_pools <- function() {
  pools <- hostile_pools_before_pairwise()
  pools$matrix$gaps6x4 <- pairwise_gapped
  pools
}

failing_calls_before_pairwise <- failing_calls
failing_calls <- function(entry) {
  cases <- failing_calls_before_pairwise(entry)
  if (!is_pairwise_entry(entry)) return(cases)
  # Coerced scalars: the refusal comes after new objects were made. The
  # wide matrix itself is double, as for the other entries: a coerced copy
  # of 46342 cells per call moves the process's resident size by malloc's
  # whims, not by a leak.
  wide <- coerced_arguments(entry); wide$x <- matrix(0.5, 1L, 46342L)
  cases$refusal <- list(list(args = wide, message = hostile_refusals[["columns"]]))
  if (entry$result == "pairwise_cov") {
    # As for the complete-data covariance, the result too large for any
    # address space; the fuzz meets the merely unaffordable one.
    huge <- valid_arguments(entry); huge$x <- matrix(0.5, 1L, 16384L)
    cases$size <- list(list(args = huge, message = hostile_size_errors[["large"]]))
  }
  cases
}

# ---- The one-factor fit with diagonal weights: its objective and gradient,
# its start and its sandwich. Each refuses, after the conversions, a count
# of loadings (or columns) beyond 32-bit pair indices, then arguments too
# short for the pairs or the loadings, naming the argument and both counts;
# the result is a plain double vector whose length follows from the
# arguments (for the sandwich, from the values of `free`).
fit_solve_entries <- list(
  list(name = "Trellisk_fitObjectiveCPP", result = "fit_objective", draws = FALSE,
       kinds = c(estimates = "vector", weights = "vector", loadings = "vector")),
  list(name = "Trellisk_fitStartCPP", result = "fit_start", draws = FALSE,
       kinds = c(estimates = "vector", weights = "vector", columns = "int")),
  list(name = "Trellisk_fitSandwichCPP", result = "fit_sandwich", draws = FALSE,
       kinds = c(weights = "vector", loadings = "vector", free = "vector", moments = "matrix"))
)
names(fit_solve_entries) <- vapply(fit_solve_entries, `[[`, "", "name")
hostile_entries <- c(hostile_entries, fit_solve_entries)

is_fit_solve_entry <- function(entry) entry$name %in% names(fit_solve_entries)

hostile_refusals[["fit_count"]] <-
  "^`(loadings|columns)` has [0-9]+ (values|columns); at most 46341 are supported$"
hostile_refusals[["fit_pairs"]] <- paste0(
  "^`(estimates|weights)` has [0-9]+ values; [0-9]+ are needed ",
  "\\(one per pair of (loadings|columns)\\)$")
hostile_refusals[["fit_free"]] <- "^`free` has [0-9]+ values; [0-9]+ are needed \\(one per loading\\)$"
hostile_refusals[["fit_moments"]] <- "^`moments` has [0-9]+ columns; [0-9]+ are needed \\(n \\+ d\\)$"

# The exact message as a pattern; counts are printed in full, as C++ does.
fit_message <- function(format, ...) {
  parts <- lapply(list(...), function(x) if (is.numeric(x)) sprintf("%.0f", x) else x)
  text <- do.call(sprintf, c(list(format), parts))
  paste0("^", gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", text), "$")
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

# Conversions as the frame makes them, with the values of `free` kept: the
# sandwich's size is its count of nonzero flags (NA and NaN among them).
model_call_before_fit <- model_call
model_call <- function(entry, args) {
  if (!is_fit_solve_entry(entry)) return(model_call_before_fit(entry, args))
  conv <- list()
  for (k in rev(seq_along(entry$kinds))) {
    r <- model_convert(args[[k]], entry$kinds[[k]])
    if (!is.null(r$error)) return(list(error = r$error))
    if (names(entry$kinds)[k] == "free") r$value$values <- suppressWarnings(as.double(unclass(args[[k]])))
    conv[names(entry$kinds)[k]] <- list(r$value)
  }
  list(conv = conv, plan = model_plan(entry, conv))
}

# Nothing is made before the refusals; the result is the one R object, and
# the sandwich's own f^2 + f n + n^2 doubles (never beyond any address
# space here) follow it.
model_plan_before_fit <- model_plan
model_plan <- function(entry, conv) {
  if (!is_fit_solve_entry(entry)) return(model_plan_before_fit(entry, conv))
  fail <- function(expect) {
    list(must_fail = TRUE, expect = expect, allocs = numeric(), work = 0, shape = NULL, draws = 0)
  }
  ok <- function(length, work, memory = numeric()) {
    list(must_fail = FALSE, allocs = c(length * 8, memory * 8), work = work, shape = NULL,
         length = length, draws = 0)
  }
  short <- function(arg, have, need, what) {
    fail(fit_message("`%s` has %s values; %s are needed (%s)", arg, have, need, what))
  }
  if (entry$result == "fit_start") {
    columns <- as.double(conv$columns)
    if (!is.na(columns) && columns > 46341) {
      return(fail(fit_message("`columns` has %s columns; at most 46341 are supported", columns)))
    }
    d <- if (is.na(columns) || columns < 0) 0 else columns
    what <- "one per pair of columns"
  } else {
    d <- as.double(conv$loadings$length)
    if (d > 46341) return(fail(fit_message("`loadings` has %s values; at most 46341 are supported", d)))
    what <- "one per pair of loadings"
  }
  p <- ((d - 1) * d) %/% 2
  if (!is.null(conv$estimates) && conv$estimates$length < p) {
    return(short("estimates", conv$estimates$length, p, what))
  }
  if (conv$weights$length < p) return(short("weights", conv$weights$length, p, what))
  if (entry$result == "fit_objective") return(ok(d + 1, 2 * d^2))
  if (entry$result == "fit_start") return(ok(d, 3 * 500 * d^2 + d))
  if (conv$free$length < d) return(short("free", conv$free$length, d, "one per loading"))
  n <- as.double(conv$moments$nrow)
  if (conv$moments$ncol < n + d) {
    return(fail(fit_message("`moments` has %s columns; %s are needed (n + d)", conv$moments$ncol, n + d)))
  }
  flags <- conv$free$values[seq_len(d)]
  f <- sum(is.na(flags) | flags != 0)
  ok(2 + f^2, f^3 / 3 + 3 * f^2 * n + 2 * f * n^2 + n^2 + f * d,
     memory = c(f^2, f * n, n^2))
}

# Beyond the shape: the objective agrees with plain R wherever everything
# it reads is finite and moderate (so neither order of summation
# overflows), and the covariance of the sandwich is symmetric with no
# negative variance.
fit_solve_problems <- function(entry, args, value) {
  values <- lapply(args, function(x) suppressWarnings(as.double(unclass(x))))
  if (entry$result == "fit_objective") {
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
  if (entry$result != "fit_sandwich" || length(value) == 2L) return(character())
  f <- sqrt(length(value) - 2)
  v <- matrix(value[-(1:2)], f, f)
  problems <- character()
  if (!identical(v, t(v))) problems <- c(problems, "covariance not symmetric")
  if (any(diag(v) < 0, na.rm = TRUE)) problems <- c(problems, "a negative variance")
  problems
}

# A call that succeeds is made once more (it draws nothing) for its values.
judge_call_before_fit <- judge_call
judge_call <- function(entry, args, model) {
  r <- judge_call_before_fit(entry, args, model)
  if (!is_fit_solve_entry(entry) || r$outcome != "ok" || !is.null(r$problem)) return(r)
  names(args) <- names(entry$kinds)
  problems <- fit_solve_problems(entry, args, suppressWarnings(call_entry(entry, args)))
  list(outcome = r$outcome, problem = if (length(problems)) paste(problems, collapse = "; "))
}

# Three loadings, the second pair without an estimate (weight 0, estimate
# NA), the second loading not free; moments for n = 4.
fit_solve_valid <- list(
  estimates = c(0.3, NA, 0.5), weights = c(2, 0, 0.5), loadings = c(0.4, 0.8, 0.6),
  columns = 3L, free = c(1, 0, 1),
  moments = cbind(crossprod(matrix(sin(1:16), 4)), matrix(cos(1:12), 4))
)
valid_arguments_before_fit <- valid_arguments
valid_arguments <- function(entry) {
  args <- valid_arguments_before_fit(entry)
  if (is_fit_solve_entry(entry)) args <- fit_solve_valid[names(entry$kinds)]
  args
}

failing_calls_before_fit <- failing_calls
failing_calls <- function(entry) {
  cases <- failing_calls_before_fit(entry)
  if (!is_fit_solve_entry(entry)) return(cases)
  args <- valid_arguments(entry)
  changed <- function(base, ...) utils::modifyList(base, list(...))
  refusal <- function(args, message) list(args = args, message = message)
  # Coerced arguments for some: the refusal comes after new objects were
  # made. The count refusals take double vectors, as for the other entries.
  coerced <- coerced_arguments(entry)
  what <- if (entry$result == "fit_start") "columns" else "loadings"
  cases$refusal <- list(
    refusal(changed(coerced, weights = c(TRUE, FALSE)),
            fit_message("`weights` has 2 values; 3 are needed (one per pair of %s)", what)),
    if (entry$result == "fit_start") {
      refusal(changed(args, columns = 46342L),
              fit_message("`columns` has 46342 columns; at most 46341 are supported"))
    } else {
      refusal(changed(args, loadings = rep(0.5, 46342L)),
              fit_message("`loadings` has 46342 values; at most 46341 are supported"))
    }
  )
  if (entry$result == "fit_sandwich") {
    cases$refusal <- c(cases$refusal, list(
      refusal(changed(coerced, free = c(TRUE, FALSE)),
              fit_message("`free` has 2 values; 3 are needed (one per loading)")),
      refusal(changed(args, moments = args$moments[, 1:6]),
              fit_message("`moments` has 6 columns; 7 are needed (n + d)"))))
  } else {
    cases$refusal <- c(cases$refusal, list(
      refusal(changed(args, estimates = 0.5),
              fit_message("`estimates` has 1 values; 3 are needed (one per pair of %s)", what))))
  }
  cases
}

# ---- The pairs' labels on a result just made, divided by a divisor: names
# of a double vector, or both dimnames of a square double matrix. Neither
# the result nor the labels is coerced; the divisor is a double scalar.
# An argument that may be shared (as every argument of these calls is: the
# pools hold it) is labelled on a copy, so beyond the result the judge
# checks that the argument itself is left as it was.
label_entries <- list(
  list(name = "Trellisk_labelPairsCPP", result = "labelled", draws = FALSE,
       kinds = c(result = "result", labels = "labels", divisor = "double"))
)
names(label_entries) <- vapply(label_entries, `[[`, "", "name")
hostile_entries <- c(hostile_entries, label_entries)

is_label_entry <- function(entry) entry$name %in% names(label_entries)

hostile_refusals[["label_count"]] <- paste0(
  "^`labels` has [0-9]+ values; [0-9]+ are needed ",
  "\\(one per (value|row and column) of `result`\\)$")
hostile_refusals[["label_square"]] <- "^`result` is [0-9]+ x [0-9]+, not a square matrix$"

# Labels are taken only as a character vector, the result only as doubles,
# and a "dim" on it must be a matrix's that describes the vector.
model_convert_before_labels <- model_convert
model_convert <- function(x, kind) {
  if (kind == "labels") {
    if (typeof(x) != "character") return(list(error = msg_incompatible))
    return(list(value = list(length = length(x))))
  }
  if (kind != "result") return(model_convert_before_labels(x, kind))
  if (typeof(x) != "double") return(list(error = msg_incompatible))
  d <- attr(x, "dim", exact = TRUE)
  if (!is.null(d) && (!has_matrix_dim(x) || anyNA(d) || any(d < 0L) ||
                      prod(as.double(d)) != length(x))) {
    return(list(error = msg_not_matrix))
  }
  list(value = list(length = length(x), dim = d))
}

model_plan_before_labels <- model_plan
model_plan <- function(entry, conv) {
  if (!is_label_entry(entry)) return(model_plan_before_labels(entry, conv))
  fail <- function(expect) {
    list(must_fail = TRUE, expect = expect, allocs = numeric(), work = 0, shape = NULL, draws = 0)
  }
  d <- conv$result$dim
  k <- conv$labels$length
  if (!is.null(d) && d[1] != d[2]) return(fail(hostile_refusals[["label_square"]]))
  if (k != (if (is.null(d)) conv$result$length else d[1])) {
    return(fail(hostile_refusals[["label_count"]]))
  }
  list(must_fail = FALSE, allocs = 8 * conv$result$length, work = conv$result$length,
       shape = d, draws = 0)
}

judge_call_before_labels <- judge_call
judge_call <- function(entry, args, model) {
  if (!is_label_entry(entry)) return(judge_call_before_labels(entry, args, model))
  given <- serialize(args[[1]], NULL)
  before <- .Random.seed
  call <- collect_call(entry, args)
  result <- call$result
  problems <- character()
  bad_warnings <- call$warnings[!vapply(call$warnings, matches_any, TRUE, hostile_allowed_warnings)]
  if (length(bad_warnings)) problems <- c(problems, paste("warning:", bad_warnings))
  if (!identical(.Random.seed, before)) problems <- c(problems, "random stream moved")
  if (!identical(serialize(args[[1]], NULL), given)) problems <- c(problems, "the argument changed")
  if (!is.null(result$error)) {
    outcome <- conditionMessage(result$error)
    problems <- c(problems, error_problems(result$error, model))
  } else {
    outcome <- "ok"
    if (!is.null(model$error) || model$plan$must_fail) {
      problems <- c(problems, "succeeded, but cannot")
    } else {
      # What R's own replacement of the attribute gives.
      labels <- args[[2]]
      divisor <- model$conv$divisor
      want <- if (!is.na(divisor) && divisor == 1) args[[1]] else args[[1]] / divisor
      if (is.null(model$plan$shape)) attr(want, "names") <- labels
      else attr(want, "dimnames") <- list(labels, labels)
      if (!identical(result$value, want)) problems <- c(problems, "not the argument with its labels")
    }
  }
  list(outcome = outcome, problem = if (length(problems)) paste(problems, collapse = "; "))
}

label_valid <- list(result = matrix(c(4, 1, 2, 1, 5, 3, 2, 3, 6) / 10, 3),
                    labels = c("a-b", "a-c", "b-c"), divisor = 7)
valid_arguments_before_labels <- valid_arguments
valid_arguments <- function(entry) {
  if (is_label_entry(entry)) return(label_valid)
  valid_arguments_before_labels(entry)
}

# The other branch, a vector taking names, and a divisor coerced to double.
coerced_arguments_before_labels <- coerced_arguments
coerced_arguments <- function(entry) {
  if (is_label_entry(entry)) {
    return(list(result = c(0.1, 0.2, 0.3), labels = label_valid$labels, divisor = 1L))
  }
  coerced_arguments_before_labels(entry)
}

hostile_pools_before_labels <- hostile_pools
hostile_pools <- function() {
  pools <- hostile_pools_before_labels()
  pools$result <- c(
    pools$vector[c("numeric(0)", "u1", "u3", "u64", "integer(0)", "1:3")],
    pools$matrix[c("0x0", "1x1", "4x4", "2x3", "int3x2", "forged3x3on6", "array2x2x2", "array1d")],
    list(named = c(a = 1), `3x3` = matrix(1:9 / 10, 3),
         named3x3 = matrix(9:1 / 10, 3, dimnames = list(c("x", "y", "z"), NULL)),
         named3 = c(x = 0.1, y = 0.2, z = 0.3))
  )
  pools$labels <- list(
    `character(0)` = character(), a = "a", NA_chr = NA_character_, utf8 = "Z\u00fcrich-Gen\u00e8ve",
    chr3 = c("a-b", "a-c", "b-c"), chr4 = paste0("p", 1:4), chr64 = paste0("q", 1:64),
    `1:3` = 1:3, `NULL` = NULL, factorchr = factor(c("x", "y"))
  )
  pools
}

failing_calls_before_labels <- failing_calls
failing_calls <- function(entry) {
  if (!is_label_entry(entry)) return(failing_calls_before_labels(entry))
  args <- label_valid
  with <- function(...) utils::modifyList(args, list(...))
  list(
    conversion = list(
      list(args = with(labels = 1:3), message = msg_incompatible),
      list(args = with(result = matrix(1:9, 3)), message = msg_incompatible),
      list(args = with(result = forged_matrix(runif(6), c(3L, 3L))), message = msg_not_matrix),
      list(args = with(divisor = "a"), message = msg_incompatible)
    ),
    refusal = list(
      list(args = with(labels = args$labels[1:2]), message = hostile_refusals[["label_count"]]),
      list(args = with(result = runif(4)), message = hostile_refusals[["label_count"]]),
      list(args = with(result = matrix(runif(6), 2)), message = hostile_refusals[["label_square"]])
    )
  )
}

# ---- The pairs' labels of column names: "a-b" for every pair in the
# library's order, as paste() would make them, as a plain character vector.
# Names are taken only as a character vector.
names_entries <- list(
  list(name = "Trellisk_pairLabelsCPP", result = "pair_labels", draws = FALSE,
       kinds = c(names = "names"))
)
names(names_entries) <- vapply(names_entries, `[[`, "", "name")
hostile_entries <- c(hostile_entries, names_entries)

is_names_entry <- function(entry) entry$name %in% names(names_entries)

hostile_refusals[["names_count"]] <- "^`names` has [0-9]+ values; at most 46341 are supported$"

labels_of_names <- function(nms) {
  d <- length(nms)
  if (d < 2L) return(character())
  a <- rep.int(seq_len(d - 1L), (d - 1L):1L)
  b <- sequence((d - 1L):1L, from = 2:d)
  paste(nms[a], nms[b], sep = "-")
}

model_convert_before_names <- model_convert
model_convert <- function(x, kind) {
  if (kind != "names") return(model_convert_before_names(x, kind))
  if (typeof(x) != "character") return(list(error = msg_incompatible))
  list(value = list(length = length(x)))
}

model_plan_before_names <- model_plan
model_plan <- function(entry, conv) {
  if (!is_names_entry(entry)) return(model_plan_before_names(entry, conv))
  d <- conv$names$length
  if (d > 46341) {
    return(list(must_fail = TRUE, expect = hostile_refusals[["names_count"]], allocs = numeric(),
                work = 0, shape = NULL, draws = 0))
  }
  p <- d * (d - 1) / 2
  # The vector, and a string of some 64 bytes for each label.
  list(must_fail = FALSE, allocs = c(8 * p, 64 * p), work = p, shape = NULL, draws = 0)
}

judge_call_before_names <- judge_call
judge_call <- function(entry, args, model) {
  if (!is_names_entry(entry)) return(judge_call_before_names(entry, args, model))
  given <- serialize(args[[1]], NULL)
  before <- .Random.seed
  call <- collect_call(entry, args)
  result <- call$result
  problems <- character()
  if (length(call$warnings)) problems <- c(problems, paste("warning:", call$warnings))
  if (!identical(.Random.seed, before)) problems <- c(problems, "random stream moved")
  if (!is.null(result$error)) {
    outcome <- conditionMessage(result$error)
    problems <- c(problems, error_problems(result$error, model))
  } else {
    outcome <- "ok"
    if (!is.null(model$error) || model$plan$must_fail) {
      problems <- c(problems, "succeeded, but cannot")
    } else {
      want <- labels_of_names(as.vector(args[[1]]))
      if (!identical(result$value, want)) {
        problems <- c(problems, "not the labels of the names")
      }
    }
  }
  if (!identical(serialize(args[[1]], NULL), given)) problems <- c(problems, "the argument changed")
  list(outcome = outcome, problem = if (length(problems)) paste(problems, collapse = "; "))
}

names_valid <- list(names = c("a", "b", "c"))
valid_arguments_before_names <- valid_arguments
valid_arguments <- function(entry) {
  if (is_names_entry(entry)) return(names_valid)
  valid_arguments_before_names(entry)
}

# Nothing is coerced: names with attributes instead, which the labels drop.
coerced_arguments_before_names <- coerced_arguments
coerced_arguments <- function(entry) {
  if (is_names_entry(entry)) return(list(names = c(x = "Z\u00fcrich", y = "b", z = NA)))
  coerced_arguments_before_names(entry)
}

hostile_pools_before_names <- hostile_pools
hostile_pools <- function() {
  pools <- hostile_pools_before_names()
  pools$names <- list(
    `character(0)` = character(), a = "a", NA_chr = NA_character_, chr3 = c("a", "b", "c"),
    utf8 = c("Z\u00fcrich", "Gen\u00e8ve", "Bern"), latin1 = iconv(c("Z\u00fcrich", "x"), "UTF-8", "latin1"),
    named = c(s1 = "x", s2 = "y"), chr64 = paste0("q", 1:64), chr300 = sprintf("s%03d", 1:300),
    empty = c("", ""), `1:3` = 1:3, `NULL` = NULL, factorchr = factor(c("x", "y")),
    list2 = list("a", "b")
  )
  pools
}

failing_calls_before_names <- failing_calls
failing_calls <- function(entry) {
  if (!is_names_entry(entry)) return(failing_calls_before_names(entry))
  list(
    conversion = list(
      list(args = list(names = 1:3), message = msg_incompatible),
      list(args = list(names = factor(c("x", "y"))), message = msg_incompatible)
    ),
    refusal = list(
      list(args = list(names = rep("s", 46342L)), message = hostile_refusals[["names_count"]])
    )
  )
}

# ---- The generator at many points in one call: one value per point, each
# the scalar entry's double for that point and its theta. Points and theta
# must be as long as each other, which is refused after the conversions;
# the judge calls the scalar entry element by element.
generator_vec_entries <- list(
  list(name = "Trellisk_generatorVecCPP", result = "generator_vec", draws = FALSE,
       kinds = c(points = "vector", quantity = "int", theta = "vector", family = "int"))
)
names(generator_vec_entries) <- vapply(generator_vec_entries, `[[`, "", "name")
hostile_entries <- c(hostile_entries, generator_vec_entries)

is_generator_vec_entry <- function(entry) entry$name %in% names(generator_vec_entries)

hostile_refusals[["vec_lengths"]] <-
  "^`theta` has [0-9]+ values; [0-9]+ are needed \\(one per value of `points`\\)$"

model_plan_before_generator_vec <- model_plan
model_plan <- function(entry, conv) {
  if (!is_generator_vec_entry(entry)) return(model_plan_before_generator_vec(entry, conv))
  n <- conv$points$length
  if (conv$theta$length != n) {
    return(list(must_fail = TRUE, expect = hostile_refusals[["vec_lengths"]], allocs = numeric(),
                work = 0, shape = NULL, draws = 0))
  }
  list(must_fail = FALSE, allocs = 8 * n, work = n, shape = NULL, length = n, draws = 0)
}

# A call that succeeds is made once more (it draws nothing) for its values;
# every element must be the scalar entry's double, bit for bit.
judge_call_before_generator_vec <- judge_call
judge_call <- function(entry, args, model) {
  r <- judge_call_before_generator_vec(entry, args, model)
  if (!is_generator_vec_entry(entry) || r$outcome != "ok" || !is.null(r$problem)) return(r)
  value <- suppressWarnings(call_entry(entry, args))
  points <- suppressWarnings(as.double(unclass(args[[1]])))
  theta <- suppressWarnings(as.double(unclass(args[[3]])))
  scalar <- vapply(seq_along(points), function(i) {
    suppressWarnings(.Call("Trellisk_generatorCPP", points[i], args[[2]], theta[i], args[[4]],
                           PACKAGE = "Trellisk"))
  }, 0)
  problem <- if (!identical(value, scalar, num.eq = FALSE)) "differs from the scalar entry"
  list(outcome = r$outcome, problem = problem)
}

generator_vec_valid <- list(points = c(0.2, 0.5, 0.9), quantity = 2L, theta = c(0.3, 0.6, 0.45),
                            family = 1L)
valid_arguments_before_generator_vec <- valid_arguments
valid_arguments <- function(entry) {
  if (is_generator_vec_entry(entry)) return(generator_vec_valid)
  valid_arguments_before_generator_vec(entry)
}

failing_calls_before_generator_vec <- failing_calls
failing_calls <- function(entry) {
  cases <- failing_calls_before_generator_vec(entry)
  if (!is_generator_vec_entry(entry)) return(cases)
  # Coerced arguments for one: the refusal comes after new objects were made.
  short <- valid_arguments(entry); short$theta <- c(0.3, 0.6)
  long <- coerced_arguments(entry); long$theta <- c(TRUE, FALSE, TRUE, TRUE)
  cases$refusal <- lapply(list(short, long),
                          function(a) list(args = a, message = hostile_refusals[["vec_lengths"]]))
  cases
}

# ---- The law of the count of exceeding columns: coefficients in [0, 1] and
# levels in (0, 700], one level per coefficient, are checked in that order,
# column after column (the first column in fault decides the message). A
# result is (d + 1) x 1, or (d + 1) x (1 + d) with the derivatives; the
# judge checks that the law sums to 1 and that the derivatives of its total
# vanish.
exceedance_entries <- list(
  list(name = "Trellisk_exceedanceCountCPP", result = "exceedance", draws = FALSE,
       kinds = c(coefficients = "unit_values", levels = "level_values", gradient = "int")),
  # The chance that all exceed: the same checks, a 1 x 1 or 1 x (1 + d) result.
  list(name = "Trellisk_jointExceedanceCPP", result = "joint", draws = FALSE,
       kinds = c(coefficients = "unit_values", levels = "level_values", gradient = "int"))
)
names(exceedance_entries) <- vapply(exceedance_entries, `[[`, "", "name")
hostile_entries <- c(hostile_entries, exceedance_entries)

is_exceedance_entry <- function(entry) entry$name %in% names(exceedance_entries)

hostile_refusals[["exceedance_count"]] <- "^`coefficients` has [0-9]+ values; at most 46341 are supported$"
hostile_refusals[["exceedance_short"]] <-
  "^`levels` has [0-9]+ values; [0-9]+ are needed \\(one per coefficient\\)$"
hostile_refusals[["exceedance_range"]] <-
  "^`(coefficients` must lie in \\[0, 1\\]|levels` must lie in \\(0, 700\\]), not .* \\(element [0-9]+\\)$"

model_convert_before_exceedance <- model_convert
model_convert <- function(x, kind) {
  if (!kind %in% c("unit_values", "level_values")) return(model_convert_before_exceedance(x, kind))
  if (!typeof(x) %in% number_types) return(list(error = msg_incompatible))
  list(value = list(length = length(x), v = suppressWarnings(as.double(unclass(x)))))
}

model_plan_before_exceedance <- model_plan
model_plan <- function(entry, conv) {
  if (!is_exceedance_entry(entry)) return(model_plan_before_exceedance(entry, conv))
  fail <- function(expect) {
    list(must_fail = TRUE, expect = expect, allocs = numeric(), work = 0, shape = NULL, draws = 0)
  }
  d <- conv$coefficients$length
  if (entry$result != "joint" && d > 46341) return(fail(hostile_refusals[["exceedance_count"]]))
  if (conv$levels$length < d) return(fail(hostile_refusals[["exceedance_short"]]))
  c <- conv$coefficients$v
  z <- conv$levels$v[seq_len(d)]
  bad <- !(c >= 0 & c <= 1) | is.na(c) | !(z > 0 & z <= 700) | is.na(z)
  if (any(bad)) return(fail(hostile_refusals[["exceedance_range"]]))
  gradient <- is.na(conv$gradient) || conv$gradient != 0L
  states <- if (d) Trellisk:::exceedance_states(max(z)) else 1
  width <- if (gradient) 1 + d else 1
  rows <- if (entry$result == "joint") 1 else d + 1
  list(must_fail = FALSE, allocs = 8 * rows * width,
       work = states * (if (rows == 1) states + d + 1 else (d + 1)^2) * (length(unique(z)) + 1),
       shape = c(rows, width), draws = 0)
}

judge_call_before_exceedance <- judge_call
judge_call <- function(entry, args, model) {
  r <- judge_call_before_exceedance(entry, args, model)
  if (!is_exceedance_entry(entry) || r$outcome != "ok" || !is.null(r$problem)) return(r)
  value <- suppressWarnings(call_entry(entry, args))
  problem <- NULL
  if (entry$result == "joint") {
    if (!all(is.finite(value)) || !(value[1] >= 0 && value[1] <= 1)) problem <- "not a probability"
  } else if (!all(is.finite(value)) || any(value[, 1] < -1e-15) || abs(sum(value[, 1]) - 1) > 1e-9) {
    problem <- "not a law"
  } else if (ncol(value) > 1L && any(abs(colSums(value[, -1, drop = FALSE])) > 1e-6)) {
    problem <- "derivatives of the total do not vanish"
  }
  list(outcome = r$outcome, problem = problem)
}

exceedance_valid <- list(coefficients = c(0.3, 0.5, 0.9), levels = c(0.1, 0.05, 0.1), gradient = 1L)
valid_arguments_before_exceedance <- valid_arguments
valid_arguments <- function(entry) {
  if (is_exceedance_entry(entry)) return(exceedance_valid)
  valid_arguments_before_exceedance(entry)
}

coerced_arguments_before_exceedance <- coerced_arguments
coerced_arguments <- function(entry) {
  if (is_exceedance_entry(entry)) {
    return(list(coefficients = c(0L, 1L, 0L), levels = c(TRUE, TRUE, TRUE), gradient = 1.5))
  }
  coerced_arguments_before_exceedance(entry)
}

hostile_pools_before_exceedance <- hostile_pools
hostile_pools <- function() {
  pools <- hostile_pools_before_exceedance()
  set.seed(3)
  pools$unit_values <- list(
    `numeric(0)` = numeric(), u1 = runif(1), u3 = runif(3), u20 = runif(20), ends = c(0, 1, 0.5),
    na = c(0.5, NA), neg = c(0.2, -0.1), big = c(2, 0.5), int01 = c(0L, 1L), lgl = c(TRUE, FALSE),
    chr = "a", `NULL` = NULL, list1 = list(0.5)
  )
  pools$level_values <- list(
    small = c(0.01, 0.02, 0.01), u3 = runif(3), l20 = rep(c(0.05, 0.2), 10), one = 1, many = 1:20,
    zero = c(0, 0.1, 0.1), huge = c(800, 1, 1), inf = c(Inf, 1, 1), nan = c(NaN, 1, 1),
    short = 0.1, top = c(700, 700, 700), chr = "1", `NULL` = NULL
  )
  pools
}

failing_calls_before_exceedance <- failing_calls
failing_calls <- function(entry) {
  cases <- failing_calls_before_exceedance(entry)
  if (!is_exceedance_entry(entry)) return(cases)
  with <- function(...) utils::modifyList(exceedance_valid, list(...))
  cases$refusal <- list(
    list(args = with(levels = 0.1), message = hostile_refusals[["exceedance_short"]]),
    list(args = with(coefficients = c(0.3, 1.5, 0.9)), message = hostile_refusals[["exceedance_range"]]),
    list(args = with(levels = c(0.1, -1, 0.1)), message = hostile_refusals[["exceedance_range"]]),
    list(args = with(coefficients = rep(0.5, 46342L), levels = rep(0.1, 46342L)),
         message = hostile_refusals[["exceedance_count"]])
  )
  if (entry$result == "joint") cases$refusal[[4L]] <- NULL
  cases
}

# ---- The kernels' sizes: no argument, so no way to fail; a named vector of
# positive numbers.
hostile_entries$Trellisk_kernelSizesCPP <- list(name = "Trellisk_kernelSizesCPP", draws = FALSE,
                                                kinds = character())
model_plan_before_sizes <- model_plan
model_plan <- function(entry, conv) {
  if (length(entry$kinds)) return(model_plan_before_sizes(entry, conv))
  list(must_fail = FALSE, allocs = 256, work = 0, draws = 0)
}
judge_call_before_sizes <- judge_call
judge_call <- function(entry, args, model) {
  if (length(entry$kinds)) return(judge_call_before_sizes(entry, args, model))
  value <- call_entry(entry, args)
  ok <- is.double(value) && length(value) && all(value > 0) && !anyNA(names(value))
  list(outcome = "ok", problem = if (!ok) "not a named vector of positive sizes")
}
failing_calls_before_sizes <- failing_calls
failing_calls <- function(entry) if (length(entry$kinds)) failing_calls_before_sizes(entry) else list()

# ---- The families: their table (no argument, so nothing to refuse; the
# judge compares it with the one the package loaded) and their loading maps,
# a plain double vector as long as `values` for any quantity and code.
family_entries <- list(
  list(name = "Trellisk_familyTableCPP", result = "family_table", draws = FALSE, kinds = character()),
  list(name = "Trellisk_loadingMapCPP", result = "loading_map", draws = FALSE,
       kinds = c(values = "vector", quantity = "int", family = "int"))
)
names(family_entries) <- vapply(family_entries, `[[`, "", "name")
hostile_entries <- c(hostile_entries, family_entries)

model_plan_before_families <- model_plan
model_plan <- function(entry, conv) {
  if (!entry$name %in% names(family_entries)) return(model_plan_before_families(entry, conv))
  map <- entry$result == "loading_map"
  n <- if (map) conv$values$length else 0
  list(must_fail = FALSE, allocs = 8 * n, work = n + 1, shape = NULL, length = if (map) n, draws = 0)
}

judge_call_before_families <- judge_call
judge_call <- function(entry, args, model) {
  if (!identical(entry$result, "family_table")) return(judge_call_before_families(entry, args, model))
  value <- as.data.frame(call_entry(entry, args), stringsAsFactors = FALSE)
  list(outcome = "ok", problem = if (!identical(value, Trellisk:::family_table)) "not the families' table")
}

valid_arguments_before_families <- valid_arguments
valid_arguments <- function(entry) {
  if (identical(entry$result, "loading_map")) return(list(values = c(0.2, 0.5, 0.9), quantity = 1L, family = 3L))
  valid_arguments_before_families(entry)
}

failing_calls_before_families <- failing_calls
failing_calls <- function(entry) {
  if (identical(entry$result, "family_table")) return(list())
  failing_calls_before_families(entry)
}
