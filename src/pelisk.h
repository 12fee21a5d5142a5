// pelisk.h - the routines the pelisk library exports.
//
// R reaches only ComputeCox, through the registration table in init.cpp.
// The other names are exported with C linkage for native callers and for
// inspection of the library, but R's dynamic lookup is switched off.
#ifndef PELISK_H
#define PELISK_H

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#ifdef __cplusplus
extern "C" {
#endif

// The .Call routine: adds Efron's terms of every failure time of every
// stratum into gradTerm and wx (both owned by the caller) and returns NULL.
attribute_visible SEXP ComputeCox(SEXP strata, SEXP x, SEXP riskScore,
                                  SEXP gradTerm, SEXP wx, SEXP nRows,
                                  SEXP nCols, SEXP totalFails, SEXP verbose);

// Called by R when it loads the library.
attribute_visible void R_init_pelisk(DllInfo *dll);

// True when every element of the stratum list carries exactly the eight
// field names, in order; false otherwise (also for a non-list).
attribute_visible bool strata_ok(SEXP strata);

// Console progress bar.  Both print only when `show` is non-zero.
attribute_visible int printInitialMessage(int show);
attribute_visible int printMessage(int done, int total, int lastPercent,
                                   int show);

// Does nothing; kept for native callers that expect it.
attribute_visible void flush_console(void);

#ifdef __cplusplus
}
#endif

#endif
