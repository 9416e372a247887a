// The I2C device table: one record per handle with the device's fixed
// parameters (bus, address, size, page), whether it was found, and whether
// it is being flashed. Owned by the I2C layer; the records change under the
// initiator's mutex (present) or the global lock (flash marks).
#pragma once

#include "hal_marlow/i2c_api.h"
#include "kernel/types.h"

enum i2c_device_kind : u32 {
  I2C_KIND_MEMORY = 0,    // bounded by its size and written in pages
  I2C_KIND_REGISTER = 1,
};
constexpr u8 I2C_BUS_NONE = 0xFF;
constexpr u8 I2C_NO_BAY = 0xFF;

struct i2c_device_record {
  u32 device_handle;      // equals the record's index
  u32 kind;               // i2c_device_kind
  u8 bus;                 // 0 the engine's own, 1 and 2 the backplane sides
  u8 address;             // 8-bit write address
  u32 size;
  u32 write_protect;      // a write below it is warned about
  u32 page_size;
  u8 present;
  u32 two_offset_bytes;
  char name[8];
  u8 bay_index;           // deferred-write slot of a backplane device
  u8 flash_in_progress;
  const void* flash_buffer;  // what the flashing code may still transfer
  u32 flash_offset;
};
extern i2c_device_record i2c_params2[I2C_HANDLE_COUNT];

struct i2c_handle_name {
  u32 handle;
  const char* name;
};
extern const i2c_handle_name i2c_handles[I2C_HANDLE_COUNT];

// The label device listings print (13 characters).
const char* i2c_label(u32 handle);
// Restores every record to the table's values (nothing present or flashed).
void i2c_reset_device_table(void);

// The whole image of handle 7 or 3 reached the device another way (the
// lockup path's polled write): its deferred write is done.
void i2c_clear_image_deferral(u32 handle);

// Probes the backplane devices through the drive adapter's I2C (a one-byte
// read each) and counts the present ones. The caller may wait.
u32 discover_pal_i2c_devices(void);
