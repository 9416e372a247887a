// Per-drive parameter records.
#pragma once

#include "kernel/types.h"

constexpr u32 MAX_DRIVES = 32;

// Stand-in record until the drive records are built.
struct drive_parms {
  u8 bytes[1024];
};

extern drive_parms* drive_params;

void init_core(void);
void sg_init(void);
