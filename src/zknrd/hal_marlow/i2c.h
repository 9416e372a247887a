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
// Writes an image back to its device; 0 on success. Chooses the polled form
// below when the caller may not wait (it holds the global lock, or runs in
// timer or interrupt context).
int I2C_WriteDevice(u32 handle, const void* image);

// Polls for the end of a write at most this many times.
constexpr u32 I2C_WRITE_POLL_LIMIT = 1000000;
// Writes an image back without waiting for the engine's completion
// interrupt, whose handler needs the global lock: polls the engine's status
// instead, at most `max_polls` times. 0 on success, -1 when the device is
// missing or the write did not finish within the bound. Safe in any context.
int I2C_WriteDevicePolled(u32 handle, const void* image, u32 max_polls);
