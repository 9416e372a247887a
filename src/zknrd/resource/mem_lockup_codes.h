// Lockup codes raised by the memory and request pools. They belong in the
// lockup header's table; until it carries them they are defined here.
#pragma once

#include "kernel/types.h"

enum mem_lockup_code : u32 {
  LU_MEM_BAD_ADDR = 162,
  LU_MEM_ALLOC_PHYSICAL_STARTUP = 163,
  LU_MEM_PHYSICAL_POOL_UNAVAILABLE = 164,
  LU_MEM_LOGICAL_POOL_UNAVAILABLE = 165,
  LU_REQ_EXCESS_COMPLETIONS = 191,  // raised when the transfer pool's descriptors cannot be had
  LU_MEM_ZLPALLOC_FAILED = 203,
  LU_XRRAM_ZERO_FREE_COUNT = 224,
  LU_XRRAM_INVALID_XFER_SIZE = 225,
};
