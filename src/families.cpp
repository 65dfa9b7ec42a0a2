// The families' table and loading maps, for R.
#include "trellisk.h"
#include "families.h"

// Fills one row per trait of `Families`, in list order. The tag passed to the lambda is a null
// pointer used only for its type, so it must not be dereferenced.
Rcpp::List familyTableCPP() {
  using namespace trellisk;
  const int n = Families::kCount;
  Rcpp::CharacterVector name(n), range(n);
  Rcpp::IntegerVector code(n);
  Rcpp::NumericVector lower(n), upper(n), floor(n);
  Rcpp::LogicalVector lowerClosed(n), upperClosed(n), tailDependent(n);
  int i = 0;
  forEachFamily([&](auto* tag) {
    using F = FamilyOf<decltype(tag)>;
    name[i] = F::kName;
    code[i] = F::kCode;
    lower[i] = F::kLower;
    lowerClosed[i] = F::kLowerClosed;
    upper[i] = F::kUpper;
    upperClosed[i] = F::kUpperClosed;
    // Linear and Power carry the NaN `kNoFloor` and so give NA; Sine gives 1e-300 and ExpPower
    // 1e-6.
    floor[i] = std::isnan(F::kFloor) ? NA_REAL : F::kFloor;
    range[i] = F::kRange;
    tailDependent[i] = F::kTailDependent;
    ++i;
  }, Families());
  return Rcpp::List::create(
      Rcpp::Named("name") = name, Rcpp::Named("code") = code, Rcpp::Named("lower") = lower,
      Rcpp::Named("lower_closed") = lowerClosed, Rcpp::Named("upper") = upper,
      Rcpp::Named("upper_closed") = upperClosed, Rcpp::Named("floor") = floor,
      Rcpp::Named("range") = range, Rcpp::Named("tail_dependent") = tailDependent);
}

// `values` holds thetas for quantity 1 (loading) and 2 (slope), but loadings for any other
// quantity, which maps back to theta. An unknown family code is handled as ExpPower.
Rcpp::NumericVector loadingMapCPP(Rcpp::NumericVector values, int quantity, int family) {
  using namespace trellisk;
  const R_xlen_t n = values.size();
  Rcpp::NumericVector result = zeroVector(n);
  const double* x = REAL(values);
  double* out = REAL(result);
  withFamily(family, [&](auto* tag) {
    using F = FamilyOf<decltype(tag)>;
    Interrupts interrupts(0x1p18);  // a few milliseconds of tangents
    for (R_xlen_t i = 0; i < n; ++i) {
      if (quantity == 1) {
        out[i] = F::loading(x[i]);
      } else if (quantity == 2) {
        out[i] = F::thetaSlope(x[i]);
      } else {
        // Sine returns NaN for a loading strictly between 0 and 1, leaving the root to the caller.
        out[i] = F::thetaOfLoading(x[i]);
      }
      interrupts.tick(1.0);
    }
  });
  return result;
}
