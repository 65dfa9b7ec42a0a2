#' @keywords internal
#' @useDynLib Trellisk
#' @importFrom Rcpp evalCpp
"_PACKAGE"
