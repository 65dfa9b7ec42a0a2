# The grouped (nested) model's structure: each group k of columns has a
# factor of its own, made from the common factor by the family's rule with
# a group parameter phi_k; each column j of group k is made from its
# group's factor with theta_j. With gamma_k = 1 - f'(1; phi_k), a pair's
# coefficient is g_i g_j within a group and g_i gamma_k gamma_l g_j across
# groups k and l; gamma_k = 1 (phi_k at the family's top) is the one-factor
# model.

# `groups` as given (factor, character, whole numbers; named after the
# columns or in their order) to list(index, labels): each column's group as
# 1, ..., K and the groups' labels, in the factor's level order, the sorted
# whole numbers, or the character labels' order of first appearance.
check_groups <- function(groups, columns, d, arg = "groups") {
  ok_type <- is.factor(groups) || is.character(groups) ||
    (is_number(groups) && all(is.finite(groups)) && all(groups == floor(groups)))
  if (!ok_type || anyNA(groups)) {
    fail("`", arg, "` must be one group label per column (a factor, character or whole numbers) ",
         "without NA, not ", describe(groups))
  }
  if (length(groups) != d) {
    fail("`", arg, "` must have one label per column (", d, "), not ", length(groups))
  }
  if (!is.null(names(groups)) && !is.null(columns)) {
    at <- match(columns, names(groups))
    if (anyNA(at) || anyDuplicated(names(groups))) {
      missing <- columns[is.na(at)]
      fail("`", arg, "` is named, so its names must be the columns' once each; ",
           if (length(missing)) paste0("it has no ", quoted(missing[1L]))
           else "some name is repeated")
    }
    groups <- groups[at]
  }
  labels <- if (is.factor(groups)) {
    levels(droplevels(groups))
  } else if (is.character(groups)) {
    unique(groups)
  } else {
    as.character(sort(unique(groups)))
  }
  index <- match(as.character(groups), labels)
  list(index = index, labels = labels, count = length(labels))
}

# One parameter per group, in the family's range, named after the groups or
# in their order.
check_group_theta <- function(group_theta, groups, code, arg = "group_theta") {
  if (is.null(group_theta)) fail("`groups` needs `", arg, "`: one parameter per group")
  if (length(group_theta) != groups$count) {
    fail("`", arg, "` must have one parameter per group (", groups$count, "), not ",
         length(group_theta))
  }
  if (!is.null(names(group_theta))) {
    at <- match(groups$labels, names(group_theta))
    if (anyNA(at)) {
      fail("`", arg, "` is named, so its names must be the groups'; it has no ",
           quoted(groups$labels[is.na(at)][1L]))
    }
    group_theta <- group_theta[at]
  }
  phi <- check_theta(group_theta, code, arg = arg)
  structure(unname(phi), names = groups$labels)
}

# groups and group_theta, both or neither, for d columns named `columns`.
grouped_structure <- function(groups, group_theta, columns, d, code) {
  if (is.null(groups)) {
    if (!is.null(group_theta)) fail("`group_theta` needs `groups`")
    return(NULL)
  }
  g <- check_groups(groups, columns, d)
  g$phi <- check_group_theta(group_theta, g, code)
  g$share <- 1 - .Call(Trellisk_generatorVecCPP, rep.int(1, g$count), 1L, unname(g$phi), code)
  # At the family's top the group's factor is the common one; the sine's
  # f'(1) there is cos(pi / 2) in doubles, not 0, which would leave the
  # group a share of 1 - 1e-16 and its draws.
  top <- family_table$upper[code]
  if (family_table$upper_closed[code]) g$share[g$phi == top] <- 1
  # At a finite block a group's factor is the common one only where its
  # generator is the constant 1 (f(0) = 1: the linear and power families'
  # top). The sine's top has f'(1) = 0, a share of 1 in the limit, but a
  # generator that still moves the group's factor off the common one.
  g$tied <- .Call(Trellisk_generatorVecCPP, rep.int(0, g$count), 2L, unname(g$phi), code) == 1
  g
}

# The grouped model as the finite-block functions take it: NULL where
# every group's factor is the common one, so that the one-factor code runs.
grouped_finite <- function(grouped) {
  if (is.null(grouped) || all(grouped$tied)) NULL else grouped
}

# Supplied group uniforms `v`: `rows` x one column per group (named after
# the groups, or in their order), strictly inside (0, 1). Needed, with `u`
# and `w`, where some group takes a uniform; its columns of the groups at
# the top are not read, but must be there.
check_group_uniforms <- function(v, grouped, rows, supplied, what = "n") {
  if (is.null(v)) {
    if (supplied && !is.null(grouped) && !all(grouped$tied)) {
      fail("`u` and `w` with `groups` need `v`: the groups' uniforms, ", rows, " x ",
           grouped$count, " (", what, " rows, one column per group)")
    }
    return(NULL)
  }
  if (is.null(grouped)) fail("`v` needs `groups`: it holds one uniform per group and draw")
  if (!supplied) fail("`v` needs `u` and `w`: supplied uniforms are all given or none")
  k <- grouped$count
  if (!is.matrix(v) || !is_number(v) || nrow(v) != rows || ncol(v) != k) {
    fail("`v` must be ", with_article(paste(rows, "x", k, "numeric matrix")), " (", what,
         " rows, one column per group), not ", describe(v))
  }
  if (!is.null(colnames(v))) {
    at <- match(grouped$labels, colnames(v))
    if (anyNA(at)) {
      fail("`v` has column names, so they must be the groups'; it has no ",
           quoted(grouped$labels[is.na(at)][1L]))
    }
    v <- v[, at, drop = FALSE]
  }
  check_open_unit(v, "v")
  if (!is.double(v)) storage.mode(v) <- "double"
  v
}
