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
#include "fp_exact.h"
#include "efron.h"

#include <cstddef>
#include <cstdint>

namespace {

struct EfronSums {
  double sumInv;     // sum 1/D_l
  double sumLInv;    // sum l/D_l
  double sumInv2;    // sum 1/D_l^2
  double sumLInv2;   // sum l/D_l^2
  double sumL2Inv2;  // sum l^2/D_l^2
};

EfronSums efronSums(int d, double riskTotal, double failShareTotal) {
  EfronSums s = {0.0, 0.0, 0.0, 0.0, 0.0};
  for (int l = 0; l < d; ++l) {
    const double dl = static_cast<double>(l);
    const double D = riskTotal - dl * failShareTotal;
    const double r = 1.0 / D;
    const double r2 = r / D;
    // l*l in 64 bits: exact for every int l.
    const double l2 = static_cast<double>(static_cast<std::int64_t>(l) * l);
    s.sumInv += r;
    s.sumLInv += dl * r;
    s.sumInv2 += r2;
    s.sumLInv2 += dl * r2;
    s.sumL2Inv2 += l2 * r2;
  }
  return s;
}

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
    gradTerm[k] = (p * s.sumLInv - w * s.sumInv) + gradTerm[k];
  }

  for (int c = 0; c < nCols; ++c) {
    const double a = riskSumX[c];
    const double b = failSumX[c];
    const double *xc = x + c * ld;
    double *wxc = wx + c * ld;
    for (int k = a0; k < end; ++k) {
      const double w = riskScore[k];
      const double p = failShare[k];
      const double t1 = (p * s.sumLInv2 - w * s.sumInv2) * a;
      const double t2 = (w * s.sumLInv2 - p * s.sumL2Inv2) * b;
      const double t3 = (w * s.sumInv - p * s.sumLInv) * xc[k];
      wxc[k] = ((t1 + t2) + t3) + wxc[k];
    }
  }
}

}  // namespace

void efronFailureTimes(const EfronData &data, const EfronWork &work, int end,
                       const FailureTime *times, int count) {
  for (int j = 0; j < count; ++j) oneFailureTime(data, work, end, times[j]);
}
