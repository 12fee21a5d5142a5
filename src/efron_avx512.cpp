// efron_avx512.cpp - the batched accumulation for CPUs with AVX-512.
//
// Only the functions of this file are built for AVX-512 F/DQ/VL (by the
// target pragma, not by a compiler flag), and efron.cpp calls them only on a
// CPU that has all three.  AVX-512 includes FMA; fp_exact.h keeps the
// compiler from contracting a multiply and an add into one.
#include "fp_exact.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "efron_kernels.h"

#ifdef PELISK_HAVE_AVX512
// Standard headers come first: their inline functions must not be built for
// AVX-512 here and then shared with the rest of the library.
#if defined(__clang__)
#pragma clang attribute push(                                         \
    __attribute__((target("avx512f,avx512dq,avx512vl"))), apply_to = function)
#else
#pragma GCC target("avx512f,avx512dq,avx512vl")
#endif

#define EFRON_VEC_BYTES 64
#define EFRON_LANES 64
#define EFRON_BATCH_ENTRY efronBatchAvx512
#include "efron_batch.h"

#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
