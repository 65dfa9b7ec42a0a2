#' Between the copula's scale and the data's units
#'
#' `data_scale()` carries uniforms (samples of [rtrellisk_ev()], or of
#' `simulate()` of a fit) to the data's units through each column's fitted
#' GEV: \eqn{x = \mu + \sigma((-\log u)^{-\xi} - 1)/\xi}{x = mu + sigma ((-log u)^(-xi) - 1) / xi}
#' (\eqn{\mu - \sigma \log(-\log u)}{mu - sigma log(-log u)} at \eqn{\xi = 0}{xi = 0}).
#' `copula_scale()` goes back: each column's GEV distribution function at
#' the values, e.g. thresholds in millimetres to non-exceedance
#' probabilities.
#'
#' @param u A matrix of uniforms, one column per column of the margins (by
#'   name where both have names, otherwise in order), or a vector for one
#'   row.
#' @param x Values in the data's units, shaped as `u`.
#' @param margins A fit from [fit_margins()].
#' @return A matrix (or vector) shaped as the input.
#' @seealso [fit_margins()], [simulate.trellisk_fit()] with `margins =`.
#' @export
#' @examples
#' set.seed(1)
#' # Annual maxima in millimetres: GEV(10, 3, 0.1) at two gauges.
#' rain <- 10 + 3 * ((-log(matrix(runif(200), 100, 2)))^-0.1 - 1) / 0.1
#' colnames(rain) <- c("A", "B")
#' m <- fit_margins(rain)
#' u <- rtrellisk_ev(5, c(A = 0.6, B = 0.8), "linear", block = Inf)
#' data_scale(u, m)
#' copula_scale(data_scale(u, m), m)  # back to u
data_scale <- function(u, margins) {
  check_gev_margins(margins)
  gev_map(u, margins, "u", gev_quantile)
}

#' @rdname data_scale
#' @export
copula_scale <- function(x, margins) {
  check_gev_margins(margins)
  gev_map(x, margins, "x", gev_cdf)
}

# f(v, location, scale, shape) column by column, the margins' columns
# matched to v's.
gev_map <- function(v, margins, arg, f) {
  vector <- is.null(dim(v))
  if (vector) v <- matrix(v, 1L, dimnames = list(NULL, names(v)))
  if (!is.numeric(v) || !is.matrix(v)) fail("`", arg, "` must be a numeric matrix or vector, not ", describe(v))
  cols <- margin_columns(colnames(v), ncol(v), margins, arg)
  par <- margins$coefficients[cols, , drop = FALSE]
  unfit <- which(!stats::complete.cases(par))
  if (length(unfit)) {
    fail("the margins of ", quoted(rownames(par)[unfit]), " were not fitted (see their status), ",
         "so `", arg, "` cannot be mapped there")
  }
  out <- v
  for (j in seq_len(ncol(v))) out[, j] <- f(v[, j], par[j, 1L], par[j, 2L], par[j, 3L])
  if (vector) out[1L, ] else out
}

# The margins' rows for v's columns: by name where v has names, otherwise
# one by one in order.
margin_columns <- function(nms, k, margins, arg) {
  if (is.null(nms)) {
    if (k != margins$d) fail("`", arg, "` has ", k, " columns and the margins ", margins$d, "; name them")
    return(seq_len(k))
  }
  at <- match(nms, margins$names)
  if (anyNA(at)) {
    fail("`", arg, "` has column ", quoted(nms[is.na(at)][1L]), ", which the margins do not have")
  }
  at
}

gev_quantile <- function(u, location, scale, shape) {
  location + scale * rl_a(shape, -log(u), slope = FALSE)$a
}

# exp(-t^(-1/xi)), t = 1 + xi (x - mu) / sigma; 0 below a lower end point
# (xi > 0) and 1 above an upper one (xi < 0); the Gumbel's limit near xi = 0.
gev_cdf <- function(x, location, scale, shape) {
  z <- (x - location) / scale
  t <- 1 + shape * z
  out <- ifelse(abs(shape * z) < 1e-8, exp(-exp(-z + shape * z^2 / 2)),
                exp(-pmax(t, 0)^(-1 / shape)))
  out[t <= 0] <- if (shape > 0) 0 else 1
  out[is.na(x)] <- NA_real_
  out
}

# One simulated set of `blocks` rows: the fit's model, on the copula's scale
# or, with margins, in the data's units; with `uncertainty`, from
# parameters drawn first from their normal approximation. With margins
# fitted to the fit's own blocks the loadings and every column's GEV are
# drawn jointly, from the per-block influences that give their standard
# errors (so the margins' correlation with each other and with the
# loadings is kept); otherwise, and said so, the loadings and each GEV are
# drawn independently.
event_set_drawer <- function(object, margins, uncertainty, blocks, block) {
  code <- object$code
  if (!is.null(margins)) {
    cols <- margin_columns(names(object$coefficients)[seq_len(object$d)], object$d, margins, "the fit")
    unfit <- cols[!stats::complete.cases(margins$coefficients[cols, , drop = FALSE])]
    if (length(unfit)) {
      fail("the margins of ", quoted(margins$names[unfit]), " were not fitted, so the fit's ",
           "samples cannot be put in the data's units there")
    }
  }
  grouped <- inherits(object, "trellisk_grouped_fit")
  joint <- if (uncertainty && !is.null(margins)) joint_draw_factor(object, margins, cols)
  function() {
    par <- list(theta = object$coefficients[seq_len(object$d)], group_theta = object$group_theta)
    m <- margins
    if (uncertainty) {
      if (is.null(joint)) {
        par <- draw_theta(object)
        if (!is.null(m)) m$coefficients[cols, ] <- draw_gev(m, cols)
      } else {
        drawn <- draw_joint(object, m, cols, joint)
        par <- drawn$par
        m$coefficients[cols, ] <- drawn$gev
      }
    }
    u <- if (grouped) {
      rtrellisk_ev(blocks, par$theta, code, block = block, groups = unname(object$groups),
                   group_theta = par$group_theta)
    } else {
      rtrellisk_ev(blocks, par$theta, code, block = block)
    }
    if (is.null(m)) u else data_scale(u, m)
  }
}

# The factor of the joint normal approximation of the free loadings and
# the columns' GEV parameters: a draw is t(F) %*% z for n standard normals
# z, made serially correlated with the fit's Bartlett weights under
# serial = "hac" (a moving sum of lag + 1 normals has exactly those
# autocorrelations), so the draws' covariance is the one of the standard
# errors at thresholds. NULL, with a warning that says why, where the
# margins do not come from the fit's blocks.
joint_draw_factor <- function(object, margins, cols) {
  why <- if (inherits(object, "trellisk_grouped_fit")) {
    "the joint draw is built for one-factor fits so far"
  } else if (!identical(object$weights, "diagonal")) {
    "the joint draw needs a fit with diagonal weights so far"
  } else if (nrow(margins$data) != object$n) {
    paste0("the margins have ", nrow(margins$data), " blocks and the fit ", object$n)
  }
  psi <- if (is.null(why)) {
    tryCatch(loading_influences(object, margins), error = function(e) {
      why <<- conditionMessage(e)
      NULL
    })
  }
  if (is.null(psi)) {
    warning("simulate() draws the loadings and the margins independently: ", why, call. = FALSE)
    return(NULL)
  }
  n <- object$n
  check_memory(8 * 2 * as.double(n) * (3 * length(cols) + length(psi$free)),
               c("the joint draw of ", length(cols), " columns' margins over ", n, " blocks"),
               "simulate with uncertainty = FALSE, or fewer columns")
  gev <- do.call(cbind, lapply(cols, function(j) margin_influence(margins, j) / margins$blocks[j]))
  list(loadings = psi$influence / n, free = psi$free, gev = gev,
       lag = if (isTRUE(object$lag > 0)) as.integer(object$lag) else 0L)
}

# One joint draw: n normals (n + lag under "hac") from R's stream, then,
# should a column's scale come out at or below 0, a new draw.
draw_joint <- function(object, margins, cols, joint) {
  n <- object$n
  k <- length(cols)
  repeat {
    e <- stats::rnorm(n + joint$lag)
    z <- if (joint$lag > 0) {
      drop(stats::filter(e, rep(1, joint$lag + 1L), sides = 1L))[-seq_len(joint$lag)] /
        sqrt(joint$lag + 1)
    } else {
      e
    }
    gev <- margins$coefficients[cols, , drop = FALSE] +
      matrix(drop(crossprod(joint$gev, z)), k, 3L, byrow = TRUE)
    if (all(gev[, 2L] > 0)) break
  }
  g <- object$loadings
  g[joint$free] <- g[joint$free] + drop(crossprod(joint$loadings, z))
  list(par = theta_of_drawn(object, g), gev = gev)
}

draw_theta <- function(object) {
  g <- object$loadings
  free <- which(!object$boundary & !is.na(diag(object$vcov_loadings)))
  if (length(free)) {
    v <- object$vcov_loadings[free, free, drop = FALSE]
    root <- chol(v, pivot = TRUE)
    piv <- attr(root, "pivot")
    step <- drop(stats::rnorm(length(free)) %*% root)
    g[free[piv]] <- g[free[piv]] + step
  }
  theta_of_drawn(object, g)
}

# Drawn loadings, kept inside [0, 1], as the model's parameters.
theta_of_drawn <- function(object, g) {
  g <- pmin(pmax(g, 0), 1)
  d <- object$d
  theta <- structure(theta_of_loading(pmin(g[seq_len(d)], model_top), object$code),
                     names = names(g)[seq_len(d)])
  group_theta <- object$group_theta
  if (length(g) > d) {
    free <- setdiff(names(group_theta), object$held_groups)
    group_theta[free] <- theta_of_loading(g[-seq_len(d)], object$code)
  }
  list(theta = theta, group_theta = group_theta)
}

draw_gev <- function(m, cols) {
  t(vapply(cols, function(j) {
    par <- m$coefficients[j, ]
    root <- chol(m$vcov[, , j])
    repeat {
      new <- par + drop(stats::rnorm(3L) %*% root)
      if (new[2L] > 0) return(new)
    }
  }, numeric(3)))
}
