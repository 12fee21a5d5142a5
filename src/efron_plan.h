// efron_plan.h - the plan of one batch of failure times, and the layout of
// its workspace: everything about a batch that depends on no instruction
// set, built once (efron_plan.cpp) and read by each batched kernel
// (efron_batch.h).
//
// Types and declarations only (the function of efron_sums.h has internal
// linkage): the kernels include this before they switch instruction set.
#ifndef PELISK_EFRON_PLAN_H
#define PELISK_EFRON_PLAN_H

#include "efron.h"
#include "efron_sums.h"

// Rows taken together in the second pass; the per-row factors of every
// lane are kept for one such block.
const int efronRowBlock = 32;

// Room per column for a batch's A_c and B_c each held as a kernel's vector
// broadcast: 32 lanes of four doubles (the AVX2 kernel; the portable one
// needs half, and AVX-512 broadcasts within the instruction and keeps one
// double per lane).
const int efronLaneCopyMax = 128;

// A batch holds up to efronBatchMax failure times, one per lane.  Lanes
// past the batch's count are never at risk (a0 = end).

// The bounds of each lane's failure time (FailureTime): as row numbers, and
// as doubles for comparing with row numbers held in vectors.  a0 is end
// when the lane's risk set is empty.
struct LaneBounds {
  int a0[efronBatchMax];
  int a1[efronBatchMax];
  int b1[efronBatchMax];
  int d[efronBatchMax];
  double a0Real[efronBatchMax];
  double a1Real[efronBatchMax];
  double b1Real[efronBatchMax];
  double dReal[efronBatchMax];
};

// The batch's rows amin .. end-1 cut at every a0, a1 and b1 that falls
// inside them: a lane's risk set begins at the start of a segment and its
// failing rows are whole segments.  Segment i is rows start[i] ..
// start[i+1]-1, for i < count.
struct RowSegments {
  int count;
  int start[3 * efronBatchMax + 2];
  bool reset[3 * efronBatchMax + 1];  // some lane's risk set begins here
  bool fails[3 * efronBatchMax + 1];  // some lane has failing rows here
};

// What the first pass reads: the lanes in ascending order of a0, so that
// the lane vectors nobody is at risk for yet come last and can be skipped.
// Slot i holds the failure time timeOf[i] of the batch.
struct FirstPassPlan {
  LaneBounds lanes;
  int timeOf[efronBatchMax];
  RowSegments segments;
};

// The EfronSums of every lane, one array per sum (the kernels' inner loops
// index them by lane).
struct LaneSums {
  double sumInv[efronBatchMax];
  double sumLInv[efronBatchMax];
  double sumInv2[efronBatchMax];
  double sumLInv2[efronBatchMax];
  double sumL2Inv2[efronBatchMax];
};

// The products of a failure share of 0 with three Efron sums, for the rows
// of each lane that do not fail.  Kept, not folded: 0 * NaN and 0 * Inf are
// NaN, and the sign of the zero follows the sum's.
struct QuietProducts {
  double sumLInv[efronBatchMax];    // 0 * sumLInv
  double sumLInv2[efronBatchMax];   // 0 * sumLInv2
  double sumL2Inv2[efronBatchMax];  // 0 * sumL2Inv2
  bool plusZero[efronBatchMax];     // sumLInv and sumL2Inv2 here are both +0
};

// One batch, lanes in failure-time order (the order of the second pass).
struct BatchPlan {
  int count;      // failure times in the batch
  int amin, end;  // rows amin .. end-1 are at risk for some lane
  LaneBounds lanes;
  int failLo[efronBatchMax], failHi[efronBatchMax];  // failing rows lo .. hi-1
  // Set by finishFirstPass:
  LaneSums sums;
  QuietProducts quiet;
  FirstPassPlan firstPass;
};

// EfronWork::batch, aligned to 64 bytes and cut into its parts.
struct BatchWorkspace {
  // The first pass's sums, in first-pass slot order: A_c of column c for
  // every slot at firstA + c * efronBatchMax, and after the nCols columns the
  // sums of a column of ones, S; likewise B_c and T in firstB.
  double *firstA;
  double *firstB;
  // The factors c1, c2, c3 of the lanes at risk in one block of rows: the
  // t-th such lane's c1 at coef + t * 3 * efronRowBlock, then c2 and c3
  // each a block later.
  double *coef;
  // The same A_c and B_c in failure-time order, each lane's as one row:
  // lane j's at laneA + j * nCols.
  double *laneA;
  double *laneB;
  // The same again for the second pass's inner loop, each value repeated
  // as the kernel reads it (once, or once per double of its vectors): a
  // lane's A_c and B_c of one column side by side, the lanes of a column
  // together (efron_batch.h lays them out).  Filled by the kernel; room for
  // efronLaneCopyMax doubles per column for each of A_c and B_c.
  double *laneCopy;
  // One flag per column: no infinity or NaN in the batch's rows.
  unsigned char *finite;
};

// Cuts the workspace of a call with nCols >= 0 columns.
BatchWorkspace batchWorkspace(double *batch, int nCols);

// Plans times[0 .. count-1] (count <= efronBatchMax) of a stratum whose rows
// end before row `end`.  False when no lane has anyone at risk.
bool planBatch(BatchPlan &plan, const FailureTime *times, int count, int end);

// After the first pass: moves each lane's sums from first-pass slots into
// failure-time order (laneA, laneB) and forms its Efron sums from S and T.
void finishFirstPass(BatchPlan &plan, const BatchWorkspace &ws, int nCols);

#endif
