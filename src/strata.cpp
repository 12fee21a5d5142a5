// strata.cpp - checking and reading the stratum descriptor list.
#include "strata.h"

#include <cmath>
#include <cstring>

namespace {

// Checks an R list of strata and turns it into plain C++ records. The names are checked first,
// because the value checks and the readers fetch fields by fixed position. Both passes use the
// same truncating conversion, so a value that was accepted reads back as the same integer.
// readStratum then gives one record per stratum, and failureTimeAt takes its failure times from
// that record by index.
const char *const fieldNames[8] = {"start",  "end",    "label",  "J",
                                   "nfails", "start0", "start1", "stop1"};
enum FieldPos { posEnd = 1, posJ = 3, posNfails = 4, posStart0 = 5,
                posStart1 = 6, posStop1 = 7 };

bool namesMatch(SEXP stratum) {
  SEXP names = Rf_getAttrib(stratum, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || Rf_length(names) != 8) return false;
  for (int i = 0; i < 8; ++i)
    if (std::strcmp(R_CHAR(STRING_ELT(names, i)), fieldNames[i]) != 0)
      return false;
  return true;
}

bool isNumField(SEXP v) { return TYPEOF(v) == INTSXP || TYPEOF(v) == REALSXP; }

// Exactly one pointer is set for a numeric vector. Both point into R's own storage, so the vector
// must stay protected while the NumField is in use.
NumField numField(SEXP v) {
  NumField f;
  f.ints = TYPEOF(v) == INTSXP ? INTEGER(v) : nullptr;
  f.reals = TYPEOF(v) == REALSXP ? REAL(v) : nullptr;
  f.length = XLENGTH(v);
  return f;
}

// trunc(v - offset) when it is a finite value inside the int range.
bool toInt(double v, double offset, int *out) {
  // The offset turns a 1-based start into a 0-based one: 5 with offset 1 gives 4.
  const double t = std::trunc(v - offset);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return false;  // also NaN
  *out = static_cast<int>(t);
  return true;
}

// Yields 0 when toInt fails, since toInt leaves its output untouched then.
int truncated(double v, double offset) {
  int out = 0;
  toInt(v, offset, &out);
  return out;
}

bool scalarOk(SEXP v, int *out) {
  return isNumField(v) && XLENGTH(v) >= 1 && toInt(numField(v).at(0), 0.0, out);
}

bool stratumValuesOk(SEXP stratum, int nRows) {
  if (TYPEOF(stratum) != VECSXP) return false;
  int end = 0, J = 0;
  if (!scalarOk(VECTOR_ELT(stratum, posEnd), &end) ||
      !scalarOk(VECTOR_ELT(stratum, posJ), &J))
    return false;
  // A zero or negative J needs no elements, so empty vectors pass.
  const R_xlen_t need = J > 0 ? J : 0;
  NumField f[4];
  for (int i = 0; i < 4; ++i) {
    // Relies on nfails, start0, start1 and stop1 sitting next to each other at positions 4 to 7.
    SEXP v = VECTOR_ELT(stratum, posNfails + i);
    if (!isNumField(v) || XLENGTH(v) < need) return false;
    f[i] = numField(v);
  }
  for (R_xlen_t j = 0; j < need; ++j) {
    int d, a0, a1, b1;
    if (!toInt(f[0].at(j), 0.0, &d) || !toInt(f[1].at(j), 1.0, &a0) ||
        !toInt(f[2].at(j), 1.0, &a1) || !toInt(f[3].at(j), 0.0, &b1))
      return false;
    // Only a non-empty risk set is ever touched; it must lie in the data.
    if (a0 < end && (a0 < 0 || end > nRows)) return false;
  }
  return true;
}

}  // namespace

extern "C" bool strata_ok(SEXP strata) {
  // NULL counts as a list without strata.
  if (TYPEOF(strata) != VECSXP) return strata == R_NilValue;
  bool ok = true;
  const R_xlen_t n = Rf_length(strata);
  for (R_xlen_t s = 0; s < n && ok; ++s)
    ok = namesMatch(VECTOR_ELT(strata, s));
  return ok;
}

bool strata_values_ok(SEXP strata, int nRows) {
  const R_xlen_t n = Rf_length(strata);
  for (R_xlen_t s = 0; s < n; ++s)
    if (!stratumValuesOk(VECTOR_ELT(strata, s), nRows)) return false;
  return true;
}

StratumRecord readStratum(SEXP stratum) {
  StratumRecord rec;
  rec.end = truncated(numField(VECTOR_ELT(stratum, posEnd)).at(0), 0.0);
  rec.J = truncated(numField(VECTOR_ELT(stratum, posJ)).at(0), 0.0);
  rec.nfails = numField(VECTOR_ELT(stratum, posNfails));
  rec.start0 = numField(VECTOR_ELT(stratum, posStart0));
  rec.start1 = numField(VECTOR_ELT(stratum, posStart1));
  rec.stop1 = numField(VECTOR_ELT(stratum, posStop1));
  return rec;
}

// Needs 0 <= j < rec.J, the range whose elements were checked; at() itself tests no bounds.
FailureTime failureTimeAt(const StratumRecord &rec, int j) {
  FailureTime ft;
  ft.d = truncated(rec.nfails.at(j), 0.0);
  ft.a0 = truncated(rec.start0.at(j), 1.0);
  ft.a1 = truncated(rec.start1.at(j), 1.0);
  ft.b1 = truncated(rec.stop1.at(j), 0.0);
  return ft;
}
