// fp_exact.h - include first in every file that does the package's
// arithmetic.  Results are compared bit for bit, so a multiply and an add
// must never be fused into one instruction (GCC fuses by default in GNU
// mode, Clang within an expression, and both do on ARM and with FMA).
#ifndef PELISK_FP_EXACT_H
#define PELISK_FP_EXACT_H
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#endif
