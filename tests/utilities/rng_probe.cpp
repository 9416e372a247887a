// Calls the firmware's generator from a translation unit that, like the
// module's, does not see the C library's functions of the same names.
#include "resource/rng.h"

int probe_rand() { return rand(); }
void probe_srand(unsigned int seed) { srand(seed); }
