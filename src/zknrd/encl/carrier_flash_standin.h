// Stand-in until the drive carriers' firmware flash is built.
#pragma once

#include "kernel/types.h"

// Flashes the drive's carrier controller with the image and reads its
// version back: 1, or 0 on failure. The stand-in keeps the image (up to
// 61440 bytes) and its length, and answers 1.
u32 online_vesta_carrier_flash(u32 drive, const void* image, u32 length);
constexpr u32 CARRIER_IMAGE_MAX = 61440;
struct carrier_flash_record {
  u32 drive;
  u32 length;
  u32 count;
  u8 image[CARRIER_IMAGE_MAX];
};
extern carrier_flash_record standin_carrier_flash;
