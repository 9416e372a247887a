// The I2C devices: the non-volatile memories and their images.
#pragma once

#include "kernel/types.h"

enum i2c_handle : u32 {
  I2C_BOOTSTRAP_NVRAM = 1,
  I2C_HOST_NVRAM = 2,
  I2C_CACHE_NVRAM = 3,
  I2C_LOCAL_NVRAM = 7,
};

constexpr u32 LOCAL_NVRAM_SIZE = 4096;
constexpr u32 BOOTSTRAP_NVRAM_SIZE = 2048;

extern u8 local_nvram_contents[LOCAL_NVRAM_SIZE];
extern u8 cache_nvram_contents[LOCAL_NVRAM_SIZE];
extern u8 i2c_init_complete;
extern u8 cache_nvram_contents_updated;
extern u8 powerup_nvram_flags;

int HAL_API_I2C_Init(void);
// Bytes read; a short count means failure. May wait: task context.
int I2C_Read(u32 handle, void* buffer, u32 offset, u32 length);
// Reads a device's whole image; bytes read.
int I2C_ReadDevice(u32 handle, void* buffer);
// Writes an image back to its device; 0 on success.
int I2C_WriteDevice(u32 handle, const void* image);
