// The I2C device interface of the hardware layer: transfers to a device by
// its handle.
#pragma once

#include "kernel/types.h"

struct i2c_device_params {
  u8 type;          // 1 or 2
  u8 bus;
  u8 address;
  u8 offset_bytes;  // 1 or 2
  u32 size;
  u32 page_size;
};

// 0 and the parameters, or the initiator's error.
int HAL_API_I2C_GetDeviceParams(u32 handle, i2c_device_params* params);
// Bytes read; a short count means failure.
int HAL_API_I2C_Read(u32 handle, void* buffer, u32 offset, u32 length);
// Bytes written (the length when the write was deferred); 0 on failure.
int HAL_API_I2C_Write(u32 handle, const void* data, u32 offset, u32 length);
