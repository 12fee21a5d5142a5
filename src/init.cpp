// init.cpp - registration of the one .Call routine.
#include "pelisk.h"

static const R_CallMethodDef callMethods[] = {
    {"ComputeCox", (DL_FUNC)&ComputeCox, 9},
    {NULL, NULL, 0}};

extern "C" void R_init_pelisk(DllInfo *dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  // Only the registered table is searched: no other symbol of the library
  // can be reached from R by name, and a misspelt name fails at once.
  R_useDynamicSymbols(dll, FALSE);
}

extern "C" void flush_console(void) {}
