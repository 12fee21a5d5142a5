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

// The batch as lanes; lanes past `count` are never at risk.
struct Batch {
  double a0[L], a1[L], b1[L], dd[L];  // as doubles, for vector compares
  int a0i[L], a1i[L], b1i[L], d[L];
  double sI[L], sLI[L], sI2[L], sLI2[L], sL2I2[L];
  int count;
  int amin, end;  // rows amin .. end-1 are at risk for some lane
  // Segments [segStart[i], segStart[i+1]) for i < nseg.
  int nseg;
  int segStart[3 * L + 2];
  bool segReset[3 * L + 1];  // some lane starts at the segment's first row
  bool segFail[3 * L + 1];   // some lane at risk there has failing rows
};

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
  for (int i = 1; i < n; ++i) {
    const int v = pts[i];
    int k = i;
    for (; k > 0 && pts[k - 1] > v; --k) pts[k] = pts[k - 1];
    pts[k] = v;
  }
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (m == 0 || pts[i] != bt.segStart[m - 1]) bt.segStart[m++] = pts[i];
  bt.nseg = m - 1;
  for (int i = 0; i < bt.nseg; ++i) {
    const int s = bt.segStart[i];
    bool reset = false, fail = false;
    for (int j = 0; j < bt.count; ++j) {
      if (bt.a0i[j] >= bt.end) continue;
      reset = reset || bt.a0i[j] == s;
      fail = fail ||
             (bt.a0i[j] <= s && bt.a1i[j] <= s && s < bt.b1i[j]);
    }
    bt.segReset[i] = reset;
    bt.segFail[i] = fail;
  }
}

// True when x[a .. b-1] holds no infinity and no NaN.
bool columnFinite(const double *xc, int a, int b) {
  const Vec zero = Vec{};
  Vec acc = zero;
  int k = a;
  for (; k + W <= b; k += W) acc += load(xc + k) * zero;
  double tail = 0.0;
  for (; k < b; ++k) tail += xc[k] * 0.0;
  for (int i = 0; i < W; ++i) tail += acc[i];
  return tail == 0.0;
}

// First pass for NC columns starting at c0 of x, or (Ones) for the column of
// ones whose sums are S and T.  Leaves each lane's sums in accA and accB.
template <int NV, int NC, bool Ones>
void sweepColumns(const Batch &bt, const double *x, std::ptrdiff_t ld,
                  const double *w, int c0, bool finite, double *accA,
                  double *accB) {
  const Vec zero = Vec{};
  const double *xc[NC];
  for (int c = 0; c < NC; ++c) xc[c] = Ones ? nullptr : x + (c0 + c) * ld;
  double *bSum = accB + static_cast<std::ptrdiff_t>(c0) * LS;
  Vec a0v[NV], a1v[NV], b1v[NV], ddv[NV];
  for (int v = 0; v < NV; ++v) {
    a0v[v] = load(bt.a0 + v * W);
    a1v[v] = load(bt.a1 + v * W);
    b1v[v] = load(bt.b1 + v * W);
    ddv[v] = load(bt.dd + v * W);
  }
  Vec A[NC][NV];
  for (int c = 0; c < NC; ++c)
    for (int v = 0; v < NV; ++v) {
      A[c][v] = zero;
      store(bSum + c * LS + v * W, zero);
    }

  for (int i = 0; i < bt.nseg; ++i) {
    const int s = bt.segStart[i];
    const int e = bt.segStart[i + 1];
    const Vec sv = splat(s);
    if (bt.segReset[i]) {
      for (int v = 0; v < NV; ++v) {
        const Mask starts = a0v[v] == sv;
        for (int c = 0; c < NC; ++c) {
          A[c][v] = starts ? zero : A[c][v];
          double *bp = bSum + c * LS + v * W;
          store(bp, starts ? zero : load(bp));
        }
      }
    }
    if (!bt.segFail[i] && finite) {
      int k = s;
      for (; k + W <= e; k += W) {
        double xw[NC][W];
        const Vec wv = load(w + k);
        for (int c = 0; c < NC; ++c)
          store(xw[c], Ones ? wv : load(xc[c] + k) * wv);
        for (int r = 0; r < W; ++r)
          for (int c = 0; c < NC; ++c) {
            const Vec t = splat(xw[c][r]);
            for (int v = 0; v < NV; ++v) A[c][v] += t;
          }
      }
      for (; k < e; ++k) {
        const double wk = w[k];
        for (int c = 0; c < NC; ++c) {
          const Vec t = splat(Ones ? wk : xc[c][k] * wk);
          for (int v = 0; v < NV; ++v) A[c][v] += t;
        }
      }
    } else {
      Mask failing[NV];
      for (int v = 0; v < NV; ++v) failing[v] = (a1v[v] <= sv) & (sv < b1v[v]);
      for (int k = s; k < e; ++k) {
        const double wk = w[k];
        const Vec wkv = splat(wk);
        Vec p[NV];
        for (int v = 0; v < NV; ++v) p[v] = failing[v] ? wkv / ddv[v] : zero;
        for (int c = 0; c < NC; ++c) {
          const double xk = Ones ? 1.0 : xc[c][k];
          const Vec t = splat(Ones ? wk : xk * wk);
          const Vec xv = splat(xk);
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
  for (int c = 0; c < NC; ++c)
    for (int v = 0; v < NV; ++v) store(aSum + c * LS + v * W, A[c][v]);
}

// Columns c0 .. c0+n-1 in blocks of NC, then halves of NC for the rest.
template <int NV, int NC>
void sweepRange(const Batch &bt, const double *x, std::ptrdiff_t ld,
                const double *w, int c0, int n, const unsigned char *finite,
                double *accA, double *accB) {
  for (; n >= NC; c0 += NC, n -= NC) {
    bool ok = true;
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

// Per row of one block and lane: gradTerm's update and the three factors of
// wx's update,
//   coef[(j*3 + 0)*RB + r] = p sumLInv2 - w sumInv2      (times A_c)
//   coef[(j*3 + 1)*RB + r] = w sumLInv2 - p sumL2Inv2    (times B_c)
//   coef[(j*3 + 2)*RB + r] = w sumInv - p sumLInv        (times x)
void rowCoefficients(const Batch &bt, const double *w, double *grad, int r0,
                     int r1, bool wantCoef, double *coef) {
  const Vec zero = Vec{};
  const Vec lane = iota();
  const int nvec = (r1 - r0) / W;
  for (int j = 0; j < bt.count; ++j) {
    const int a0 = bt.a0i[j], a1 = bt.a1i[j], b1 = bt.b1i[j];
    if (a0 >= r1) continue;
    const bool fails = a1 < b1 && a1 < r1 && b1 > r0;
    const Vec sIv = splat(bt.sI[j]), sLIv = splat(bt.sLI[j]);
    const Vec sI2v = splat(bt.sI2[j]), sLI2v = splat(bt.sLI2[j]);
    const Vec sL2I2v = splat(bt.sL2I2[j]);
    const Vec a0v = splat(bt.a0[j]), a1v = splat(bt.a1[j]);
    const Vec b1v = splat(bt.b1[j]), ddv = splat(bt.dd[j]);
    double *cj = coef + j * 3 * RB;
    for (int q = 0; q < nvec; ++q) {
      const int k = r0 + q * W;
      if (a0 >= k + W) continue;
      const Vec idx = splat(k) + lane;
      const Vec wv = load(w + k);
      Vec p = zero;
      if (fails && a1 < k + W && b1 > k)
        p = (idx >= a1v) & (idx < b1v) ? wv / ddv : zero;
      const Vec pSLI = p * sLIv;
      const Vec wSI = wv * sIv;
      const Vec g = load(grad + k);
      Vec gNew = (pSLI - wSI) + g;
      if (a0 > k) gNew = idx >= a0v ? gNew : g;
      store(grad + k, gNew);
      if (wantCoef) {
        store(cj + q * W, p * sLI2v - wv * sI2v);
        store(cj + RB + q * W, wv * sLI2v - p * sL2I2v);
        store(cj + 2 * RB + q * W, wSI - pSLI);
      }
    }
    const double sI = bt.sI[j], sLI = bt.sLI[j], sI2 = bt.sI2[j];
    const double sLI2 = bt.sLI2[j], sL2I2 = bt.sL2I2[j];
    for (int k = r0 + nvec * W; k < r1; ++k) {
      if (k < a0) continue;
      const double wk = w[k];
      const double p = a1 <= k && k < b1 ? wk / bt.dd[j] : 0.0;
      grad[k] = (p * sLI - wk * sI) + grad[k];
      if (wantCoef) {
        const int r = k - r0;
        cj[r] = p * sLI2 - wk * sI2;
        cj[RB + r] = wk * sLI2 - p * sL2I2;
        cj[2 * RB + r] = wk * sI - p * sLI;
      }
    }
  }
}

// The wx updates of one block of rows for NC columns starting at c0.
template <int NC>
void wxColumns(const Batch &bt, const EfronData &data, int c0, int r0, int r1,
               bool prefetch, const double *accA, const double *accB,
               const double *coef) {
  const std::ptrdiff_t ld = data.nRows;
  const double *xc[NC];
  double *wxc[NC];
  for (int c = 0; c < NC; ++c) {
    xc[c] = data.x + (c0 + c) * ld;
    wxc[c] = data.wx + (c0 + c) * ld;
  }
  if (prefetch) {
    // The next block of each column, which the hardware prefetcher does not
    // foresee among so many short runs.
    const int next = r1 + RB <= bt.end ? r1 : -1;
    if (next >= 0)
      for (int c = 0; c < NC; ++c)
        for (int r = 0; r < RB; r += 8) {
          __builtin_prefetch(xc[c] + next + r, 0, 3);
          __builtin_prefetch(wxc[c] + next + r, 1, 3);
        }
  }
  const double *aSum = accA + static_cast<std::ptrdiff_t>(c0) * LS;
  const double *bSum = accB + static_cast<std::ptrdiff_t>(c0) * LS;
  const Vec lane = iota();
  const int nvec = (r1 - r0) / W;
  for (int q = 0; q < nvec; ++q) {
    const int k = r0 + q * W;
    Vec X[NC], WX[NC];
    for (int c = 0; c < NC; ++c) {
      X[c] = load(xc[c] + k);
      WX[c] = load(wxc[c] + k);
    }
    for (int j = 0; j < bt.count; ++j) {
      const int a0 = bt.a0i[j];
      if (a0 >= k + W) continue;
      const double *cj = coef + j * 3 * RB + q * W;
      const Vec c1 = load(cj), c2 = load(cj + RB), c3 = load(cj + 2 * RB);
      if (a0 <= k) {
        for (int c = 0; c < NC; ++c) {
          const Vec t1 = c1 * splat(aSum[c * LS + j]);
          const Vec t2 = c2 * splat(bSum[c * LS + j]);
          const Vec t3 = c3 * X[c];
          WX[c] = ((t1 + t2) + t3) + WX[c];
        }
      } else {
        const Mask atRisk = splat(k) + lane >= splat(bt.a0[j]);
        for (int c = 0; c < NC; ++c) {
          const Vec t1 = c1 * splat(aSum[c * LS + j]);
          const Vec t2 = c2 * splat(bSum[c * LS + j]);
          const Vec t3 = c3 * X[c];
          WX[c] = atRisk ? ((t1 + t2) + t3) + WX[c] : WX[c];
        }
      }
    }
    for (int c = 0; c < NC; ++c) store(wxc[c] + k, WX[c]);
  }
  for (int k = r0 + nvec * W; k < r1; ++k) {
    const int r = k - r0;
    for (int c = 0; c < NC; ++c) {
      const double xkc = xc[c][k];
      double acc = wxc[c][k];
      for (int j = 0; j < bt.count; ++j) {
        if (bt.a0i[j] > k) continue;
        const double *cj = coef + j * 3 * RB + r;
        const double t1 = cj[0] * aSum[c * LS + j];
        const double t2 = cj[RB] * bSum[c * LS + j];
        const double t3 = cj[2 * RB] * xkc;
        acc = ((t1 + t2) + t3) + acc;
      }
      wxc[c][k] = acc;
    }
  }
}

constexpr int wxBlockCols = W >= 8 ? 8 : 4;

template <int NC>
void wxRange(const Batch &bt, const EfronData &data, int c0, int n, int r0,
             int r1, bool prefetch, const double *accA, const double *accB,
             const double *coef) {
  for (; n >= NC; c0 += NC, n -= NC)
    wxColumns<NC>(bt, data, c0, r0, r1, prefetch, accA, accB, coef);
  if (NC > 1 && n > 0)
    wxRange<(NC > 1 ? NC / 2 : 1)>(bt, data, c0, n, r0, r1, prefetch, accA,
                                   accB, coef);
}

void secondPass(const Batch &bt, const EfronData &data, const double *accA,
                const double *accB, double *coef) {
  const int nCols = data.nCols > 0 ? data.nCols : 0;
  const bool prefetch = nCols >= 16;
  for (int r0 = bt.amin; r0 < bt.end; r0 += RB) {
    const int r1 = bt.end - r0 < RB ? bt.end : r0 + RB;
    rowCoefficients(bt, data.riskScore, data.gradTerm, r0, r1, nCols > 0,
                    coef);
    wxRange<wxBlockCols>(bt, data, 0, nCols, r0, r1, prefetch, accA, accB,
                         coef);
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
    if (used && ft.a0 < bt.amin) bt.amin = ft.a0;
  }
  if (bt.amin >= end) return;  // no lane has anyone at risk
  makeSegments(bt);

  const int nCols = data.nCols > 0 ? data.nCols : 0;
  double *base = alignedStart(work.batch);
  double *accA = base;
  double *accB = accA + efronAccDoubles(nCols);
  double *coef = accB + efronAccDoubles(nCols);
  unsigned char *finite =
      reinterpret_cast<unsigned char *>(coef + efronCoefDoubles());
  const std::ptrdiff_t ld = data.nRows;
  for (int c = 0; c < nCols; ++c)
    finite[c] = columnFinite(data.x + c * ld, bt.amin, end);

  firstPassUpTo<NVMax>((count + W - 1) / W, bt, data, nCols, finite, accA,
                       accB);
  const double *riskTotal = accA + static_cast<std::ptrdiff_t>(nCols) * LS;
  const double *failTotal = accB + static_cast<std::ptrdiff_t>(nCols) * LS;
  for (int j = 0; j < count; ++j) {
    const EfronSums s = efronSums(bt.d[j], riskTotal[j], failTotal[j]);
    bt.sI[j] = s.sumInv;
    bt.sLI[j] = s.sumLInv;
    bt.sI2[j] = s.sumInv2;
    bt.sLI2[j] = s.sumLInv2;
    bt.sL2I2[j] = s.sumL2Inv2;
  }
  secondPass(bt, data, accA, accB, coef);
}

}  // namespace

void EFRON_BATCH_ENTRY(const EfronData &data, const EfronWork &work, int end,
                       const FailureTime *times, int count) {
  for (int j0 = 0; j0 < count; j0 += L)
    oneBatch(data, work, end, times + j0, count - j0 < L ? count - j0 : L);
}
