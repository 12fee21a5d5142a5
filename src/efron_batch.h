// efron_batch.h - the vector loops of the batched accumulation.
//
// Included once by each of efron_portable.cpp, efron_avx2.cpp and
// efron_avx512.cpp, after that file has chosen its instruction set and
// defined
//   EFRON_VEC_BYTES    width of one vector (16, 32 or 64),
//   EFRON_LANES        failure times taken together (a multiple of the
//                      doubles in one vector, at most efronBatchMax),
//   EFRON_BATCH_ENTRY  the name of the entry point.
// Everything here has internal linkage, so that code built for one
// instruction set can never be merged by the linker into another file.
// The plan of a batch, its lanes' Efron sums and the workspace layout do
// not depend on the instruction set and are built once (efron_plan.cpp);
// what one failure time adds to a row is defined once (efron_terms.h).
//
// The results must equal, bit for bit, taking the failure times one by one
// (efron.cpp).  The plain loops are slow because each sum is one long chain
// of dependent additions; here the chains of a batch's failure times (the
// lanes) run side by side, each still adding its own terms in its own order:
//
// First pass.  Rows amin .. end-1 are swept once, each lane holding A_c and
// B_c (and S, T as the sums of a column of ones).  A lane's sums are set to
// zero at its first row a0, so whatever it gathered before is dropped and it
// adds exactly rows a0 .. end-1 in ascending order.  The rows are cut into
// segments at every a0, a1 and b1 of the batch, so which lanes fail is fixed
// within a segment.  Where no lane fails, every term of B_c is x * 0, which
// leaves a sum unchanged (a sum that starts at +0 never becomes -0) unless x
// is infinite or NaN; those segments skip B_c when the column is finite.
//
// Second pass.  Rows are taken in blocks.  For each block the per-row
// factors of every lane are formed once (and gradTerm updated, lane after
// lane); then each wx element is held in a register while the lanes'
// updates are applied to it in failure-time order, several rows per vector.
//
// Fused multiply-add stays off (fp_exact.h) even though these instruction
// sets offer it: `objdump -d src/*.o | grep -c vfmadd` must print 0.

#include "efron_terms.h"

namespace {

constexpr int vecDoubles = EFRON_VEC_BYTES / 8;
constexpr int batchLanes = EFRON_LANES;
constexpr int maxLaneVecs = batchLanes / vecDoubles;
constexpr int rowBlock = efronRowBlock;
static_assert(batchLanes % vecDoubles == 0 && batchLanes <= efronBatchMax,
              "lanes fill whole vectors");
static_assert((maxLaneVecs & (maxLaneVecs - 1)) == 0,
              "lane vectors are a power of two");
static_assert(rowBlock % vecDoubles == 0, "row blocks are whole vectors");

typedef double Vec __attribute__((vector_size(EFRON_VEC_BYTES)));
typedef decltype(Vec{} < Vec{}) Mask;

inline Vec load(const double *p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double *p, Vec v) { std::memcpy(p, &v, sizeof v); }

inline Vec splat(double s) {
#if EFRON_VEC_BYTES == 64
  return Vec{s, s, s, s, s, s, s, s};
#elif EFRON_VEC_BYTES == 32
  return Vec{s, s, s, s};
#else
  return Vec{s, s};
#endif
}

// 0, 1, 2, ...: added to a row number, the rows of one vector.
inline Vec rowOffsets() {
  Vec v;
  for (int i = 0; i < vecDoubles; ++i) v[i] = i;
  return v;
}

// Loops over columns, lane vectors and rows of one vector have fixed, small
// trip counts; unrolled, their accumulators stay in registers.
#if defined(__clang__)
#define EFRON_UNROLL _Pragma("unroll")
#else
#define EFRON_UNROLL _Pragma("GCC unroll 16")
#endif

// True when x[a .. b-1] holds no infinity and no NaN.
// Four sums, so that the test runs at the speed of the adds, not of their
// latency (x * 0 is +-0 for finite x and NaN otherwise, in any order).
bool columnFinite(const double *xc, int a, int b) {
  const Vec zero = Vec{};
  Vec acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  int k = a;
  for (; k + 4 * vecDoubles <= b; k += 4 * vecDoubles) {
    acc0 += load(xc + k) * zero;
    acc1 += load(xc + k + vecDoubles) * zero;
    acc2 += load(xc + k + 2 * vecDoubles) * zero;
    acc3 += load(xc + k + 3 * vecDoubles) * zero;
  }
  for (; k + vecDoubles <= b; k += vecDoubles) acc0 += load(xc + k) * zero;
  const Vec acc = (acc0 + acc1) + (acc2 + acc3);
  double tail = 0.0;
  for (; k < b; ++k) tail += xc[k] * 0.0;
  for (int i = 0; i < vecDoubles; ++i) tail += acc[i];
  return tail == 0.0;
}

// ---- First pass -------------------------------------------------------------
//
// LaneVecs lane vectors (a power of two: the batch's lanes rounded up, the
// rest never at risk) hold the sums of Cols columns at a time in
// registers; OnesColumn takes the column of ones instead, whose sums are S
// and T.  Slot sums are written to BatchWorkspace::firstA and firstB.

// Rows s .. e-1 where no lane fails: only A_c changes, and only in the
// first ActiveVecs lane vectors (the others are not at risk yet).
template <int LaneVecs, int Cols, int ActiveVecs, bool OnesColumn>
inline __attribute__((always_inline)) void quietRowsOf(
    Vec (&sumA)[Cols][LaneVecs], const double *const *xc, const double *w,
    int s, int e) {
  int k = s;
  for (; k + vecDoubles <= e; k += vecDoubles) {
    double xw[Cols][vecDoubles];
    const Vec wv = load(w + k);
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c)
      store(xw[c], OnesColumn ? wv : load(xc[c] + k) * wv);
    EFRON_UNROLL
    for (int r = 0; r < vecDoubles; ++r)
      EFRON_UNROLL
      for (int c = 0; c < Cols; ++c) {
        const Vec t = splat(xw[c][r]);
        EFRON_UNROLL
        for (int v = 0; v < ActiveVecs; ++v) sumA[c][v] += t;
      }
  }
  for (; k < e; ++k) {
    const double wk = w[k];
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) {
      const Vec t = splat(OnesColumn ? wk : xc[c][k] * wk);
      EFRON_UNROLL
      for (int v = 0; v < ActiveVecs; ++v) sumA[c][v] += t;
    }
  }
}

// quietRowsOf for the fewest lane vectors, a power of two, that hold the
// `active` ones (active <= ActiveVecs).  Adding into a lane vector nobody is
// at risk for yet is harmless: its lanes are reset where they start, and
// the sums of a lane at risk nowhere are never read.  Powers of two keep
// the instantiations, and so the compile time, in bounds.
template <int LaneVecs, int Cols, bool OnesColumn, int ActiveVecs>
inline __attribute__((always_inline)) void quietRows(
    int active, Vec (&sumA)[Cols][LaneVecs], const double *const *xc,
    const double *w, int s, int e) {
  if (ActiveVecs == 1 || active > ActiveVecs / 2)
    quietRowsOf<LaneVecs, Cols, ActiveVecs, OnesColumn>(sumA, xc, w, s, e);
  else
    quietRows<LaneVecs, Cols, OnesColumn, (ActiveVecs > 1 ? ActiveVecs / 2 : 1)>(
        active, sumA, xc, w, s, e);
}

// The first pass for columns c0 .. c0+Cols-1 of x, or the column of ones.
// `finite`: none of these columns holds an infinity or NaN in the rows.
template <int LaneVecs, int Cols, bool OnesColumn>
void sweepColumns(const FirstPassPlan &plan, const double *x,
                  std::ptrdiff_t ld, const double *w, int c0, bool finite,
                  const BatchWorkspace &ws) {
  const LaneBounds &lanes = plan.lanes;
  const RowSegments &seg = plan.segments;
  const Vec zero = Vec{};
  const double *xc[Cols];
  EFRON_UNROLL
  for (int c = 0; c < Cols; ++c) xc[c] = OnesColumn ? nullptr : x + (c0 + c) * ld;
  // B_c is kept in the workspace: it changes only on failing rows.
  double *sumB = ws.firstB + static_cast<std::ptrdiff_t>(c0) * efronBatchMax;
  Vec a0[LaneVecs], a1[LaneVecs], b1[LaneVecs], d[LaneVecs];
  EFRON_UNROLL
  for (int v = 0; v < LaneVecs; ++v) {
    a0[v] = load(lanes.a0Real + v * vecDoubles);
    a1[v] = load(lanes.a1Real + v * vecDoubles);
    b1[v] = load(lanes.b1Real + v * vecDoubles);
    d[v] = load(lanes.dReal + v * vecDoubles);
  }
  Vec sumA[Cols][LaneVecs];
  EFRON_UNROLL
  for (int c = 0; c < Cols; ++c)
    EFRON_UNROLL
    for (int v = 0; v < LaneVecs; ++v) {
      sumA[c][v] = zero;
      store(sumB + c * efronBatchMax + v * vecDoubles, zero);
    }

  for (int i = 0; i < seg.count; ++i) {
    const int s = seg.start[i];
    const int e = seg.start[i + 1];
    const Vec sv = splat(s);
    if (seg.reset[i]) {
      EFRON_UNROLL
      for (int v = 0; v < LaneVecs; ++v) {
        const Mask starts = a0[v] == sv;
        EFRON_UNROLL
        for (int c = 0; c < Cols; ++c) {
          sumA[c][v] = starts ? zero : sumA[c][v];
          double *bp = sumB + c * efronBatchMax + v * vecDoubles;
          store(bp, starts ? zero : load(bp));
        }
      }
    }
    if (!seg.fails[i] && finite) {
      // Slots are in ascending order of a0, so the lane vectors with any
      // lane at risk come first.
      int active = 0;
      while (active < LaneVecs && lanes.a0[active * vecDoubles] <= s) ++active;
      quietRows<LaneVecs, Cols, OnesColumn, LaneVecs>(active, sumA, xc, w, s, e);
    } else {
      Mask failing[LaneVecs];
      EFRON_UNROLL
      for (int v = 0; v < LaneVecs; ++v) failing[v] = (a1[v] <= sv) & (sv < b1[v]);
      for (int k = s; k < e; ++k) {
        const double wk = w[k];
        const Vec wkv = splat(wk);
        Vec p[LaneVecs];
        EFRON_UNROLL
        for (int v = 0; v < LaneVecs; ++v) p[v] = failing[v] ? wkv / d[v] : zero;
        EFRON_UNROLL
        for (int c = 0; c < Cols; ++c) {
          const double xk = OnesColumn ? 1.0 : xc[c][k];
          const Vec t = splat(OnesColumn ? wk : xk * wk);
          const Vec xv = splat(xk);
          EFRON_UNROLL
          for (int v = 0; v < LaneVecs; ++v) {
            sumA[c][v] += t;
            double *bp = sumB + c * efronBatchMax + v * vecDoubles;
            store(bp, load(bp) + (OnesColumn ? p[v] : xv * p[v]));
          }
        }
      }
    }
  }
  double *outA = ws.firstA + static_cast<std::ptrdiff_t>(c0) * efronBatchMax;
  EFRON_UNROLL
  for (int c = 0; c < Cols; ++c)
    EFRON_UNROLL
    for (int v = 0; v < LaneVecs; ++v)
      store(outA + c * efronBatchMax + v * vecDoubles, sumA[c][v]);
}

// Columns c0 .. c0+n-1 in blocks of Cols, then halves of Cols for the rest.
template <int LaneVecs, int Cols>
void sweepColumnRange(const FirstPassPlan &plan, const EfronData &data, int c0,
                      int n, const BatchWorkspace &ws) {
  for (; n >= Cols; c0 += Cols, n -= Cols) {
    bool finite = true;
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) finite = finite && ws.finite[c0 + c];
    sweepColumns<LaneVecs, Cols, false>(plan, data.x, data.nRows,
                                        data.riskScore, c0, finite, ws);
  }
  if (Cols > 1 && n > 0)
    sweepColumnRange<LaneVecs, (Cols > 1 ? Cols / 2 : 1)>(plan, data, c0, n, ws);
}

// About sixteen vector accumulators (eight with two-double vectors), so the
// columns taken together depend on the lane vectors.
template <int LaneVecs>
void firstPassOf(const FirstPassPlan &plan, const EfronData &data, int nCols,
                 const BatchWorkspace &ws) {
  constexpr int budget = vecDoubles >= 4 ? 16 : 8;
  constexpr int cols = budget / LaneVecs > 0 ? budget / LaneVecs : 1;
  sweepColumns<LaneVecs, 1, true>(plan, nullptr, 0, data.riskScore, nCols,
                                  true, ws);
  sweepColumnRange<LaneVecs, cols>(plan, data, 0, nCols, ws);
}

// The first pass with the fewest lane vectors, a power of two, that hold
// `laneVecs` (<= LaneVecs).
template <int LaneVecs>
void firstPass(int laneVecs, const FirstPassPlan &plan, const EfronData &data,
               int nCols, const BatchWorkspace &ws) {
  if (LaneVecs == 1 || laneVecs > LaneVecs / 2)
    firstPassOf<LaneVecs>(plan, data, nCols, ws);
  else
    firstPass<(LaneVecs > 1 ? LaneVecs / 2 : 1)>(laneVecs, plan, data, nCols,
                                                 ws);
}

// The EfronSums of lane j (only the sums a caller uses are loaded).
inline EfronSums laneSums(const BatchPlan &plan, int j) {
  const LaneSums &s = plan.sums;
  return EfronSums{s.sumInv[j], s.sumLInv[j], s.sumInv2[j], s.sumLInv2[j],
                   s.sumL2Inv2[j]};
}

// ---- Second pass ------------------------------------------------------------
//
// For one block of rows r0 .. r1-1 and Cols columns from c0.  With
// FormFactors (the block's first columns), each lane's RowFactors are formed
// here, gradTerm is updated, and with `keep` the factors are kept in
// BatchWorkspace::coef for the columns that follow; without, they are read
// back from there.  Every gradTerm and wx element is held in a register
// while the lanes' updates are applied to it in failure-time order.

// What every call for one block of rows shares.
struct RowBlockArgs {
  const BatchPlan *plan;
  const int *lanesAtRisk;  // lanes at risk somewhere in the block, in order
  int nLanesAtRisk;
  const double *w;
  double *grad;
  const double *x;
  double *wx;
  std::ptrdiff_t ld;
  const BatchWorkspace *ws;
  int nCols;
  int r0, r1;
  bool keep, prefetch;
};

// RowVecs consecutive vectors of rows from k = r0 + q vecDoubles, for Cols
// columns: the lanes' scalars are broadcast once for all of them, which
// pays where a broadcast is a shuffle of its own and few columns share it.
template <int Cols, bool FormFactors, int RowVecs>
inline __attribute__((always_inline)) void rowVectors(
    const RowBlockArgs &b, const double *const *xc, double *const *wxc,
    int c0, int q) {
  const BatchPlan &plan = *b.plan;
  const LaneBounds &lanes = plan.lanes;
  const Vec zero = Vec{};
  const int k = b.r0 + q * vecDoubles;
  constexpr int rows = RowVecs * vecDoubles;
  Vec row[RowVecs];
  EFRON_UNROLL
  for (int u = 0; u < RowVecs; ++u) row[u] = splat(k + u * vecDoubles) + rowOffsets();
  Vec X[RowVecs][Cols > 0 ? Cols : 1], WX[RowVecs][Cols > 0 ? Cols : 1];
  Vec w[RowVecs], g[RowVecs];
  EFRON_UNROLL
  for (int u = 0; u < RowVecs; ++u) {
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) {
      X[u][c] = load(xc[c] + k + u * vecDoubles);
      WX[u][c] = load(wxc[c] + k + u * vecDoubles);
    }
    w[u] = FormFactors ? load(b.w + k + u * vecDoubles) : zero;
    g[u] = FormFactors ? load(b.grad + k + u * vecDoubles) : zero;
  }
  const std::ptrdiff_t nCols = b.nCols;
  // Without columns only gradTerm is wanted (and nothing is kept): said at
  // compile time, so that the unused factors are not formed at all.
  const bool keep = Cols > 0 && b.keep;
  for (int t = 0; t < b.nLanesAtRisk; ++t) {
    const int j = b.lanesAtRisk[t];
    const int a0 = lanes.a0[j];
    if (a0 >= k + rows) continue;
    double *cj = b.ws->coef + j * 3 * rowBlock + q * vecDoubles;
    const double *aj = b.ws->laneA + j * nCols + c0;
    const double *bj = b.ws->laneB + j * nCols + c0;
    RowFactors<Vec> f[RowVecs];
    if (FormFactors) {
      const EfronSums s = laneSums(plan, j);
      if (plan.failLo[j] < k + rows && plan.failHi[j] > k) {
        const Vec a1 = splat(lanes.a1Real[j]), b1 = splat(lanes.b1Real[j]);
        const Vec d = splat(lanes.dReal[j]);
        EFRON_UNROLL
        for (int u = 0; u < RowVecs; ++u) {
          const Vec p = (row[u] >= a1) & (row[u] < b1) ? w[u] / d : zero;
          f[u] = rowFactors(w[u], p * s.sumLInv, p * s.sumLInv2,
                            p * s.sumL2Inv2, s);
        }
      } else {
        const QuietProducts &z = plan.quiet;
        // PlusZero only spares work in c2 and c3, which Cols = 0 never uses.
        if (Cols > 0 && z.plusZero[j]) {
          EFRON_UNROLL
          for (int u = 0; u < RowVecs; ++u)
            f[u] = rowFactors(w[u], PlusZero{}, z.sumLInv2[j], PlusZero{}, s);
        } else {
          EFRON_UNROLL
          for (int u = 0; u < RowVecs; ++u)
            f[u] = rowFactors(w[u], z.sumLInv[j], z.sumLInv2[j],
                              z.sumL2Inv2[j], s);
        }
      }
      if (a0 <= k) {
        EFRON_UNROLL
        for (int u = 0; u < RowVecs; ++u) g[u] = addGrad(f[u], g[u]);
      } else {
        const Vec a0v = splat(lanes.a0Real[j]);
        EFRON_UNROLL
        for (int u = 0; u < RowVecs; ++u)
          g[u] = row[u] >= a0v ? addGrad(f[u], g[u]) : g[u];
      }
      if (keep) {
        EFRON_UNROLL
        for (int u = 0; u < RowVecs; ++u) {
          store(cj + u * vecDoubles, f[u].c1);
          store(cj + u * vecDoubles + rowBlock, f[u].c2);
          store(cj + u * vecDoubles + 2 * rowBlock, f[u].c3);
        }
      }
    } else {
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u) {
        f[u].c1 = load(cj + u * vecDoubles);
        f[u].c2 = load(cj + u * vecDoubles + rowBlock);
        f[u].c3 = load(cj + u * vecDoubles + 2 * rowBlock);
      }
    }
    if (a0 <= k) {
      EFRON_UNROLL
      for (int c = 0; c < Cols; ++c)
        EFRON_UNROLL
        for (int u = 0; u < RowVecs; ++u)
          WX[u][c] = addWx(f[u], aj[c], bj[c], X[u][c], WX[u][c]);
    } else {
      const Vec a0v = splat(lanes.a0Real[j]);
      Mask atRisk[RowVecs];
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u) atRisk[u] = row[u] >= a0v;
      EFRON_UNROLL
      for (int c = 0; c < Cols; ++c)
        EFRON_UNROLL
        for (int u = 0; u < RowVecs; ++u)
          WX[u][c] = atRisk[u] ? addWx(f[u], aj[c], bj[c], X[u][c], WX[u][c])
                               : WX[u][c];
    }
  }
  EFRON_UNROLL
  for (int u = 0; u < RowVecs; ++u) {
    if (FormFactors) store(b.grad + k + u * vecDoubles, g[u]);
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) store(wxc[c] + k + u * vecDoubles, WX[u][c]);
  }
}

// The last rows of the risk set that fill no whole vector, one at a time.
template <int Cols, bool FormFactors>
void tailRows(const RowBlockArgs &b, const double *const *xc,
              double *const *wxc, int c0, int from) {
  const BatchPlan &plan = *b.plan;
  const LaneBounds &lanes = plan.lanes;
  const std::ptrdiff_t nCols = b.nCols;
  for (int k = from; k < b.r1; ++k) {
    const double wk = b.w[k];
    double X[Cols > 0 ? Cols : 1], WX[Cols > 0 ? Cols : 1];
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) {
      X[c] = xc[c][k];
      WX[c] = wxc[c][k];
    }
    double g = FormFactors ? b.grad[k] : 0.0;
    for (int t = 0; t < b.nLanesAtRisk; ++t) {
      const int j = b.lanesAtRisk[t];
      if (lanes.a0[j] > k) continue;
      double *cj = b.ws->coef + j * 3 * rowBlock + (k - b.r0);
      const double *aj = b.ws->laneA + j * nCols + c0;
      const double *bj = b.ws->laneB + j * nCols + c0;
      RowFactors<double> f;
      if (FormFactors) {
        const EfronSums s = laneSums(plan, j);
        const double p =
            lanes.a1[j] <= k && k < lanes.b1[j] ? wk / lanes.dReal[j] : 0.0;
        f = rowFactors(wk, p * s.sumLInv, p * s.sumLInv2, p * s.sumL2Inv2, s);
        g = addGrad(f, g);
        if (Cols > 0 && b.keep) {
          cj[0] = f.c1;
          cj[rowBlock] = f.c2;
          cj[2 * rowBlock] = f.c3;
        }
      } else {
        f.c1 = cj[0];
        f.c2 = cj[rowBlock];
        f.c3 = cj[2 * rowBlock];
      }
      EFRON_UNROLL
      for (int c = 0; c < Cols; ++c) WX[c] = addWx(f, aj[c], bj[c], X[c], WX[c]);
    }
    if (FormFactors) b.grad[k] = g;
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) wxc[c][k] = WX[c];
  }
}

// Row vectors taken together: two with two-double vectors, else one.
constexpr int rowVecsTogether = vecDoubles == 2 ? 2 : 1;
static_assert((rowBlock / vecDoubles) % rowVecsTogether == 0,
              "row blocks are whole groups of vectors");

template <int Cols, bool FormFactors>
void rowBlockColumns(const RowBlockArgs &b, int c0) {
  const double *xc[Cols > 0 ? Cols : 1];
  double *wxc[Cols > 0 ? Cols : 1];
  EFRON_UNROLL
  for (int c = 0; c < Cols; ++c) {
    xc[c] = b.x + (c0 + c) * b.ld;
    wxc[c] = b.wx + (c0 + c) * b.ld;
  }
  if (b.prefetch && b.r1 + rowBlock <= b.plan->end) {
    // The next block of each column: among so many short runs the hardware
    // prefetcher does not see it coming.
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c)
      for (int r = 0; r < rowBlock; r += 8) {
        __builtin_prefetch(xc[c] + b.r1 + r, 0, 3);
        __builtin_prefetch(wxc[c] + b.r1 + r, 1, 3);
      }
  }
  const int nvec = (b.r1 - b.r0) / vecDoubles;
  int q = 0;
  for (; q + rowVecsTogether <= nvec; q += rowVecsTogether)
    rowVectors<Cols, FormFactors, rowVecsTogether>(b, xc, wxc, c0, q);
  if (rowVecsTogether > 1)
    for (; q < nvec; ++q) rowVectors<Cols, FormFactors, 1>(b, xc, wxc, c0, q);
  tailRows<Cols, FormFactors>(b, xc, wxc, c0, b.r0 + nvec * vecDoubles);
}

constexpr int wxBlockCols = vecDoubles >= 8 ? 8 : 4;

// The block's first n columns (n <= Cols), which form the factors.
template <int Cols>
void firstColumns(const RowBlockArgs &b, int n) {
  if (n >= Cols)
    rowBlockColumns<Cols, true>(b, 0);
  else if (Cols > 0)
    firstColumns<(Cols > 0 ? Cols - 1 : 0)>(b, n);
}

// Columns c0 .. c0+n-1 from the kept factors, in blocks of Cols and halves.
template <int Cols>
void laterColumns(const RowBlockArgs &b, int c0, int n) {
  for (; n >= Cols; c0 += Cols, n -= Cols) rowBlockColumns<Cols, false>(b, c0);
  if (Cols > 1 && n > 0) laterColumns<(Cols > 1 ? Cols / 2 : 1)>(b, c0, n);
}

void secondPass(const BatchPlan &plan, const EfronData &data,
                const BatchWorkspace &ws) {
  const int nCols = data.nCols > 0 ? data.nCols : 0;
  const int first = nCols < wxBlockCols ? nCols : wxBlockCols;
  RowBlockArgs b;
  b.plan = &plan;
  b.w = data.riskScore;
  b.grad = data.gradTerm;
  b.x = data.x;
  b.wx = data.wx;
  b.ld = data.nRows;
  b.ws = &ws;
  b.nCols = nCols;
  b.keep = nCols > first;
  b.prefetch = nCols >= 16;
  int lanesAtRisk[efronBatchMax];
  b.lanesAtRisk = lanesAtRisk;
  for (int r0 = plan.amin; r0 < plan.end; r0 += rowBlock) {
    b.r0 = r0;
    b.r1 = plan.end - r0 < rowBlock ? plan.end : r0 + rowBlock;
    b.nLanesAtRisk = 0;
    for (int j = 0; j < plan.count; ++j)
      if (plan.lanes.a0[j] < b.r1) lanesAtRisk[b.nLanesAtRisk++] = j;
    firstColumns<wxBlockCols>(b, first);
    if (b.keep) laterColumns<wxBlockCols>(b, first, nCols - first);
  }
}

void oneBatch(const EfronData &data, const EfronWork &work, int end,
              const FailureTime *times, int count) {
  BatchPlan plan;
  if (!planBatch(plan, times, count, end)) return;  // nobody at risk
  const int nCols = data.nCols > 0 ? data.nCols : 0;
  const BatchWorkspace ws = batchWorkspace(work.batch, nCols);
  const std::ptrdiff_t ld = data.nRows;
  for (int c = 0; c < nCols; ++c)
    ws.finite[c] = columnFinite(data.x + c * ld, plan.amin, end);
  firstPass<maxLaneVecs>((count + vecDoubles - 1) / vecDoubles, plan.firstPass,
                         data, nCols, ws);
  finishFirstPass(plan, ws, nCols);
  secondPass(plan, data, ws);
}

}  // namespace

void EFRON_BATCH_ENTRY(const EfronData &data, const EfronWork &work, int end,
                       const FailureTime *times, int count) {
  for (int j0 = 0; j0 < count; j0 += batchLanes)
    oneBatch(data, work, end, times + j0,
             count - j0 < batchLanes ? count - j0 : batchLanes);
}
