// efron_avx2.cpp - the batched accumulation for CPUs with AVX2.
//
// Only the functions of this file are built for AVX2 (by the target pragma,
// not by a compiler flag), and efron.cpp calls them only on a CPU that has
// it.  FMA is not enabled, and fp_exact.h keeps contraction off regardless.
#include "fp_exact.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "efron_kernels.h"

#ifdef PELISK_HAVE_AVX2
// Standard headers come first: their inline functions must not be built for
// AVX2 here and then shared with the rest of the library.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), \
                             apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#define EFRON_VEC_BYTES 32
#define EFRON_LANES 32
#define EFRON_BATCH_ENTRY efronBatchAvx2
#include "efron_batch.h"

#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
