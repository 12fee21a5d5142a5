// efron.cpp - Efron's terms for the failure times of one stratum.
//
// For one failure time with rows at risk R, failing rows F within R, d tied
// failures, w_k = riskScore[k] and p_k = w_k / d for k in F (0 elsewhere in
// R), S = sum w_k, T = sum p_k and D_l = S - l T (l = 0 .. d-1), every row k
// of R receives
//   gradTerm[k] += p_k sum l/D_l - w_k sum 1/D_l
//   wx[k, c]    += (p_k sum l/D_l^2 - w_k sum 1/D_l^2) A_c
//                + (w_k sum l/D_l^2 - p_k sum l^2/D_l^2) B_c
//                + (w_k sum 1/D_l - p_k sum l/D_l) x[k, c]
// with A_c = sum_R w_k x[k, c] and B_c = sum_R p_k x[k, c].  The order of
// every sum below is part of the result: callers compare bits.
//
// oneFailureTime is the definition of that order: the sums over rows run
// in ascending row order, the Efron sums come from efronSums
// (efron_sums.h), and each row's update from rowFactors, addGrad and addWx
// (efron_terms.h).  Batches big enough to gain go to a batched kernel
// (efron_batch.h) for the widest instruction set the CPU has, which gives
// the same bits several times faster.
#include "fp_exact.h"
#include "efron.h"
#include "cpu_features.h"
#include "efron_kernels.h"
#include "efron_sums.h"
#include "efron_terms.h"

#include <cstddef>

namespace {

void oneFailureTime(const EfronData &data, const EfronWork &work, int end,
                    const FailureTime &ft) {
  const double *x = data.x;
  const double *riskScore = data.riskScore;
  double *gradTerm = data.gradTerm;
  double *wx = data.wx;
  double *failShare = work.failShare;
  double *riskSumX = work.riskSumX;
  double *failSumX = work.failSumX;
  const std::ptrdiff_t ld = data.nRows;
  const int nCols = data.nCols;
  const int a0 = ft.a0;

  double riskTotal = 0.0;
  double failShareTotal = 0.0;
  for (int k = a0; k < end; ++k) {
    riskTotal += riskScore[k];
    if (ft.a1 <= k && k < ft.b1) {
      failShare[k] = riskScore[k] / ft.d;
      failShareTotal += failShare[k];
    } else {
      failShare[k] = 0.0;
    }
  }

  const EfronSums s = efronSums(ft.d, riskTotal, failShareTotal);

  for (int c = 0; c < nCols; ++c) {
    riskSumX[c] = 0.0;
    failSumX[c] = 0.0;
  }

  for (int k = a0; k < end; ++k) {
    const double w = riskScore[k];
    const double p = failShare[k];
    for (int c = 0; c < nCols; ++c) {
      const double xkc = x[k + c * ld];
      riskSumX[c] += xkc * w;
      failSumX[c] += xkc * p;
    }
    const RowFactors<double> f =
        rowFactors(w, p * s.sumLInv, p * s.sumLInv2, p * s.sumL2Inv2, s);
    gradTerm[k] = addGrad(f, gradTerm[k]);
  }

  for (int c = 0; c < nCols; ++c) {
    const double a = riskSumX[c];
    const double b = failSumX[c];
    const double *xc = x + c * ld;
    double *wxc = wx + c * ld;
    for (int k = a0; k < end; ++k) {
      const double w = riskScore[k];
      const double p = failShare[k];
      const RowFactors<double> f =
          rowFactors(w, p * s.sumLInv, p * s.sumLInv2, p * s.sumL2Inv2, s);
      wxc[k] = addWx(f, a, b, xc[k], wxc[k]);
    }
  }
}

#ifndef PELISK_UNBATCHED
// A batch has a fixed cost of a few hundred nanoseconds, and with no
// columns each row gains little; below about this much work (rows at risk
// times four per column plus one) the plain loops are as fast.
const long long batchMinWork = 3000;

bool worthBatching(const EfronData &data, int end, const FailureTime *times,
                   int count) {
  long long rows = 0;
  for (int j = 0; j < count; ++j)
    if (times[j].a0 < end) rows += end - times[j].a0;
  const long long perRow = 4LL * (data.nCols > 0 ? data.nCols : 0) + 1;
  return rows * perRow >= batchMinWork;
}
#endif

}  // namespace

void efronFailureTimes(const EfronData &data, EfronWork &work, int end,
                       const FailureTime *times, int count) {
#ifndef PELISK_UNBATCHED
  if (work.batch != nullptr && worthBatching(data, end, times, count)) {
    // Asked once per call, when the first batch needs it: the library keeps
    // no state between calls, and asking the CPU takes microseconds under
    // virtualisation.
    if (work.vectorLevel == cpuUnasked) work.vectorLevel = cpuVectorLevel();
#ifdef PELISK_HAVE_AVX512
    if (work.vectorLevel >= cpuAvx512) {
      efronBatchAvx512(data, work, end, times, count);
      return;
    }
#endif
#ifdef PELISK_HAVE_AVX2
    if (work.vectorLevel >= cpuAvx2) {
      efronBatchAvx2(data, work, end, times, count);
      return;
    }
#endif
    efronBatchPortable(data, work, end, times, count);
    return;
  }
#endif
  for (int j = 0; j < count; ++j) oneFailureTime(data, work, end, times[j]);
}
