// The library's own exp for code outside the library (the R host's
// routines and other packages' C code, through R_GetCCallable("Corvane",
// "own_exp_vector")), with the bits of corvane::own_exp.
#ifndef CORVANE_EXP_EXP_C_H
#define CORVANE_EXP_EXP_C_H

extern "C" {

// x[i] = e^(x[i]) for i < count (none for count <= 0), in place.
void own_exp_vector(double* x, int count);

// x[i] = log(x[i]) for i < count, in place, with the bits of corvane::own_log.
void own_log_vector(double* x, int count);

}  // extern "C"

#endif  // CORVANE_EXP_EXP_C_H
