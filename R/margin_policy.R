# The margins policies: how each column is put on the uniform scale before
# the pairs' influences are taken. `code` is what the library's routes take
# for their margins (src/influence.h), `ranks` whether the policy ranks the
# columns (the pseudo-observations of complete records, the ties' and equal
# rows' checks, the memory of the columns' sorts), `words` how print()
# names it, `check(x, gaps)` what it asks of the data. A new kind of margins
# is a new entry here and its code in the library.
margin_policies <- list(
  ranks = list(code = 1L, ranks = TRUE, words = "estimated by ranks",
               check = function(x, gaps) invisible()),
  uniform = list(code = 0L, ranks = FALSE, words = "uniform (known)",
                 check = function(x, gaps) check_unit_values(x, gaps))
)

check_margins <- function(margins) {
  check_choice(margins, names(margin_policies), "margins")
}

margin_code <- function(margins) margin_policies[[margins]]$code
margin_ranks <- function(margins) margin_policies[[margins]]$ranks
margin_check <- function(margins, x, gaps) margin_policies[[margins]]$check(x, gaps)

# An object from before its margins were recorded took them by ranks.
margins_words <- function(margins) {
  policy <- if (is.character(margins) && length(margins) == 1L) margin_policies[[margins]]
  if (is.null(policy)) policy <- margin_policies$ranks
  policy$words
}
