// cpu_features.cpp - which vector instructions this CPU and its operating
// system support.
//
// Asked with CPUID directly rather than through the compiler's
// __builtin_cpu_supports, whose answers come from a start-up routine of the
// compiler runtime that would run when R loads the library; this library
// does no work at load time.  CPUID is slow under virtualisation (several
// microseconds), so callers ask once per call of ComputeCox and only when
// the answer matters.
#include "cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>

namespace {

// The register state the operating system saves on a context switch.
unsigned long long enabledState() {
  unsigned int lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}

}  // namespace

CpuVectorLevel cpuVectorLevel() {
  unsigned int a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return cpuPortable;
  const bool osxsave = (c >> 27) & 1u;
  const bool avx = (c >> 28) & 1u;
  if (!osxsave || !avx) return cpuPortable;
  const unsigned long long xcr0 = enabledState();
  if ((xcr0 & 0x6) != 0x6) return cpuPortable;  // SSE and AVX state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return cpuPortable;
  const bool avx2 = (b >> 5) & 1u;
  const bool avx512f = (b >> 16) & 1u;
  const bool avx512dq = (b >> 17) & 1u;
  const bool avx512vl = (b >> 31) & 1u;
  // Opmask and both halves of the upper ZMM state.
  if (avx512f && avx512dq && avx512vl && (xcr0 & 0xE0) == 0xE0)
    return cpuAvx512;
  return avx2 ? cpuAvx2 : cpuPortable;
}

#else

CpuVectorLevel cpuVectorLevel() { return cpuPortable; }

#endif
