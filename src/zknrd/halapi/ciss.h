// The CISS interface between the host driver and the firmware.
#pragma once

#include "kernel/types.h"

struct CommandList_struct;

constexpr u32 CISS_CFG_TABLE_SIZE = 196;
extern u8 HAL_cfg_table[CISS_CFG_TABLE_SIZE];

// raidstack slot 0: submit a CISS command list.
int CISS_NewCommand(CommandList_struct* command);
