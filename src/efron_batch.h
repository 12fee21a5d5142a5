// efron_batch.h - several failure times of one stratum at once.
//
// Included once by each of efron_portable.cpp, efron_avx2.cpp and
// efron_avx512.cpp, after that file has chosen its instruction set and
// defined
//   EFRON_VEC_BYTES    width of one vector (16, 32 or 64),
//   EFRON_LANES        failure times taken together (a multiple of the
//                      doubles in one vector, at most efronBatchMax),
//   EFRON_BATCH_ENTRY  the name of the entry point.
// Everything else has internal linkage, so that code built for one
// instruction set can never be merged by the linker into another file.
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
// coefficients of every lane are formed once (and gradTerm updated, lane
// after lane); then each wx element is held in a register while the lanes'
// updates are applied to it in failure-time order, several rows per vector.
//
// Fused multiply-add stays off (fp_exact.h) even though these instruction
// sets offer it: `objdump -d src/*.o | grep -c vfmadd` must print 0.

namespace {

constexpr int W = EFRON_VEC_BYTES / 8;  // doubles per vector
constexpr int L = EFRON_LANES;
constexpr int NVMax = L / W;            // lane vectors
constexpr int LS = efronBatchMax;       // lane stride in the workspace
constexpr int RB = efronRowBlock;
static_assert(L % W == 0 && L <= efronBatchMax, "lanes fill whole vectors");
static_assert(RB % W == 0, "row blocks are whole vectors");

typedef double Vec __attribute__((vector_size(EFRON_VEC_BYTES)));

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

inline Vec iota() {
  Vec v;
  for (int i = 0; i < W; ++i) v[i] = i;
  return v;
}

typedef decltype(Vec{} < Vec{}) Mask;

// Loops over columns, lane vectors and rows of one vector have fixed, small
// trip counts; unrolled, their accumulators stay in registers.
#if defined(__clang__)
#define EFRON_UNROLL _Pragma("unroll")
#else
#define EFRON_UNROLL _Pragma("GCC unroll 16")
#endif

// The batch as lanes; lanes past `count` are never at risk.
struct Batch {
  double a0[L], a1[L], b1[L], dd[L];  // as doubles, for vector compares
  int a0i[L], a1i[L], b1i[L], d[L];
  double sI[L], sLI[L], sI2[L], sLI2[L], sL2I2[L];
  double zLI[L], zLI2[L], zL2I2[L];  // 0 * sLI, 0 * sLI2, 0 * sL2I2
  bool plusZero[L];                  // zLI and zL2I2 are both +0
  int failLo[L], failHi[L];          // failing rows failLo .. failHi-1
  int count;
  int amin, end;  // rows amin .. end-1 are at risk for some lane
  // Segments [segStart[i], segStart[i+1]) for i < nseg.
  int nseg;
  int segStart[3 * L + 2];
  bool segReset[3 * L + 1];  // some lane starts at the segment's first row
  bool segFail[3 * L + 1];   // some lane at risk there has failing rows
};

// Shell sort: random failure-time order gives a few hundred boundaries,
// too many for insertion sort to be cheap.
void sortInts(int *v, int n) {
  static const int gaps[] = {132, 57, 23, 10, 4, 1};
  for (int gap : gaps)
    for (int i = gap; i < n; ++i) {
      const int t = v[i];
      int k = i;
      for (; k >= gap && v[k - gap] > t; k -= gap) v[k] = v[k - gap];
      v[k] = t;
    }
}

// The segment holding row r (amin <= r < end).
int segmentAt(const Batch &bt, int r) {
  int lo = 0, hi = bt.nseg - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (bt.segStart[mid] <= r) lo = mid; else hi = mid - 1;
  }
  return lo;
}

// Row boundaries of the batch, sorted, without repeats.
void makeSegments(Batch &bt) {
  int pts[3 * L + 2];
  int n = 0;
  pts[n++] = bt.amin;
  pts[n++] = bt.end;
  for (int j = 0; j < bt.count; ++j) {
    if (bt.a0i[j] >= bt.end) continue;
    pts[n++] = bt.a0i[j];
    if (bt.a1i[j] > bt.amin && bt.a1i[j] < bt.end) pts[n++] = bt.a1i[j];
    if (bt.b1i[j] > bt.amin && bt.b1i[j] < bt.end) pts[n++] = bt.b1i[j];
  }
  sortInts(pts, n);
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (m == 0 || pts[i] != bt.segStart[m - 1]) bt.segStart[m++] = pts[i];
  bt.nseg = m - 1;
  for (int i = 0; i < bt.nseg; ++i) {
    bt.segReset[i] = false;
    bt.segFail[i] = false;
  }
  // Every a0, a1 and b1 inside the rows is a segment start, so a lane starts
  // exactly at one segment and fails on whole segments.
  for (int j = 0; j < bt.count; ++j) {
    if (bt.a0i[j] >= bt.end) continue;
    const int a0 = bt.a0i[j];
    bt.segReset[segmentAt(bt, a0)] = true;
    const int lo = bt.a1i[j] > a0 ? bt.a1i[j] : a0;
    if (lo >= bt.b1i[j] || lo >= bt.end) continue;
    for (int i = segmentAt(bt, lo); i < bt.nseg && bt.segStart[i] < bt.b1i[j];
         ++i)
      bt.segFail[i] = true;
  }
}

// True when x[a .. b-1] holds no infinity and no NaN.
// Four sums, so that the test runs at the speed of the adds, not of their
// latency (x * 0 is +-0 for finite x and NaN otherwise, in any order).
bool columnFinite(const double *xc, int a, int b) {
  const Vec zero = Vec{};
  Vec acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  int k = a;
  for (; k + 4 * W <= b; k += 4 * W) {
    acc0 += load(xc + k) * zero;
    acc1 += load(xc + k + W) * zero;
    acc2 += load(xc + k + 2 * W) * zero;
    acc3 += load(xc + k + 3 * W) * zero;
  }
  for (; k + W <= b; k += W) acc0 += load(xc + k) * zero;
  const Vec acc = (acc0 + acc1) + (acc2 + acc3);
  double tail = 0.0;
  for (; k < b; ++k) tail += xc[k] * 0.0;
  for (int i = 0; i < W; ++i) tail += acc[i];
  return tail == 0.0;
}

// Rows s .. e-1 where no lane fails: only A_c changes, and only in the
// first NA lane vectors.
template <int NV, int NC, int NA, bool Ones>
inline __attribute__((always_inline)) void quietRowsOf(
    Vec (&A)[NC][NV], const double *const *xc, const double *w, int s,
    int e) {
  int k = s;
  for (; k + W <= e; k += W) {
    double xw[NC][W];
    const Vec wv = load(w + k);
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c)
      store(xw[c], Ones ? wv : load(xc[c] + k) * wv);
    EFRON_UNROLL
    for (int r = 0; r < W; ++r)
      EFRON_UNROLL
      for (int c = 0; c < NC; ++c) {
        const Vec t = splat(xw[c][r]);
        EFRON_UNROLL
        for (int v = 0; v < NA; ++v) A[c][v] += t;
      }
  }
  for (; k < e; ++k) {
    const double wk = w[k];
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c) {
      const Vec t = splat(Ones ? wk : xc[c][k] * wk);
      EFRON_UNROLL
      for (int v = 0; v < NA; ++v) A[c][v] += t;
    }
  }
}

template <int NV, int NC, bool Ones, int NA>
inline __attribute__((always_inline)) void quietRows(
    int nav, Vec (&A)[NC][NV], const double *const *xc, const double *w,
    int s, int e) {
  if (nav == NA)
    quietRowsOf<NV, NC, NA, Ones>(A, xc, w, s, e);
  else if (NA > 1)
    quietRows<NV, NC, Ones, (NA > 1 ? NA - 1 : 1)>(nav, A, xc, w, s, e);
}

// First pass for NC columns starting at c0 of x, or (Ones) for the column of
// ones whose sums are S and T.  Leaves each lane's sums in accA and accB.
template <int NV, int NC, bool Ones>
void sweepColumns(const Batch &bt, const double *x, std::ptrdiff_t ld,
                  const double *w, int c0, bool finite, double *accA,
                  double *accB) {
  const Vec zero = Vec{};
  const double *xc[NC];
  EFRON_UNROLL
  for (int c = 0; c < NC; ++c) xc[c] = Ones ? nullptr : x + (c0 + c) * ld;
  double *bSum = accB + static_cast<std::ptrdiff_t>(c0) * LS;
  Vec a0v[NV], a1v[NV], b1v[NV], ddv[NV];
  EFRON_UNROLL
  for (int v = 0; v < NV; ++v) {
    a0v[v] = load(bt.a0 + v * W);
    a1v[v] = load(bt.a1 + v * W);
    b1v[v] = load(bt.b1 + v * W);
    ddv[v] = load(bt.dd + v * W);
  }
  Vec A[NC][NV];
  EFRON_UNROLL
  for (int c = 0; c < NC; ++c)
    EFRON_UNROLL
    for (int v = 0; v < NV; ++v) {
      A[c][v] = zero;
      store(bSum + c * LS + v * W, zero);
    }

  for (int i = 0; i < bt.nseg; ++i) {
    const int s = bt.segStart[i];
    const int e = bt.segStart[i + 1];
    const Vec sv = splat(s);
    if (bt.segReset[i]) {
      EFRON_UNROLL
      for (int v = 0; v < NV; ++v) {
        const Mask starts = a0v[v] == sv;
        EFRON_UNROLL
        for (int c = 0; c < NC; ++c) {
          A[c][v] = starts ? zero : A[c][v];
          double *bp = bSum + c * LS + v * W;
          store(bp, starts ? zero : load(bp));
        }
      }
    }
    if (!bt.segFail[i] && finite) {
      // Lanes are in ascending order of a0 here, so the vectors with any
      // lane at risk come first; the others wait for their reset.
      int nav = 0;
      while (nav < NV && bt.a0i[nav * W] <= s) ++nav;
      quietRows<NV, NC, Ones, NV>(nav, A, xc, w, s, e);
    } else {
      Mask failing[NV];
      EFRON_UNROLL
      for (int v = 0; v < NV; ++v) failing[v] = (a1v[v] <= sv) & (sv < b1v[v]);
      for (int k = s; k < e; ++k) {
        const double wk = w[k];
        const Vec wkv = splat(wk);
        Vec p[NV];
        EFRON_UNROLL
        for (int v = 0; v < NV; ++v) p[v] = failing[v] ? wkv / ddv[v] : zero;
        EFRON_UNROLL
        for (int c = 0; c < NC; ++c) {
          const double xk = Ones ? 1.0 : xc[c][k];
          const Vec t = splat(Ones ? wk : xk * wk);
          const Vec xv = splat(xk);
          EFRON_UNROLL
          for (int v = 0; v < NV; ++v) {
            A[c][v] += t;
            double *bp = bSum + c * LS + v * W;
            store(bp, load(bp) + (Ones ? p[v] : xv * p[v]));
          }
        }
      }
    }
  }
  double *aSum = accA + static_cast<std::ptrdiff_t>(c0) * LS;
  EFRON_UNROLL
  for (int c = 0; c < NC; ++c)
    EFRON_UNROLL
    for (int v = 0; v < NV; ++v) store(aSum + c * LS + v * W, A[c][v]);
}

// Columns c0 .. c0+n-1 in blocks of NC, then halves of NC for the rest.
template <int NV, int NC>
void sweepRange(const Batch &bt, const double *x, std::ptrdiff_t ld,
                const double *w, int c0, int n, const unsigned char *finite,
                double *accA, double *accB) {
  for (; n >= NC; c0 += NC, n -= NC) {
    bool ok = true;
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c) ok = ok && finite[c0 + c];
    sweepColumns<NV, NC, false>(bt, x, ld, w, c0, ok, accA, accB);
  }
  if (NC > 1 && n > 0)
    sweepRange<NV, (NC > 1 ? NC / 2 : 1)>(bt, x, ld, w, c0, n, finite, accA,
                                          accB);
}

// Lane vectors in use decide the register blocking: about sixteen vector
// accumulators, fewer with narrow vectors.
template <int NV>
void firstPass(const Batch &bt, const EfronData &data, int nCols,
               const unsigned char *finite, double *accA, double *accB) {
  constexpr int budget = W >= 4 ? 16 : 8;
  constexpr int NC = budget / NV > 0 ? budget / NV : 1;
  sweepColumns<NV, 1, true>(bt, nullptr, 0, data.riskScore, nCols, true, accA,
                            accB);
  sweepRange<NV, NC>(bt, data.x, data.nRows, data.riskScore, 0, nCols, finite,
                     accA, accB);
}

template <int NV>
void firstPassUpTo(int nv, const Batch &bt, const EfronData &data, int nCols,
                   const unsigned char *finite, double *accA, double *accB) {
  if (nv == NV)
    firstPass<NV>(bt, data, nCols, finite, accA, accB);
  else if (NV > 1)
    firstPassUpTo<(NV > 1 ? NV - 1 : 1)>(nv, bt, data, nCols, finite, accA,
                                         accB);
}

// R consecutive vectors of rows from r0 + q W, for NC columns: the lanes'
// scalars are broadcast once for all R of them, which pays where a broadcast
// is a shuffle of its own and few columns share it.
#if EFRON_VEC_BYTES == 16
template <int NC, bool First, int R>
inline __attribute__((always_inline)) void rowVectors(
    const Batch &bt, const int *act, int nAct, const double *w, double *grad,
    const double *const *xc, double *const *wxc, const double *aSum,
    const double *bSum, std::ptrdiff_t ts, int r0, int q, bool keep,
    double *coef) {
  const Vec zero = Vec{};
  const int k = r0 + q * W;
  Vec idx[R];
  EFRON_UNROLL
  for (int u = 0; u < R; ++u) idx[u] = splat(k + u * W) + iota();
  Vec X[R][NC > 0 ? NC : 1], WX[R][NC > 0 ? NC : 1];
  Vec wv[R], g[R];
  EFRON_UNROLL
  for (int u = 0; u < R; ++u) {
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c) {
      X[u][c] = load(xc[c] + k + u * W);
      WX[u][c] = load(wxc[c] + k + u * W);
    }
    wv[u] = First ? load(w + k + u * W) : zero;
    g[u] = First ? load(grad + k + u * W) : zero;
  }
  for (int t = 0; t < nAct; ++t) {
    const int j = act[t];
    const int a0 = bt.a0i[j];
    if (a0 >= k + R * W) continue;
    double *cj = coef + j * 3 * RB + q * W;
    const double *aj = aSum + j * ts;
    const double *bj = bSum + j * ts;
    Vec c1[R], c2[R], c3[R];
    if (First) {
      const Vec sI = splat(bt.sI[j]), sI2 = splat(bt.sI2[j]);
      const Vec sLI2 = splat(bt.sLI2[j]);
      Vec gTerm[R];
      if (bt.failLo[j] < k + R * W && bt.failHi[j] > k) {
        const Vec a1 = splat(bt.a1[j]), b1 = splat(bt.b1[j]);
        const Vec dd = splat(bt.dd[j]), sLI = splat(bt.sLI[j]);
        const Vec sL2I2 = splat(bt.sL2I2[j]);
        EFRON_UNROLL
        for (int u = 0; u < R; ++u) {
          const Vec wSI = wv[u] * sI;
          const Vec p = (idx[u] >= a1) & (idx[u] < b1) ? wv[u] / dd : zero;
          const Vec pSLI = p * sLI;
          gTerm[u] = pSLI - wSI;
          c1[u] = p * sLI2 - wv[u] * sI2;
          c2[u] = wv[u] * sLI2 - p * sL2I2;
          c3[u] = wSI - pSLI;
        }
      } else {
        // p is 0 on every row: its products are the lane's 0 * sum.
        const Vec pSLI = splat(bt.zLI[j]);
        const Vec zLI2 = splat(bt.zLI2[j]);
        if (bt.plusZero[j]) {
          // y - (+0) is y for every y, signed zeros included.
          EFRON_UNROLL
          for (int u = 0; u < R; ++u) {
            const Vec wSI = wv[u] * sI;
            gTerm[u] = pSLI - wSI;
            c1[u] = zLI2 - wv[u] * sI2;
            c2[u] = wv[u] * sLI2;
            c3[u] = wSI;
          }
        } else {
          const Vec zL2I2 = splat(bt.zL2I2[j]);
          EFRON_UNROLL
          for (int u = 0; u < R; ++u) {
            const Vec wSI = wv[u] * sI;
            gTerm[u] = pSLI - wSI;
            c1[u] = zLI2 - wv[u] * sI2;
            c2[u] = wv[u] * sLI2 - zL2I2;
            c3[u] = wSI - pSLI;
          }
        }
      }
      if (a0 <= k) {
        EFRON_UNROLL
        for (int u = 0; u < R; ++u) g[u] = gTerm[u] + g[u];
      } else {
        const Vec a0v = splat(bt.a0[j]);
        EFRON_UNROLL
        for (int u = 0; u < R; ++u) {
          const Vec gNew = gTerm[u] + g[u];
          g[u] = idx[u] >= a0v ? gNew : g[u];
        }
      }
      if (keep) {
        EFRON_UNROLL
        for (int u = 0; u < R; ++u) {
          store(cj + u * W, c1[u]);
          store(cj + u * W + RB, c2[u]);
          store(cj + u * W + 2 * RB, c3[u]);
        }
      }
    } else {
      EFRON_UNROLL
      for (int u = 0; u < R; ++u) {
        c1[u] = load(cj + u * W);
        c2[u] = load(cj + u * W + RB);
        c3[u] = load(cj + u * W + 2 * RB);
      }
    }
    if (a0 <= k) {
      EFRON_UNROLL
      for (int c = 0; c < NC; ++c) {
        const Vec ac = splat(aj[c]), bc = splat(bj[c]);
        EFRON_UNROLL
        for (int u = 0; u < R; ++u) {
          const Vec t1 = c1[u] * ac;
          const Vec t2 = c2[u] * bc;
          const Vec t3 = c3[u] * X[u][c];
          WX[u][c] = ((t1 + t2) + t3) + WX[u][c];
        }
      }
    } else {
      const Vec a0v = splat(bt.a0[j]);
      Mask atRisk[R];
      EFRON_UNROLL
      for (int u = 0; u < R; ++u) atRisk[u] = idx[u] >= a0v;
      EFRON_UNROLL
      for (int c = 0; c < NC; ++c) {
        const Vec ac = splat(aj[c]), bc = splat(bj[c]);
        EFRON_UNROLL
        for (int u = 0; u < R; ++u) {
          const Vec t1 = c1[u] * ac;
          const Vec t2 = c2[u] * bc;
          const Vec t3 = c3[u] * X[u][c];
          WX[u][c] = atRisk[u] ? ((t1 + t2) + t3) + WX[u][c] : WX[u][c];
        }
      }
    }
  }
  EFRON_UNROLL
  for (int u = 0; u < R; ++u) {
    if (First) store(grad + k + u * W, g[u]);
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c) store(wxc[c] + k + u * W, WX[u][c]);
  }
}

// Row vectors taken together in the second pass (two-double vectors only:
// wider ones keep their one-vector loop in rowBlock).
constexpr int RV = 2;
static_assert((RB / W) % RV == 0, "row blocks are whole groups of vectors");
#endif

// Second pass over one block of rows r0 .. r1-1 for NC columns from c0.
// With First, the block's per-row factors of every lane are formed here,
//   c1 = p sumLInv2 - w sumInv2      (times A_c)
//   c2 = w sumLInv2 - p sumL2Inv2    (times B_c)
//   c3 = w sumInv - p sumLInv        (times x)
// gradTerm is updated, and the factors are kept in `coef` for the column
// blocks that follow (keep); otherwise they are read back from there.
// Every gradTerm and wx element is held in a register while the lanes'
// updates are applied to it in failure-time order.
template <int NC, bool First>
void rowBlock(const Batch &bt, const int *act, int nAct, const EfronData &data,
              int c0, int r0, int r1, bool keep, bool prefetch,
              const double *accA, const double *accB, double *coef) {
  const std::ptrdiff_t ld = data.nRows;
  const double *w = data.riskScore;
  double *grad = data.gradTerm;
  const double *xc[NC > 0 ? NC : 1];
  double *wxc[NC > 0 ? NC : 1];
  EFRON_UNROLL
  for (int c = 0; c < NC; ++c) {
    xc[c] = data.x + (c0 + c) * ld;
    wxc[c] = data.wx + (c0 + c) * ld;
  }
  if (prefetch && r1 + RB <= bt.end) {
    // The next block of each column: among so many short runs the hardware
    // prefetcher does not see it coming.
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c)
      for (int r = 0; r < RB; r += 8) {
        __builtin_prefetch(xc[c] + r1 + r, 0, 3);
        __builtin_prefetch(wxc[c] + r1 + r, 1, 3);
      }
  }
  // accA and accB hold each lane's sums as one row of nCols, so a lane's
  // sums for this block of columns sit at fixed offsets from one pointer.
  const std::ptrdiff_t ts = data.nCols;
  const double *aSum = accA + c0;
  const double *bSum = accB + c0;
#if EFRON_VEC_BYTES == 16
  const int nvec = (r1 - r0) / W;
  int q = 0;
  for (; q + RV <= nvec; q += RV)
    rowVectors<NC, First, RV>(bt, act, nAct, w, grad, xc, wxc, aSum, bSum, ts,
                              r0, q, keep, coef);
  for (; q < nvec; ++q)
    rowVectors<NC, First, 1>(bt, act, nAct, w, grad, xc, wxc, aSum, bSum, ts,
                             r0, q, keep, coef);
#else
  const Vec zero = Vec{};
  const Vec lane = iota();
  const int nvec = (r1 - r0) / W;
  for (int q = 0; q < nvec; ++q) {
    const int k = r0 + q * W;
    const Vec idx = splat(k) + lane;
    Vec X[NC > 0 ? NC : 1], WX[NC > 0 ? NC : 1];
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c) {
      X[c] = load(xc[c] + k);
      WX[c] = load(wxc[c] + k);
    }
    const Vec wv = First ? load(w + k) : zero;
    Vec g = First ? load(grad + k) : zero;
    for (int t = 0; t < nAct; ++t) {
      const int j = act[t];
      const int a0 = bt.a0i[j];
      if (a0 >= k + W) continue;
      double *cj = coef + j * 3 * RB + q * W;
      const double *aj = aSum + j * ts;
      const double *bj = bSum + j * ts;
      Vec c1, c2, c3;
      if (First) {
        Vec gTerm;
        const Vec wSI = wv * splat(bt.sI[j]);
        if (bt.failLo[j] < k + W && bt.failHi[j] > k) {
          const Vec p = (idx >= splat(bt.a1[j])) & (idx < splat(bt.b1[j]))
                            ? wv / splat(bt.dd[j])
                            : zero;
          const Vec pSLI = p * splat(bt.sLI[j]);
          gTerm = pSLI - wSI;
          c1 = p * splat(bt.sLI2[j]) - wv * splat(bt.sI2[j]);
          c2 = wv * splat(bt.sLI2[j]) - p * splat(bt.sL2I2[j]);
          c3 = wSI - pSLI;
        } else {
          // p is 0 on every row: its products are the lane's 0 * sum.
          const Vec pSLI = splat(bt.zLI[j]);
          gTerm = pSLI - wSI;
          c1 = splat(bt.zLI2[j]) - wv * splat(bt.sI2[j]);
          if (bt.plusZero[j]) {
            // y - (+0) is y for every y, signed zeros included.
            c2 = wv * splat(bt.sLI2[j]);
            c3 = wSI;
          } else {
            c2 = wv * splat(bt.sLI2[j]) - splat(bt.zL2I2[j]);
            c3 = wSI - pSLI;
          }
        }
        const Vec gNew = gTerm + g;
        g = a0 <= k ? gNew : (idx >= splat(bt.a0[j]) ? gNew : g);
        if (keep) {
          store(cj, c1);
          store(cj + RB, c2);
          store(cj + 2 * RB, c3);
        }
      } else {
        c1 = load(cj);
        c2 = load(cj + RB);
        c3 = load(cj + 2 * RB);
      }
      if (a0 <= k) {
        EFRON_UNROLL
        for (int c = 0; c < NC; ++c) {
          const Vec t1 = c1 * splat(aj[c]);
          const Vec t2 = c2 * splat(bj[c]);
          const Vec t3 = c3 * X[c];
          WX[c] = ((t1 + t2) + t3) + WX[c];
        }
      } else {
        const Mask atRisk = idx >= splat(bt.a0[j]);
        EFRON_UNROLL
        for (int c = 0; c < NC; ++c) {
          const Vec t1 = c1 * splat(aj[c]);
          const Vec t2 = c2 * splat(bj[c]);
          const Vec t3 = c3 * X[c];
          WX[c] = atRisk ? ((t1 + t2) + t3) + WX[c] : WX[c];
        }
      }
    }
    if (First) store(grad + k, g);
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c) store(wxc[c] + k, WX[c]);
  }
#endif
  // The last rows of the risk set that fill no whole vector.
  for (int k = r0 + nvec * W; k < r1; ++k) {
    const int r = k - r0;
    const double wk = w[k];
    double X[NC > 0 ? NC : 1], WX[NC > 0 ? NC : 1];
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c) {
      X[c] = xc[c][k];
      WX[c] = wxc[c][k];
    }
    double g = First ? grad[k] : 0.0;
    for (int t = 0; t < nAct; ++t) {
      const int j = act[t];
      if (bt.a0i[j] > k) continue;
      double *cj = coef + j * 3 * RB + r;
      const double *aj = aSum + j * ts;
      const double *bj = bSum + j * ts;
      double c1, c2, c3;
      if (First) {
        const double p = bt.a1i[j] <= k && k < bt.b1i[j] ? wk / bt.dd[j] : 0.0;
        const double pSLI = p * bt.sLI[j];
        const double wSI = wk * bt.sI[j];
        g = (pSLI - wSI) + g;
        c1 = p * bt.sLI2[j] - wk * bt.sI2[j];
        c2 = wk * bt.sLI2[j] - p * bt.sL2I2[j];
        c3 = wSI - pSLI;
        if (keep) {
          cj[0] = c1;
          cj[RB] = c2;
          cj[2 * RB] = c3;
        }
      } else {
        c1 = cj[0];
        c2 = cj[RB];
        c3 = cj[2 * RB];
      }
      EFRON_UNROLL
      for (int c = 0; c < NC; ++c) {
        const double t1 = c1 * aj[c];
        const double t2 = c2 * bj[c];
        const double t3 = c3 * X[c];
        WX[c] = ((t1 + t2) + t3) + WX[c];
      }
    }
    if (First) grad[k] = g;
    EFRON_UNROLL
    for (int c = 0; c < NC; ++c) wxc[c][k] = WX[c];
  }
}

constexpr int wxBlockCols = W >= 8 ? 8 : 4;

// The first block of columns (fewer than wxBlockCols when that is all).
template <int NC>
void firstColumns(int n, const Batch &bt, const int *act, int nAct,
                  const EfronData &data, int r0, int r1, bool keep,
                  bool prefetch, const double *accA, const double *accB,
                  double *coef) {
  if (n >= NC)
    rowBlock<NC, true>(bt, act, nAct, data, 0, r0, r1, keep, prefetch, accA,
                       accB, coef);
  else if (NC > 0)
    firstColumns<(NC > 0 ? NC - 1 : 0)>(n, bt, act, nAct, data, r0, r1, keep,
                                        prefetch, accA, accB, coef);
}

// Columns c0 .. c0+n-1 from the kept factors, in blocks of NC and halves.
template <int NC>
void laterColumns(int c0, int n, const Batch &bt, const int *act, int nAct,
                  const EfronData &data, int r0, int r1, bool prefetch,
                  const double *accA, const double *accB, double *coef) {
  for (; n >= NC; c0 += NC, n -= NC)
    rowBlock<NC, false>(bt, act, nAct, data, c0, r0, r1, false, prefetch,
                        accA, accB, coef);
  if (NC > 1 && n > 0)
    laterColumns<(NC > 1 ? NC / 2 : 1)>(c0, n, bt, act, nAct, data, r0, r1,
                                        prefetch, accA, accB, coef);
}

void secondPass(const Batch &bt, const EfronData &data, const double *accA,
                const double *accB, double *coef) {
  const int nCols = data.nCols > 0 ? data.nCols : 0;
  const int first = nCols < wxBlockCols ? nCols : wxBlockCols;
  const bool keep = nCols > first;
  const bool prefetch = nCols >= 16;
  for (int r0 = bt.amin; r0 < bt.end; r0 += RB) {
    const int r1 = bt.end - r0 < RB ? bt.end : r0 + RB;
    // The lanes at risk somewhere in the block, in failure-time order.
    int act[L];
    int nAct = 0;
    for (int j = 0; j < bt.count; ++j)
      if (bt.a0i[j] < r1) act[nAct++] = j;
    firstColumns<wxBlockCols>(first, bt, act, nAct, data, r0, r1, keep,
                              prefetch, accA, accB, coef);
    if (keep)
      laterColumns<wxBlockCols>(first, nCols - first, bt, act, nAct, data, r0,
                                r1, prefetch, accA, accB, coef);
  }
}

double *alignedStart(double *p) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<double *>((a + 63) & ~static_cast<std::uintptr_t>(63));
}

void oneBatch(const EfronData &data, const EfronWork &work, int end,
              const FailureTime *times, int count) {
  Batch bt;
  bt.count = count;
  bt.end = end;
  bt.amin = end;
  for (int j = 0; j < L; ++j) {
    const bool used = j < count;
    const FailureTime ft = used ? times[j] : FailureTime{1, end, 0, 0};
    bt.a0i[j] = ft.a0 < end ? ft.a0 : end;
    bt.a1i[j] = ft.a1;
    bt.b1i[j] = ft.b1;
    bt.d[j] = ft.d;
    bt.a0[j] = bt.a0i[j];
    bt.a1[j] = ft.a1;
    bt.b1[j] = ft.b1;
    bt.dd[j] = ft.d;
    const bool fails = ft.a1 < ft.b1;
    bt.failLo[j] = fails ? ft.a1 : INT_MAX;
    bt.failHi[j] = fails ? ft.b1 : INT_MIN;
    if (used && ft.a0 < bt.amin) bt.amin = ft.a0;
  }
  if (bt.amin >= end) return;  // no lane has anyone at risk
  makeSegments(bt);

  const int nCols = data.nCols > 0 ? data.nCols : 0;
  double *base = alignedStart(work.batch);
  double *accA = base;
  double *accB = accA + efronAccDoubles(nCols);
  double *coef = accB + efronAccDoubles(nCols);
  unsigned char *finite = reinterpret_cast<unsigned char *>(
      coef + efronCoefDoubles() + 2 * efronLaneDoubles(nCols));
  const std::ptrdiff_t ld = data.nRows;
  for (int c = 0; c < nCols; ++c)
    finite[c] = columnFinite(data.x + c * ld, bt.amin, end);

  // The first pass takes the lanes in ascending order of a0: each lane's
  // sums are the same in any slot, and this order lets it skip the lane
  // vectors that nobody in them is at risk for yet.
  int perm[L];
  for (int i = 0; i < L; ++i) {
    int k = i;
    for (; k > 0 && bt.a0i[perm[k - 1]] > bt.a0i[i]; --k) perm[k] = perm[k - 1];
    perm[k] = i;
  }
  Batch sorted = bt;
  for (int i = 0; i < L; ++i) {
    const int j = perm[i];
    sorted.a0[i] = bt.a0[j];
    sorted.a1[i] = bt.a1[j];
    sorted.b1[i] = bt.b1[j];
    sorted.dd[i] = bt.dd[j];
    sorted.a0i[i] = bt.a0i[j];
  }
  firstPassUpTo<NVMax>((count + W - 1) / W, sorted, data, nCols, finite, accA,
                       accB);
  // Back to failure-time order, each lane's sums as one row for the second
  // pass.
  double *laneA = coef + efronCoefDoubles();
  double *laneB = laneA + efronLaneDoubles(nCols);
  double riskTotal[L], failTotal[L];
  for (int i = 0; i < L; ++i) {
    const int j = perm[i];
    if (j >= count) continue;
    for (int c = 0; c < nCols; ++c) {
      laneA[static_cast<std::ptrdiff_t>(j) * nCols + c] =
          accA[static_cast<std::ptrdiff_t>(c) * LS + i];
      laneB[static_cast<std::ptrdiff_t>(j) * nCols + c] =
          accB[static_cast<std::ptrdiff_t>(c) * LS + i];
    }
    riskTotal[j] = accA[static_cast<std::ptrdiff_t>(nCols) * LS + i];
    failTotal[j] = accB[static_cast<std::ptrdiff_t>(nCols) * LS + i];
  }
  for (int j = 0; j < count; ++j) {
    const EfronSums s = efronSums(bt.d[j], riskTotal[j], failTotal[j]);
    bt.sI[j] = s.sumInv;
    bt.sLI[j] = s.sumLInv;
    bt.sI2[j] = s.sumInv2;
    bt.sLI2[j] = s.sumLInv2;
    bt.sL2I2[j] = s.sumL2Inv2;
    // Kept, not folded: 0 * NaN or 0 * Inf is NaN, and the sign of zero
    // follows the sum's.
    bt.zLI[j] = 0.0 * s.sumLInv;
    bt.zLI2[j] = 0.0 * s.sumLInv2;
    bt.zL2I2[j] = 0.0 * s.sumL2Inv2;
    std::uint64_t zb, zb2;
    std::memcpy(&zb, &bt.zLI[j], sizeof zb);
    std::memcpy(&zb2, &bt.zL2I2[j], sizeof zb2);
    bt.plusZero[j] = zb == 0 && zb2 == 0;
  }
  secondPass(bt, data, laneA, laneB, coef);
}

}  // namespace

void EFRON_BATCH_ENTRY(const EfronData &data, const EfronWork &work, int end,
                       const FailureTime *times, int count) {
  for (int j0 = 0; j0 < count; j0 += L)
    oneBatch(data, work, end, times + j0, count - j0 < L ? count - j0 : L);
}
