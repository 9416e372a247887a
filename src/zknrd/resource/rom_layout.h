// Queries of the read-only image layout. The controller has no read-only
// image of its own; only images downloaded by the host are known.
#pragma once

#include "kernel/types.h"

enum rom_layout_id : u32 {
  RLOT_ID_FLASH_PIC_FW = 15,      // the backup controller's image last downloaded by the host
  RLOT_ID_FLASH_CARRIER_FW = 16,  // the drive-carrier controller image (never set)
};

// Set by the firmware-download command.
extern void* RLOT_ADDR_FLASH_PIC_FW;

int ROM_layout_initialize(void);
void* ROM_layout_get_pointer(u32 id);
u32 ROM_layout_get_size(u32 id);
u32 ROM_layout_get_size_for_image(u32 image, u32 id);
void* ROM_layout_get_pointer_for_image(u32 image, u32 id);
void ROM_layout_dump_table(void);
