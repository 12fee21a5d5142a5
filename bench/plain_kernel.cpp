// plain_kernel.cpp - the accumulation written as plain loops, one failure
// time after another, for bench/kernel.R to time the package against.
//
// Built beside the package with R CMD SHLIB; called as
//   .Call("plainCox", strata, x, riskScore, gradTerm, wx, nRows, nCols)
// with the same descriptor list as ComputeCox (positions 1 and 3 integer,
// 4 to 7 double) and the same in-place results.  No checks, no progress.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

// For each failure time in each stratum, the code sweeps rows a0 to end-1 to total the risk scores
// and failure shares, turns those totals into the Efron sums, and then gathers the column sums
// that the wx update needs. The scratch buffers are reused, so every failure time overwrites or
// clears what it reads. Results are added into gradTerm and wx in place, which makes the order of
// the additions part of the answer.
extern "C" SEXP plainCox(SEXP strata, SEXP xs, SEXP riskScores, SEXP grads,
                         SEXP wxs, SEXP nRowsS, SEXP nColsS) {
  const int nRows = INTEGER(nRowsS)[0];
  const int nCols = INTEGER(nColsS)[0];
  const double *x = REAL(xs);
  const double *riskScore = REAL(riskScores);
  double *gradTerm = REAL(grads);
  double *wx = REAL(wxs);
  // The size is worked out in double, so a large count cannot overflow int, and the extra 8 bytes
  // keep the request above zero when a count is 0.
  double *failShare = static_cast<double *>(std::malloc(8.0 * nRows + 8));
  double *riskSumX = static_cast<double *>(std::malloc(8.0 * nCols + 8));
  double *failSumX = static_cast<double *>(std::malloc(8.0 * nCols + 8));
  const std::ptrdiff_t ld = nRows;
  for (R_xlen_t s = 0; s < Rf_length(strata); ++s) {
    SEXP st = VECTOR_ELT(strata, s);
    const int end = INTEGER(VECTOR_ELT(st, 1))[0];
    const int J = INTEGER(VECTOR_ELT(st, 3))[0];
    const double *nfails = REAL(VECTOR_ELT(st, 4));
    const double *start0 = REAL(VECTOR_ELT(st, 5));
    const double *start1 = REAL(VECTOR_ELT(st, 6));
    const double *stop1 = REAL(VECTOR_ELT(st, 7));
    for (int j = 0; j < J; ++j) {
      const int d = static_cast<int>(std::trunc(nfails[j]));
      const int a0 = static_cast<int>(std::trunc(start0[j] - 1.0));
      const int a1 = static_cast<int>(std::trunc(start1[j] - 1.0));
      // Positions arrive 1-based with an inclusive stop, so the stop serves unchanged as an
      // exclusive 0-based bound: start1 = 3 and stop1 = 5 give rows 2, 3 and 4.
      const int b1 = static_cast<int>(std::trunc(stop1[j]));
      double S = 0.0, T = 0.0;
      for (int k = a0; k < end; ++k) {
        S += riskScore[k];
        if (a1 <= k && k < b1) {
          failShare[k] = riskScore[k] / d;
          T += failShare[k];
        } else {
          failShare[k] = 0.0;
        }
      }
      double sI = 0, sLI = 0, sI2 = 0, sLI2 = 0, sL2I2 = 0;
      // With d = 2, S = 10 and T = 4, D is 10 and then 6, so sI = 1/10 + 1/6 and sLI = 1/6.
      for (int l = 0; l < d; ++l) {
        const double dl = l;
        const double D = S - dl * T;
        const double r = 1.0 / D;
        const double r2 = r / D;
        // Squared in 64 bits because an int product would overflow from l = 46341.
        const double l2 = static_cast<double>(static_cast<std::int64_t>(l) * l);
        sI += r;
        sLI += dl * r;
        sI2 += r2;
        sLI2 += dl * r2;
        sL2I2 += l2 * r2;
      }
      for (int c = 0; c < nCols; ++c) riskSumX[c] = failSumX[c] = 0.0;
      for (int k = a0; k < end; ++k) {
        const double w = riskScore[k];
        const double p = failShare[k];
        for (int c = 0; c < nCols; ++c) {
          const double xkc = x[k + c * ld];
          riskSumX[c] += xkc * w;
          failSumX[c] += xkc * p;
        }
        gradTerm[k] = (p * sLI - w * sI) + gradTerm[k];
      }
      // This needs its own sweep because every wx update uses the finished column sums, whereas
      // gradTerm needs only the Efron sums.
      for (int c = 0; c < nCols; ++c) {
        const double a = riskSumX[c];
        const double b = failSumX[c];
        const double *xc = x + c * ld;
        double *wxc = wx + c * ld;
        for (int k = a0; k < end; ++k) {
          const double w = riskScore[k];
          const double p = failShare[k];
          const double t1 = (p * sLI2 - w * sI2) * a;
          const double t2 = (w * sLI2 - p * sL2I2) * b;
          const double t3 = (w * sI - p * sLI) * xc[k];
          // The grouping is deliberate: adding these terms in another order could change the last
          // bits.
          wxc[k] = ((t1 + t2) + t3) + wxc[k];
        }
      }
    }
  }
  std::free(failShare);
  std::free(riskSumX);
  std::free(failSumX);
  return R_NilValue;
}
