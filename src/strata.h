// strata.h - reading the stratum descriptor list (internal to the library).
//
// Each stratum is a list with the fields start, end, label, J, nfails,
// start0, start1, stop1.  Row positions are 1-based across the whole data
// set; the numeric fields may be integer or double vectors and are converted
// alike.
#ifndef PELISK_STRATA_H
#define PELISK_STRATA_H

#include "pelisk.h"
#include "efron.h"

// A numeric field, integer or double, read element by element as a double
// (an integer NA reads as NaN).
struct NumField {
  const int *ints;
  const double *reals;
  R_xlen_t length;
  double at(R_xlen_t j) const {
    if (reals) return reals[j];
    return ints[j] == NA_INTEGER ? R_NaN : static_cast<double>(ints[j]);
  }
};

struct StratumRecord {
  int end;  // exclusive 0-based end of every risk set of the stratum
  int J;    // number of failure times
  NumField nfails, start0, start1, stop1;
};

// Beyond the names that strata_ok looks at: every field of every stratum
// has a numeric type and enough elements, every value read converts to a
// 32-bit integer, and every non-empty risk set lies within the nRows rows.
bool strata_values_ok(SEXP strata, int nRows);

// Only for a list that passed both checks.
StratumRecord readStratum(SEXP stratum);
FailureTime failureTimeAt(const StratumRecord &rec, int j);

#endif
