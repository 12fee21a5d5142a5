// efron_kernels.h - the batched accumulation, one entry per instruction set.
//
// Each entry adds the terms of `count` consecutive failure times of one
// stratum, with exactly the results of taking them one at a time, and
// needs EfronWork::batch.  Which one runs is decided in efron.cpp.
#ifndef PELISK_EFRON_KERNELS_H
#define PELISK_EFRON_KERNELS_H

#include "efron.h"
#include "efron_plan.h"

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
