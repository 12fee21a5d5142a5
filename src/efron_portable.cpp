// efron_portable.cpp - the batched accumulation for any CPU.
//
// Plain C++ with the compiler's generic vectors of two doubles, which every
// target lowers to what it has (SSE2 on x86-64, NEON on ARM, else scalars).
#include "fp_exact.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "efron_kernels.h"

#define EFRON_VEC_BYTES 16
#define EFRON_LANES 32
#define EFRON_BATCH_ENTRY efronBatchPortable
#include "efron_batch.h"
