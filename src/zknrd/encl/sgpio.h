// SGPIO register frames over the SAS adapter's virtual SMP device, and the
// bay numbering of an SGPIO backplane (`sendsgpio_virtualsmp_request`
// itself is declared with the enclosure services).
#pragma once

#include "kernel/types.h"

// Functions of the frames (byte 1).
constexpr u8 SGPIO_READ_GPIO_REGISTER = 0x02;
constexpr u8 SGPIO_WRITE_GPIO_REGISTER = 0x82;
// Register types (byte 2).
constexpr u8 SGPIO_GPIO_RX = 0x01;
constexpr u8 SGPIO_GPIO_TX = 0x03;
// Response lengths: the read's (header and the eight receive bytes at
// 4-11) and the write's; the function result is byte 2 of both.
constexpr u32 SGPIO_READ_RESPONSE = 12;
constexpr u32 SGPIO_WRITE_RESPONSE = 4;

constexpr u32 SGPIO_GROUP_IDS = 8;
constexpr u32 SGPIO_GROUP_POSITIONS = 4;
// Bay numbers by group id and position.
extern const u8 sas_sgpio_non_reversed_bay_numbering[SGPIO_GROUP_IDS][SGPIO_GROUP_POSITIONS];
extern const u8 sas_sgpio_reversed_bay_numbering[SGPIO_GROUP_IDS][SGPIO_GROUP_POSITIONS];
// Box-on-port number by group id.
extern const u8 sas_sgpio_groupid_to_box[SGPIO_GROUP_IDS];
