// The routine the package's R code calls through .C.
#ifndef CORVANE_HOST_ENTRY_H
#define CORVANE_HOST_ENTRY_H

extern "C" {

// Every argument points at the first element of an array the host owns: counts
// are 32-bit signed, reals doubles, matrices flat and row-major (X n x m,
// Ki n x n, Xc nc x m, Xr nr x m). Writes alc[0 .. nc-1] and nothing else.
void alcTovik_R(double* X, int* n, int* m, double* Ki, double* d, double* nug, int* nc,
                double* Xc, int* nr, double* Xr, double* scale, double* vr, int* p,
                int* aux, double* alc);

}  // extern "C"

#endif  // CORVANE_HOST_ENTRY_H
