// The processor's side of the DMA/XOR engine: the copy, XOR, fill and
// compare loops that the engine's operations run on when no engine takes
// them. Plain memory, any alignment, no lock, any context. Overlapping
// ranges give no defined result (as on the engine).
#pragma once

#include "kernel/types.h"

// destination ^= source, `bytes` bytes.
void xor_into(void* destination, const void* source, u32 bytes);
// destination ^= a ^ b, `bytes` bytes, in one pass.
void xor2_into(void* destination, const void* a, const void* b, u32 bytes);
// Stores the 128-bit pattern (first then second, each little-endian) over
// `units` 16-byte units.
void pattern_fill(void* buffer, u64 first, u64 second, u32 units);
// 1 when every 16-byte unit of the buffer holds the pattern.
int pattern_matches(const void* buffer, u64 first, u64 second, u32 units);
