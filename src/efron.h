// efron.h - the arithmetic of Efron's risk-set terms, free of R.
//
// Plain pointers and counts in, so the loops can be read, timed and fuzzed
// on their own.  Matrices are column-major with leading dimension nRows.
#ifndef PELISK_EFRON_H
#define PELISK_EFRON_H

// One failure time, as 0-based row offsets.  The rows at risk are
// a0 .. end-1 (end belongs to the stratum); the failing rows are those of
// the risk set with a1 <= k < b1; d is the number of tied failures.
struct FailureTime {
  int d;
  int a0;
  int a1;
  int b1;
};

struct EfronData {
  const double *x;          // nRows x nCols covariates
  const double *riskScore;  // nRows relative risks
  double *gradTerm;         // nRows, added into
  double *wx;               // nRows x nCols, added into
  int nRows;
  int nCols;
};

// The caller's working buffers: failShare has nRows entries, riskSumX and
// failSumX have nCols entries each.  `batch` is optional room for taking
// several failure times at once, efronBatchDoubles(nCols) doubles; when it
// is null every failure time is taken on its own, with the same results.
struct EfronWork {
  double *failShare;
  double *riskSumX;
  double *failSumX;
  double *batch;
  // The CPU's vector level (CpuVectorLevel), cpuUnasked until the first
  // batch of the call needs it.
  int vectorLevel;
};

// The most failure times handed over in one call.
const int efronBatchMax = 64;

// Size of EfronWork::batch in doubles: four per column and failure time of
// a batch of efronBatchMax, 256 more per column (the kernels' broadcast
// copies of a batch's column sums, efron_plan.h), plus a fixed amount
// (efron_plan.cpp lays it out); negative when nCols is.
long long efronBatchDoubles(int nCols);

// Adds the terms of `count` consecutive failure times of one stratum, in
// order.  The caller guarantees, for every failure time whose risk set is
// not empty (a0 < end), that 0 <= a0 and end <= nRows.
void efronFailureTimes(const EfronData &data, EfronWork &work, int end,
                       const FailureTime *times, int count);

#endif
