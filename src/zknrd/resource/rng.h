// The firmware's own pseudo-random numbers: a 15-bit linear congruential
// generator, seeded by srand (seed 1 until then).
//
// These have C++ linkage and so never replace the C library's functions of
// the same names in the process the module is linked into. The two must not
// meet in one translation unit: including <cstdlib> there is refused below
// or by the compiler.
#pragma once

#include "kernel/types.h"

#ifdef RAND_MAX
#error "resource/rng.h and the C library's <cstdlib> cannot be used together"
#endif

// 0 to FW_RAND_MAX.
int rand(void);
void srand(unsigned int seed);

constexpr int FW_RAND_MAX = 0x7FFF;
