// The host driver's side of the CISS command road, as the firmware calls it.
#pragma once

#include "kernel/types.h"

struct CommandList_struct;

// The firmware returns a command (or refuses one at intake).
void ciss_cmd_completion(CommandList_struct* command);

enum : u32 {
  CISS_BUFFER_DATA = 1,   // data buffer n of the command
  CISS_BUFFER_ERROR = 2,  // the command's error information record
};
// The virtual address of a buffer of the command with this tag, or null.
void* OS_GetCissBufferVirtAddr(u64 tag, u32 selector, u32 n);
