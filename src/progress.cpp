// progress.cpp - the console progress bar drawn while ComputeCox runs.
//
// The bar is one console line of a percentage and 20 cells, redrawn in place
// (it ends with a carriage return) only when the whole percentage rises.
#include "pelisk.h"

#include <climits>
#include <cstdint>

namespace {

const int barCells = 20;

// num * done / total in single precision, truncated toward zero.  The
// product is formed in 64 bits, which gives the same value as a 32-bit
// product wherever that one does not overflow; the quotient is clamped to
// the int range so that the conversion is always defined.
int scaledShare(int done, int num, int total) {
  const std::int64_t prod = static_cast<std::int64_t>(done) * num;
  const float q = static_cast<float>(prod) / static_cast<float>(total);
  if (!(q < 2147483648.0f)) return INT_MAX;
  if (!(q > -2147483648.0f)) return INT_MIN;
  return static_cast<int>(q);
}

void printRepeated(const char *cell, std::int64_t times) {
  for (std::int64_t i = 0; i < times; ++i) Rprintf("%s", cell);
}

}  // namespace

extern "C" int printInitialMessage(int show) {
  if (show) Rprintf("Processing W*X               :   0%%|....................|\r");
  return 0;
}

extern "C" int printMessage(int done, int total, int lastPercent, int show) {
  // No meaningful percentage without a positive total: keep the last one,
  // so that the calls that follow stay silent as well.
  if (total <= 0) return lastPercent;
  const int percent = scaledShare(done, 100, total);
  if (!show || percent <= lastPercent) return percent;

  Rprintf("Processing W*X               : %3d%%|", percent);
  const int cells = scaledShare(done, barCells, total);
  if (cells > 0) {
    printRepeated("#", cells);
    if (cells < barCells) printRepeated(" ", barCells - cells);
  } else {
    printRepeated(" ", static_cast<std::int64_t>(barCells) - cells);
  }
  Rprintf("|\r");
  if (done == total) Rprintf("\n\n");
  return percent;
}
