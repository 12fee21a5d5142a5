// cpu_features.h - the widest vector instructions usable on this machine.
#ifndef PELISK_CPU_FEATURES_H
#define PELISK_CPU_FEATURES_H

enum CpuVectorLevel {
  cpuUnasked = -1,  // not asked yet in this call
  cpuPortable = 0,
  cpuAvx2 = 1,
  cpuAvx512 = 2  // AVX-512 F, DQ and VL
};

// Asks the CPU (and whether the operating system saves the wider
// registers) every time it is called; it keeps no answer.
CpuVectorLevel cpuVectorLevel();

#endif
