// The cache's log of memory errors in the cache module's memory, kept in
// the cache NVRAM image. Called from the module's memory-error interrupt
// with the global lock held.
#pragma once

#include "kernel/types.h"

// Logs one error over `length` bytes at a cache byte offset; type 128 is a
// read error, anything else a write error.
void log_parity_error(u32 address, u32 length, u32 type);
