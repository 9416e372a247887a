// Volume identifiers and default labels: the 16-byte NAA-6 identifier a
// unit shows as its device identification (INQUIRY page 0x83) and that boot
// settings name, drawn from serial numbers, drive temperatures, the
// free-running timer, the world-wide identifier and the identifier counter
// of the local NVRAM, folded by the firmware's own hash; and the unit's
// 64-byte label.
//
// Called in the PARSE task (the configuration commands, the load) with or
// without the global lock; the counter changes in the local NVRAM image and
// reaches the device with the next save of the configuration.
#pragma once

#include "kernel/types.h"

// The company identifier placed in bytes 0-3 of every identifier.
constexpr u32 VOLUME_ID_COMPANY = 0x5A4B52;
constexpr u32 VOLUME_ID_BYTES = 16;
constexpr u32 VOLUME_LABEL_BYTES = 64;

// The hash's step loop over four words and 16 message words; a step count
// of 0 changes nothing.
void md5_hash(u32* a, u32* b, u32* c, u32* d, const u32* message, u16 steps);
// Fills 16 bytes with a new identifier and counts it in the local NVRAM.
void generate_page83_data(u8* destination, u32 signature);
// Fills the unit's label from the array's signature, the board's serial
// number and the timer.
void generate_default_volume_label(u32 unit);
