// efron_plan.cpp - the plan of a batch of failure times and its workspace,
// for every batched kernel (efron_batch.h).  Plain scalar code, built once
// for the baseline instruction set.
#include "fp_exact.h"
#include "efron_plan.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Offsets of the workspace's parts, in doubles from its aligned start, in
// the order of BatchWorkspace; `end` is one past the last part.
struct WorkspaceOffsets {
  long long firstA, firstB, coef, laneA, laneB, laneCopy, finite, end;
};

WorkspaceOffsets workspaceOffsets(int nCols) {
  const long long cols = nCols;
  WorkspaceOffsets o;
  o.firstA = 0;
  o.firstB = o.firstA + (cols + 1) * efronBatchMax;
  o.coef = o.firstB + (cols + 1) * efronBatchMax;
  o.laneA = o.coef + 3LL * efronBatchMax * efronRowBlock;
  o.laneB = o.laneA + cols * efronBatchMax;
  o.laneCopy = o.laneB + cols * efronBatchMax;
  o.finite = o.laneCopy + 2 * cols * efronLaneCopyMax;
  o.end = o.finite + cols / 8 + 1;  // nCols bytes
  return o;
}

// Room to move the start up to a multiple of 64 bytes.
const long long alignmentDoubles = 8;

void setLane(LaneBounds &lanes, int slot, int a0, int a1, int b1, int d) {
  lanes.a0[slot] = a0;
  lanes.a1[slot] = a1;
  lanes.b1[slot] = b1;
  lanes.d[slot] = d;
  lanes.a0Real[slot] = a0;
  lanes.a1Real[slot] = a1;
  lanes.b1Real[slot] = b1;
  lanes.dReal[slot] = d;
}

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

// The segment holding row r (start[0] <= r < start[count]).
int segmentAt(const RowSegments &seg, int r) {
  int lo = 0, hi = seg.count - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (seg.start[mid] <= r) lo = mid; else hi = mid - 1;
  }
  return lo;
}

void makeSegments(RowSegments &seg, const BatchPlan &plan) {
  const LaneBounds &lanes = plan.lanes;
  const int amin = plan.amin, end = plan.end;
  int pts[3 * efronBatchMax + 2];
  int n = 0;
  pts[n++] = amin;
  pts[n++] = end;
  for (int j = 0; j < plan.count; ++j) {
    if (lanes.a0[j] >= end) continue;
    pts[n++] = lanes.a0[j];
    if (lanes.a1[j] > amin && lanes.a1[j] < end) pts[n++] = lanes.a1[j];
    if (lanes.b1[j] > amin && lanes.b1[j] < end) pts[n++] = lanes.b1[j];
  }
  sortInts(pts, n);
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (m == 0 || pts[i] != seg.start[m - 1]) seg.start[m++] = pts[i];
  seg.count = m - 1;
  for (int i = 0; i < seg.count; ++i) {
    seg.reset[i] = false;
    seg.fails[i] = false;
  }
  for (int j = 0; j < plan.count; ++j) {
    const int a0 = lanes.a0[j];
    if (a0 >= end) continue;
    seg.reset[segmentAt(seg, a0)] = true;
    const int lo = lanes.a1[j] > a0 ? lanes.a1[j] : a0;
    if (lo >= lanes.b1[j] || lo >= end) continue;
    for (int i = segmentAt(seg, lo); i < seg.count && seg.start[i] < lanes.b1[j];
         ++i)
      seg.fails[i] = true;
  }
}

}  // namespace

long long efronBatchDoubles(int nCols) {
  if (nCols < 0) return -1;
  return workspaceOffsets(nCols).end + alignmentDoubles;
}

BatchWorkspace batchWorkspace(double *batch, int nCols) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(batch);
  double *base = reinterpret_cast<double *>(
      (a + 63) & ~static_cast<std::uintptr_t>(63));
  const WorkspaceOffsets o = workspaceOffsets(nCols);
  BatchWorkspace ws;
  ws.firstA = base + o.firstA;
  ws.firstB = base + o.firstB;
  ws.coef = base + o.coef;
  ws.laneA = base + o.laneA;
  ws.laneB = base + o.laneB;
  ws.laneCopy = base + o.laneCopy;
  ws.finite = reinterpret_cast<unsigned char *>(base + o.finite);
  return ws;
}

bool planBatch(BatchPlan &plan, const FailureTime *times, int count, int end) {
  plan.count = count;
  plan.end = end;
  plan.amin = end;
  for (int j = 0; j < efronBatchMax; ++j) {
    const bool used = j < count;
    const FailureTime ft = used ? times[j] : FailureTime{1, end, 0, 0};
    setLane(plan.lanes, j, ft.a0 < end ? ft.a0 : end, ft.a1, ft.b1, ft.d);
    const bool fails = ft.a1 < ft.b1;
    plan.failLo[j] = fails ? ft.a1 : INT_MAX;
    plan.failHi[j] = fails ? ft.b1 : INT_MIN;
    if (used && ft.a0 < plan.amin) plan.amin = ft.a0;
  }
  if (plan.amin >= end) return false;

  // Lanes sorted by a0, stably: each lane's sums are the same in any slot,
  // and the unused lanes (a0 = end) stay behind the batch's own.
  FirstPassPlan &fp = plan.firstPass;
  int *order = fp.timeOf;
  for (int i = 0; i < efronBatchMax; ++i) {
    int k = i;
    for (; k > 0 && plan.lanes.a0[order[k - 1]] > plan.lanes.a0[i]; --k)
      order[k] = order[k - 1];
    order[k] = i;
  }
  for (int i = 0; i < efronBatchMax; ++i) {
    const int j = order[i];
    setLane(fp.lanes, i, plan.lanes.a0[j], plan.lanes.a1[j], plan.lanes.b1[j],
            plan.lanes.d[j]);
  }
  makeSegments(fp.segments, plan);
  return true;
}

void finishFirstPass(BatchPlan &plan, const BatchWorkspace &ws, int nCols) {
  const std::ptrdiff_t cols = nCols;
  for (int i = 0; i < efronBatchMax; ++i) {
    const int j = plan.firstPass.timeOf[i];
    if (j >= plan.count) continue;
    for (std::ptrdiff_t c = 0; c < cols; ++c) {
      ws.laneA[j * cols + c] = ws.firstA[c * efronBatchMax + i];
      ws.laneB[j * cols + c] = ws.firstB[c * efronBatchMax + i];
    }
    const double riskTotal = ws.firstA[cols * efronBatchMax + i];
    const double failShareTotal = ws.firstB[cols * efronBatchMax + i];
    const EfronSums s = efronSums(plan.lanes.d[j], riskTotal, failShareTotal);
    plan.sums.sumInv[j] = s.sumInv;
    plan.sums.sumLInv[j] = s.sumLInv;
    plan.sums.sumInv2[j] = s.sumInv2;
    plan.sums.sumLInv2[j] = s.sumLInv2;
    plan.sums.sumL2Inv2[j] = s.sumL2Inv2;
    QuietProducts &q = plan.quiet;
    q.sumLInv[j] = 0.0 * s.sumLInv;
    q.sumLInv2[j] = 0.0 * s.sumLInv2;
    q.sumL2Inv2[j] = 0.0 * s.sumL2Inv2;
    std::uint64_t bitsLInv, bitsL2Inv2;
    std::memcpy(&bitsLInv, &q.sumLInv[j], sizeof bitsLInv);
    std::memcpy(&bitsL2Inv2, &q.sumL2Inv2[j], sizeof bitsL2Inv2);
    q.plusZero[j] = bitsLInv == 0 && bitsL2Inv2 == 0;
  }
}
