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
// LaneVecs lane vectors (the batch's lanes rounded up to whole vectors, the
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

// quietRowsOf for exactly the `active` lane vectors that hold a lane at
// risk (1 <= active <= ActiveVecs): one instantiation per count, so that no
// add goes to a lane vector nobody is at risk for yet.  The lanes of an
// active vector that are not at risk yet gather sums that their reset
// drops, and the sums of a lane at risk nowhere are never read.
template <int LaneVecs, int Cols, bool OnesColumn, int ActiveVecs>
inline __attribute__((always_inline)) void quietRows(
    int active, Vec (&sumA)[Cols][LaneVecs], const double *const *xc,
    const double *w, int s, int e) {
  if (ActiveVecs == 1 || active == ActiveVecs)
    quietRowsOf<LaneVecs, Cols, ActiveVecs, OnesColumn>(sumA, xc, w, s, e);
  else
    quietRows<LaneVecs, Cols, OnesColumn, (ActiveVecs > 1 ? ActiveVecs - 1 : 1)>(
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

// The first pass with exactly the `laneVecs` lane vectors that hold the
// batch's lanes (1 <= laneVecs <= LaneVecs), one instantiation per count.
template <int LaneVecs>
void firstPass(int laneVecs, const FirstPassPlan &plan, const EfronData &data,
               int nCols, const BatchWorkspace &ws) {
  if (LaneVecs == 1 || laneVecs == LaneVecs)
    firstPassOf<LaneVecs>(plan, data, nCols, ws);
  else
    firstPass<(LaneVecs > 1 ? LaneVecs - 1 : 1)>(laneVecs, plan, data, nCols,
                                                 ws);
}

// ---- Second pass ------------------------------------------------------------
//
// For one block of rows r0 .. r1-1 and Cols columns from c0.  With
// FormFactors (the block's first columns), each lane's RowFactors are formed
// here, gradTerm is updated, and with Keep the factors are kept in
// BatchWorkspace::coef for the columns that follow; without, they are read
// back from there.  Every gradTerm and wx element is held in a register
// while the lanes' updates are applied to it in failure-time order.
//
// What is fixed for a whole batch is a template argument, so that the inner
// loop over lanes tests only what changes from lane to lane:
//   Keep       the block has columns after its first ones;
//   PlusZeros  every lane's quiet products 0 sumLInv and 0 sumL2Inv2 are +0
//              (QuietProducts::plusZero), as they are for any finite sums.
// And most lanes of a block are at risk on all its rows and fail on none
// ("plain" lanes): those are taken without any test at all, the others
// ("marked" lanes, whose risk set or failing rows begin or end in the
// block) with the tests of every row vector.

// How the inner loop reads a lane's scalars (its A_c, B_c and Efron sums):
// AVX-512 broadcasts a double from memory within the instruction that uses
// it; narrower vectors would spend an instruction of their own on each
// broadcast, so they read a copy already broadcast (BatchWorkspace::laneCopy
// and the lane sums of secondPass).
#if EFRON_VEC_BYTES == 64
constexpr int laneCopyWidth = 1;
typedef double LaneValue;
inline double laneValue(const double *p) { return *p; }
#else
constexpr int laneCopyWidth = vecDoubles;
typedef Vec LaneValue;
inline Vec laneValue(const double *p) { return load(p); }
#endif
static_assert(batchLanes * laneCopyWidth <= efronLaneCopyMax,
              "the lane copies fit their workspace");
// laneCopy holds, for column c and lane j, A_c at
// (c * batchLanes + j) * 2 * laneCopyWidth and B_c right after it.
constexpr int copyColumn = batchLanes * 2 * laneCopyWidth;
constexpr int copyLane = 2 * laneCopyWidth;

// A lane's copied sums, in this order, laneCopyWidth doubles each.
enum { copySumInv, copySumInv2, copySumLInv2, copyQuietLInv2, copySums };

// The Efron sums rowFactors reads, as LaneValues.
struct LaneSumValues {
  LaneValue sumInv, sumInv2, sumLInv2;
};

// What every call for one block of rows shares.
struct RowBlockArgs {
  const BatchPlan *plan;
  // The lanes at risk somewhere in the block, in failure-time order; lane
  // lanesAtRisk[t] keeps its factors at coef + t * 3 * rowBlock.
  const int *lanesAtRisk;
  int nLanesAtRisk;
  // The positions t of the marked lanes, ascending, then nLanesAtRisk.
  const int *marked;
  const double *w;
  double *grad;
  const double *x;
  double *wx;
  std::ptrdiff_t ld;
  double *coef;                  // BatchWorkspace::coef
  const double *laneA;           // BatchWorkspace::laneA
  const double *laneB;           // BatchWorkspace::laneB
  const double *laneCopy;        // BatchWorkspace::laneCopy
  const double *sumCopy;         // the lanes' copied sums (copySums each)
  std::ptrdiff_t nCols;
  int r0, r1;
  bool prefetch;
};

// The length of an array of Cols columns: at least one (Cols may be 0).
template <int Cols>
struct ColumnCount {
  static constexpr int n = Cols > 0 ? Cols : 1;
};

// Lane j's update of the RowVecs row vectors from row k: its factors (with
// FormFactors) and gradTerm, then wx.  Plain: the lane is at risk on all of
// them and fails on none.  coefLane is the lane's factors for these rows,
// abLane its A_c and B_c for the block's first column.
template <int Cols, bool FormFactors, bool Keep, bool PlusZeros, int RowVecs,
          bool Plain>
inline __attribute__((always_inline)) void laneUpdate(
    const RowBlockArgs &b, int j, int k, double *coefLane,
    const double *abLane, const Vec (&row)[RowVecs],
    const Vec (&X)[RowVecs][ColumnCount<Cols>::n],
    Vec (&WX)[RowVecs][ColumnCount<Cols>::n], const Vec (&w)[RowVecs],
    Vec (&g)[RowVecs]) {
  const BatchPlan &plan = *b.plan;
  const LaneBounds &lanes = plan.lanes;
  const QuietProducts &z = plan.quiet;
  const Vec zero = Vec{};
  constexpr int rows = RowVecs * vecDoubles;
  const int a0 = lanes.a0[j];
  const bool whole = Plain || a0 <= k;  // at risk on every row here
  RowFactors<Vec> f[RowVecs];
  if (FormFactors) {
    const double *sj = b.sumCopy + j * copySums * laneCopyWidth;
    const LaneSumValues sv{laneValue(sj + copySumInv * laneCopyWidth),
                           laneValue(sj + copySumInv2 * laneCopyWidth),
                           laneValue(sj + copySumLInv2 * laneCopyWidth)};
    if (!Plain && plan.failLo[j] < k + rows && plan.failHi[j] > k) {
      const LaneSums &sums = plan.sums;
      const EfronSums s{sums.sumInv[j], sums.sumLInv[j], sums.sumInv2[j],
                        sums.sumLInv2[j], sums.sumL2Inv2[j]};
      const Vec a1 = splat(lanes.a1Real[j]), b1 = splat(lanes.b1Real[j]);
      const Vec d = splat(lanes.dReal[j]);
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u) {
        const Vec p = (row[u] >= a1) & (row[u] < b1) ? w[u] / d : zero;
        f[u] = rowFactors(w[u], p * s.sumLInv, p * s.sumLInv2,
                          p * s.sumL2Inv2, sv);
      }
    } else if (Cols > 0 && (PlusZeros || z.plusZero[j])) {
      // PlusZero only spares work in c2 and c3, which Cols = 0 never uses.
      const LaneValue quietLInv2 =
          laneValue(sj + copyQuietLInv2 * laneCopyWidth);
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u)
        f[u] = rowFactors(w[u], PlusZero{}, quietLInv2, PlusZero{}, sv);
    } else {
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u)
        f[u] = rowFactors(w[u], z.sumLInv[j], z.sumLInv2[j], z.sumL2Inv2[j],
                          sv);
    }
    if (whole) {
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u) g[u] = addGrad(f[u], g[u]);
    } else {
      const Vec a0v = splat(lanes.a0Real[j]);
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u)
        g[u] = row[u] >= a0v ? addGrad(f[u], g[u]) : g[u];
    }
    if (Keep) {
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u) {
        store(coefLane + u * vecDoubles, f[u].c1);
        store(coefLane + u * vecDoubles + rowBlock, f[u].c2);
        store(coefLane + u * vecDoubles + 2 * rowBlock, f[u].c3);
      }
    }
  } else {
    EFRON_UNROLL
    for (int u = 0; u < RowVecs; ++u) {
      f[u].c1 = load(coefLane + u * vecDoubles);
      f[u].c2 = load(coefLane + u * vecDoubles + rowBlock);
      f[u].c3 = load(coefLane + u * vecDoubles + 2 * rowBlock);
    }
  }
  if (whole) {
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) {
      const LaneValue a = laneValue(abLane + c * copyColumn);
      const LaneValue bc = laneValue(abLane + c * copyColumn + laneCopyWidth);
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u)
        WX[u][c] = addWx(f[u], a, bc, X[u][c], WX[u][c]);
    }
  } else {
    const Vec a0v = splat(lanes.a0Real[j]);
    Mask atRisk[RowVecs];
    EFRON_UNROLL
    for (int u = 0; u < RowVecs; ++u) atRisk[u] = row[u] >= a0v;
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) {
      const LaneValue a = laneValue(abLane + c * copyColumn);
      const LaneValue bc = laneValue(abLane + c * copyColumn + laneCopyWidth);
      EFRON_UNROLL
      for (int u = 0; u < RowVecs; ++u)
        WX[u][c] = atRisk[u] ? addWx(f[u], a, bc, X[u][c], WX[u][c])
                             : WX[u][c];
    }
  }
}

// RowVecs consecutive vectors of rows from k = r0 + q vecDoubles, for Cols
// columns: the lanes' scalars are read once for all of them, which pays
// where a broadcast is a shuffle of its own and few columns share it.
template <int Cols, bool FormFactors, bool Keep, bool PlusZeros, int RowVecs>
inline __attribute__((always_inline)) void rowVectors(
    const RowBlockArgs &b, const double *const *xc, double *const *wxc,
    int c0, int q) {
  const Vec zero = Vec{};
  const int k = b.r0 + q * vecDoubles;
  constexpr int rows = RowVecs * vecDoubles;
  Vec row[RowVecs];
  EFRON_UNROLL
  for (int u = 0; u < RowVecs; ++u) row[u] = splat(k + u * vecDoubles) + rowOffsets();
  Vec X[RowVecs][ColumnCount<Cols>::n], WX[RowVecs][ColumnCount<Cols>::n];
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
  double *const coefRows = b.coef + q * vecDoubles;
  const double *const abColumn = b.laneCopy + c0 * copyColumn;
  const int *const lanesAtRisk = b.lanesAtRisk;
  const int *marked = b.marked;
  const int nLanes = b.nLanesAtRisk;
  int t = 0;
  for (;;) {
    const int stop = *marked;
    for (; t < stop; ++t) {
      const int j = lanesAtRisk[t];
      laneUpdate<Cols, FormFactors, Keep, PlusZeros, RowVecs, true>(
          b, j, k, coefRows + t * 3 * rowBlock, abColumn + j * copyLane, row,
          X, WX, w, g);
    }
    if (t >= nLanes) break;
    const int j = lanesAtRisk[t];
    if (b.plan->lanes.a0[j] < k + rows)
      laneUpdate<Cols, FormFactors, Keep, PlusZeros, RowVecs, false>(
          b, j, k, coefRows + t * 3 * rowBlock, abColumn + j * copyLane, row,
          X, WX, w, g);
    ++t;
    ++marked;
  }
  EFRON_UNROLL
  for (int u = 0; u < RowVecs; ++u) {
    if (FormFactors) store(b.grad + k + u * vecDoubles, g[u]);
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) store(wxc[c] + k + u * vecDoubles, WX[u][c]);
  }
}

// The last rows of the risk set that fill no whole vector, one at a time.
template <int Cols, bool FormFactors, bool Keep>
void tailRows(const RowBlockArgs &b, const double *const *xc,
              double *const *wxc, int c0, int from) {
  const BatchPlan &plan = *b.plan;
  const LaneBounds &lanes = plan.lanes;
  const LaneSums &sums = plan.sums;
  for (int k = from; k < b.r1; ++k) {
    const double wk = b.w[k];
    double X[ColumnCount<Cols>::n], WX[ColumnCount<Cols>::n];
    EFRON_UNROLL
    for (int c = 0; c < Cols; ++c) {
      X[c] = xc[c][k];
      WX[c] = wxc[c][k];
    }
    double g = FormFactors ? b.grad[k] : 0.0;
    for (int t = 0; t < b.nLanesAtRisk; ++t) {
      const int j = b.lanesAtRisk[t];
      if (lanes.a0[j] > k) continue;
      double *cj = b.coef + t * 3 * rowBlock + (k - b.r0);
      const double *aj = b.laneA + j * b.nCols + c0;
      const double *bj = b.laneB + j * b.nCols + c0;
      RowFactors<double> f;
      if (FormFactors) {
        const EfronSums s{sums.sumInv[j], sums.sumLInv[j], sums.sumInv2[j],
                          sums.sumLInv2[j], sums.sumL2Inv2[j]};
        const double p =
            lanes.a1[j] <= k && k < lanes.b1[j] ? wk / lanes.dReal[j] : 0.0;
        f = rowFactors(wk, p * s.sumLInv, p * s.sumLInv2, p * s.sumL2Inv2, s);
        g = addGrad(f, g);
        if (Keep) {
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

template <int Cols, bool FormFactors, bool Keep, bool PlusZeros>
void rowBlockColumns(const RowBlockArgs &b, int c0) {
  const double *xc[ColumnCount<Cols>::n];
  double *wxc[ColumnCount<Cols>::n];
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
    rowVectors<Cols, FormFactors, Keep, PlusZeros, rowVecsTogether>(b, xc, wxc,
                                                                    c0, q);
  if (rowVecsTogether > 1)
    for (; q < nvec; ++q)
      rowVectors<Cols, FormFactors, Keep, PlusZeros, 1>(b, xc, wxc, c0, q);
  tailRows<Cols, FormFactors, Keep>(b, xc, wxc, c0, b.r0 + nvec * vecDoubles);
}

// Columns the block's factors are formed with, and columns taken together
// after them: eight, for every vector width (with the lanes' scalars read
// from memory, eight wx vectors and the factors fit sixteen registers).
constexpr int firstBlockCols = 8;
constexpr int laterBlockCols = 8;

// The block's first n columns (n <= Cols), which form the factors.
template <int Cols, bool Keep, bool PlusZeros>
void firstColumns(const RowBlockArgs &b, int n) {
  if (n >= Cols)
    rowBlockColumns<Cols, true, Keep, PlusZeros>(b, 0);
  else if (Cols > 0)
    firstColumns<(Cols > 0 ? Cols - 1 : 0), Keep, PlusZeros>(b, n);
}

// Columns c0 .. c0+n-1 from the kept factors, in blocks of Cols and halves.
template <int Cols>
void laterColumns(const RowBlockArgs &b, int c0, int n) {
  for (; n >= Cols; c0 += Cols, n -= Cols)
    rowBlockColumns<Cols, false, false, false>(b, c0);
  if (Cols > 1 && n > 0) laterColumns<(Cols > 1 ? Cols / 2 : 1)>(b, c0, n);
}

template <bool Keep, bool PlusZeros>
void secondPassOf(const BatchPlan &plan, RowBlockArgs &b, int nCols,
                  int first) {
  int lanesAtRisk[efronBatchMax];
  int marked[efronBatchMax + 1];
  b.lanesAtRisk = lanesAtRisk;
  b.marked = marked;
  const LaneBounds &lanes = plan.lanes;
  for (int r0 = plan.amin; r0 < plan.end; r0 += rowBlock) {
    const int r1 = plan.end - r0 < rowBlock ? plan.end : r0 + rowBlock;
    b.r0 = r0;
    b.r1 = r1;
    int n = 0, m = 0;
    for (int j = 0; j < plan.count; ++j) {
      if (lanes.a0[j] >= r1) continue;
      if (lanes.a0[j] > r0 || (plan.failLo[j] < r1 && plan.failHi[j] > r0))
        marked[m++] = n;
      lanesAtRisk[n++] = j;
    }
    marked[m] = n;
    b.nLanesAtRisk = n;
    firstColumns<firstBlockCols, Keep, PlusZeros>(b, first);
    if (Keep) laterColumns<laterBlockCols>(b, first, nCols - first);
  }
}

void secondPass(const BatchPlan &plan, const EfronData &data,
                const BatchWorkspace &ws) {
  const int nCols = data.nCols > 0 ? data.nCols : 0;
  const int first = nCols < firstBlockCols ? nCols : firstBlockCols;
  RowBlockArgs b;
  b.plan = &plan;
  b.w = data.riskScore;
  b.grad = data.gradTerm;
  b.x = data.x;
  b.wx = data.wx;
  b.ld = data.nRows;
  b.coef = ws.coef;
  b.laneA = ws.laneA;
  b.laneB = ws.laneB;
  b.laneCopy = ws.laneCopy;
  b.nCols = nCols;
  b.prefetch = nCols >= 16;
  double sumCopy[batchLanes * copySums * laneCopyWidth];
  for (int j = 0; j < plan.count; ++j) {
    const double v[copySums] = {plan.sums.sumInv[j], plan.sums.sumInv2[j],
                                plan.sums.sumLInv2[j], plan.quiet.sumLInv2[j]};
    for (int i = 0; i < copySums; ++i)
      for (int r = 0; r < laneCopyWidth; ++r)
        sumCopy[(j * copySums + i) * laneCopyWidth + r] = v[i];
  }
  b.sumCopy = sumCopy;
  bool plusZeros = true;
  for (int j = 0; j < plan.count; ++j) plusZeros = plusZeros && plan.quiet.plusZero[j];
  const bool keep = nCols > first;
  if (keep) {
    if (plusZeros) secondPassOf<true, true>(plan, b, nCols, first);
    else secondPassOf<true, false>(plan, b, nCols, first);
  } else {
    if (plusZeros) secondPassOf<false, true>(plan, b, nCols, first);
    else secondPassOf<false, false>(plan, b, nCols, first);
  }
}

// BatchWorkspace::laneCopy from laneA and laneB.
void copyLanes(const BatchPlan &plan, const BatchWorkspace &ws, int nCols) {
  for (int c = 0; c < nCols; ++c)
    for (int j = 0; j < plan.count; ++j) {
      double *dst = ws.laneCopy + c * copyColumn + j * copyLane;
      const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(j) * nCols + c;
      const double a = ws.laneA[i], bv = ws.laneB[i];
      for (int r = 0; r < laneCopyWidth; ++r) {
        dst[r] = a;
        dst[laneCopyWidth + r] = bv;
      }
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
  copyLanes(plan, ws, nCols);
  secondPass(plan, data, ws);
}

}  // namespace

void EFRON_BATCH_ENTRY(const EfronData &data, const EfronWork &work, int end,
                       const FailureTime *times, int count) {
  for (int j0 = 0; j0 < count; j0 += batchLanes)
    oneBatch(data, work, end, times + j0,
             count - j0 < batchLanes ? count - j0 : batchLanes);
}
