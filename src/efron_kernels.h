// efron_kernels.h - the batched accumulation, one entry per instruction set.
//
// Each entry adds the terms of up to efronBatchMax consecutive failure times
// of one stratum, with exactly the results of taking them one at a time, and
// needs EfronWork::batch.  Which one runs is decided in efron.cpp.
#ifndef PELISK_EFRON_KERNELS_H
#define PELISK_EFRON_KERNELS_H

#include "efron.h"

// Compile-time switches (never read at run time):
//   PELISK_PORTABLE_ONLY  build only the portable entry;
//   PELISK_NO_AVX512      build no AVX-512 entry, so AVX2 is the widest;
//   PELISK_UNBATCHED      never batch (the path taken without workspace).
#if !defined(PELISK_PORTABLE_ONLY) && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
#define PELISK_HAVE_AVX2 1
#if !defined(PELISK_NO_AVX512)
#define PELISK_HAVE_AVX512 1
#endif
#endif

// Layout of EfronWork::batch, in doubles after aligning its start to 64
// bytes: per column (plus one for the risk totals) the sums of every lane,
// first A_c then B_c, each column efronBatchMax apart; then the three
// per-row coefficients of every lane for one block of rows; then the same
// sums again lane by lane (nCols apart), A_c then B_c; then one byte per
// column.
const int efronRowBlock = 32;

inline long long efronAccDoubles(int nCols) {
  return (static_cast<long long>(nCols) + 1) * efronBatchMax;
}
inline long long efronCoefDoubles() {
  return 3LL * efronBatchMax * efronRowBlock;
}
inline long long efronLaneDoubles(int nCols) {
  return static_cast<long long>(nCols) * efronBatchMax;
}

void efronBatchPortable(const EfronData &data, const EfronWork &work, int end,
                        const FailureTime *times, int count);
#ifdef PELISK_HAVE_AVX2
void efronBatchAvx2(const EfronData &data, const EfronWork &work, int end,
                    const FailureTime *times, int count);
#endif
#ifdef PELISK_HAVE_AVX512
void efronBatchAvx512(const EfronData &data, const EfronWork &work, int end,
                      const FailureTime *times, int count);
#endif

#endif
