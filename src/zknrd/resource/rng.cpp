// A 15-bit linear congruential generator: each state is
// state * 1103515245 + 12345, and a draw is bits 16-30 of the new state.
#include "resource/rng.h"

namespace {
u32 rand_state = 1;
}

int rand(void) {
  u32 next = __atomic_load_n(&rand_state, __ATOMIC_RELAXED) * 1103515245u + 12345u;
  __atomic_store_n(&rand_state, next, __ATOMIC_RELAXED);
  return static_cast<int>((next >> 16) & FW_RAND_MAX);
}

void srand(unsigned int seed) { __atomic_store_n(&rand_state, seed, __ATOMIC_RELAXED); }
