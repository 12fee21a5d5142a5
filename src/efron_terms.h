// efron_terms.h - what one failure time adds to one row, defined once.
//
// For a row with risk score w and failure share p (w/d on the failing rows,
// 0 elsewhere), and the failure time's EfronSums s:
//   grad = p sumLInv - w sumInv       added to gradTerm
//   c1   = p sumLInv2 - w sumInv2     the factor of A_c in wx[, c]
//   c2   = w sumLInv2 - p sumL2Inv2   the factor of B_c
//   c3   = w sumInv - p sumLInv       the factor of x[, c]
// and wx[k, c] becomes ((c1 A_c + c2 B_c) + c3 x[k, c]) + wx[k, c].
//
// V is double for one row (the plain loops in efron.cpp and the batched
// kernels' last rows) or a vector of consecutive rows (efron_batch.h); both
// perform these very operations in this very order, which is what keeps the
// batched results bit for bit those of the plain loops.  p enters only
// through its products with three of the sums, which the caller passes in:
// where p is 0 on every row they are constants of the failure time, and
// where such a constant is +0 it is PlusZero, whose subtraction is free.
//
// Internal linkage: each file compiles these for its own instruction set.
#ifndef PELISK_EFRON_TERMS_H
#define PELISK_EFRON_TERMS_H

#include "efron_sums.h"

namespace {

template <class V>
struct RowFactors {
  V grad, c1, c2, c3;
};

// A product known to be +0.  y - (+0) is y for every y, signed zeros, NaN
// and infinities included; +0 - y is computed as it stands.
struct PlusZero {};
template <class V>
inline V operator-(const V &y, PlusZero) {
  return y;
}
template <class V>
inline V operator-(PlusZero, const V &y) {
  return V{} - y;
}

// pSumLInv = p sumLInv, pSumLInv2 = p sumLInv2, pSumL2Inv2 = p sumL2Inv2,
// each a V, a double or (the first and last) PlusZero.  s is EfronSums, or
// anything with its members sumInv, sumInv2 and sumLInv2 (a kernel may hold
// them already broadcast: the same values, the same operations).
template <class V, class P1, class P2, class P3, class Sums>
inline RowFactors<V> rowFactors(const V &w, const P1 &pSumLInv,
                                const P2 &pSumLInv2, const P3 &pSumL2Inv2,
                                const Sums &s) {
  const V wSumInv = w * s.sumInv;
  RowFactors<V> f;
  f.grad = pSumLInv - wSumInv;
  f.c1 = pSumLInv2 - w * s.sumInv2;
  f.c2 = w * s.sumLInv2 - pSumL2Inv2;
  f.c3 = wSumInv - pSumLInv;
  return f;
}

// The new gradTerm of a row; g is its old value.
template <class V>
inline V addGrad(const RowFactors<V> &f, const V &g) {
  return f.grad + g;
}

// The new wx[k, c]: a = A_c and b = B_c of the failure time (doubles, or
// V holding them broadcast), xkc = x[k, c], wxkc the old wx[k, c].
template <class V, class S>
inline V addWx(const RowFactors<V> &f, const S &a, const S &b, const V &xkc,
               const V &wxkc) {
  const V t1 = f.c1 * a;
  const V t2 = f.c2 * b;
  const V t3 = f.c3 * xkc;
  return ((t1 + t2) + t3) + wxkc;
}

}  // namespace

#endif
