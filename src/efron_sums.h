// efron_sums.h - the five Efron sums of one failure time.
//
// Shared by the plain loops (efron.cpp) and the batch plan (efron_plan.cpp)
// so that both form the sums with the very same operations.  The function
// has internal linkage: each file that includes it compiles its own copy.
#ifndef PELISK_EFRON_SUMS_H
#define PELISK_EFRON_SUMS_H

#include <cstdint>

// With D_l = riskTotal - l * failShareTotal, l = 0 .. d-1:
struct EfronSums {
  double sumInv;     // sum 1/D_l
  double sumLInv;    // sum l/D_l
  double sumInv2;    // sum 1/D_l^2
  double sumLInv2;   // sum l/D_l^2
  double sumL2Inv2;  // sum l^2/D_l^2
};

namespace {

// All five sums are zero when d <= 0.
inline EfronSums efronSums(int d, double riskTotal, double failShareTotal) {
  EfronSums s = {0.0, 0.0, 0.0, 0.0, 0.0};
  for (int l = 0; l < d; ++l) {
    const double dl = static_cast<double>(l);
    const double D = riskTotal - dl * failShareTotal;
    const double r = 1.0 / D;
    const double r2 = r / D;
    // l*l in 64 bits: exact for every int l.
    const double l2 = static_cast<double>(static_cast<std::int64_t>(l) * l);
    s.sumInv += r;
    s.sumLInv += dl * r;
    s.sumInv2 += r2;
    s.sumLInv2 += dl * r2;
    s.sumL2Inv2 += l2 * r2;
  }
  return s;
}

}  // namespace

#endif
