// compute_cox.cpp - the .Call entry: checks, working memory, and the walk
// over strata and failure times.
//
// Arguments (all R objects; counts and the flag are read from element 0):
//   strata      list of stratum records (see strata.h)
//   x           double matrix nRows x nCols, column-major, read
//   riskScore   double vector, nRows, the relative risk of every row, read
//   gradTerm    double vector, nRows, added into
//   wx          double matrix nRows x nCols, added into
//   nRows, nCols, totalFails   integer scalars; totalFails is the number of
//               failures over all failure times, the progress denominator
//   verbose     integer scalar; 1, and only 1, prints to the console
// The caller guarantees the types and lengths of all but `strata`, and that
// gradTerm and wx are objects nothing else shares.  The descriptor is fully
// checked before anything is allocated or written: a malformed one prints
// "ERROR IN STRATA" (when verbose) and changes nothing.  Returns NULL.
#include "pelisk.h"
#include "efron.h"
#include "cpu_features.h"
#include "strata.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Heap buffer of `count` doubles.  A negative count asks for an impossible
// size, so it fails like any other allocation; zero length always succeeds.
bool obtainBuffer(int count, double **out) {
  const std::int64_t bytes = static_cast<std::int64_t>(count) * 8;
  *out = static_cast<double *>(std::malloc(static_cast<std::size_t>(bytes)));
  return *out != nullptr || bytes == 0;
}

// Failure counts summed with the wrap-around of 32-bit integers, without
// the undefined behaviour of signed overflow.
int addFails(int done, int d) {
  return static_cast<int>(static_cast<std::uint32_t>(done) +
                          static_cast<std::uint32_t>(d));
}

void accumulate(SEXP strata, SEXP x, SEXP riskScore, SEXP gradTerm, SEXP wx,
                SEXP nRows, SEXP nCols, SEXP totalFails, bool talk) {
  EfronData data;
  data.nRows = INTEGER(nRows)[0];
  data.nCols = INTEGER(nCols)[0];
  const int total = INTEGER(totalFails)[0];
  data.x = REAL(x);
  data.riskScore = REAL(riskScore);
  data.gradTerm = REAL(gradTerm);
  data.wx = REAL(wx);

  // Every buffer is requested, even after one has failed, so that the
  // failure path is the same whichever one it was.
  EfronWork work;
  const bool gotShare = obtainBuffer(data.nRows, &work.failShare);
  const bool gotRisk = obtainBuffer(data.nCols, &work.riskSumX);
  const bool gotFail = obtainBuffer(data.nCols, &work.failSumX);
  work.batch = nullptr;
  work.vectorLevel = cpuUnasked;
  if (gotShare && gotRisk && gotFail) {
    // Room to take several failure times at once.  Only asked for once the
    // three buffers are there, and optional: without it every failure time
    // is taken on its own, with the same results.
    const long long extra = efronBatchDoubles(data.nCols);
    if (extra > 0)
      work.batch = static_cast<double *>(
          std::malloc(static_cast<std::size_t>(extra) * sizeof(double)));
    printInitialMessage(talk ? 1 : 0);
    int failsDone = 0;
    int lastPercent = 0;
    FailureTime batch[efronBatchMax];
    for (R_xlen_t s = 0; s < Rf_length(strata); ++s) {
      const StratumRecord rec = readStratum(VECTOR_ELT(strata, s));
      for (int j0 = 0; j0 < rec.J; j0 += efronBatchMax) {
        const int count =
            rec.J - j0 < efronBatchMax ? rec.J - j0 : efronBatchMax;
        for (int j = 0; j < count; ++j) batch[j] = failureTimeAt(rec, j0 + j);
        efronFailureTimes(data, work, rec.end, batch, count);
        for (int j = 0; j < count; ++j) {
          failsDone = addFails(failsDone, batch[j].d);
          lastPercent =
              printMessage(failsDone, total, lastPercent, talk ? 1 : 0);
        }
      }
    }
  } else if (talk) {
    Rprintf("Error allocating memory\n");
  }
  std::free(work.batch);
  std::free(work.failShare);
  std::free(work.riskSumX);
  std::free(work.failSumX);
}

}  // namespace

extern "C" SEXP ComputeCox(SEXP strata, SEXP x, SEXP riskScore, SEXP gradTerm,
                           SEXP wx, SEXP nRows, SEXP nCols, SEXP totalFails,
                           SEXP verbose) {
  const bool talk = INTEGER(verbose)[0] == 1;
  if (!strata_ok(strata) || !strata_values_ok(strata, INTEGER(nRows)[0])) {
    if (talk) Rprintf("ERROR IN STRATA\n");
  } else {
    accumulate(strata, x, riskScore, gradTerm, wx, nRows, nCols, totalFails,
               talk);
  }
  return Rf_allocList(0);
}
