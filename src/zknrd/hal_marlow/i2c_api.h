// The I2C device table and its transfer service: every I2C device of the
// controller is named by a small handle; a transfer goes to the initiator
// that reaches the handle (none, the cache module's I2C engine, or the drive
// adapter's I2C) under that initiator's mutex.
//
// Context: a transfer waits for the engine (event slot 16) and for the
// initiator's mutex, so it runs in task or host context without the global
// lock. With the global lock held (or where sleeping is not allowed) a read
// is refused and a write is deferred: the local and cache memories' writes
// are made later from their shared images, a backplane device's from a slot
// of its own (process_deferred_i2c_writes, or the next transfer made with
// the lock free).
#pragma once

#include "kernel/types.h"

// Device handles.
enum i2c_handle : u32 {
  I2C_RESERVED = 0,
  I2C_BOOTSTRAP_NVRAM = 1,
  I2C_HOST_NVRAM = 2,
  I2C_CACHE_NVRAM = 3,
  I2C_SPD = 4,
  I2C_ASIC_TEMP_SENSOR = 5,
  I2C_BOARD_TEMP_SENSOR = 6,
  I2C_LOCAL_NVRAM = 7,
  I2C_FBWC_REGISTERS = 8,
  I2C_HD_NVRAM_A1 = 9,
  I2C_HD_NVRAM_A2 = 10,
  I2C_HD_BAY_1_A = 11,  // through 18
  I2C_HD_BAY_1_B = 19,  // through 26
  I2C_HD_NVRAM_B1 = 27,
  I2C_HD_NVRAM_B2 = 28,
  I2C_DDR_VREF_ASIC = 29,
  I2C_DDR_VREF_DRAM = 30,
  I2C_CACHE_SENSOR = 31,
};
constexpr u32 I2C_HANDLE_COUNT = 32;
constexpr u32 I2C_HANDLE_NONE = 255;  // refused without a word
constexpr u32 I2C_FIRST_SNA = 9, I2C_LAST_SNA = 28;

// Initiators: who reaches a handle.
enum i2c_initiator_kind : u8 {
  I2C_INITIATOR_NONE = 0,
  I2C_INITIATOR_ENGINE = 1,
  I2C_INITIATOR_ADAPTER = 2,
};
constexpr u32 I2C_INITIATORS = 3;

struct i2c_device_params {
  u8 type;          // 1 register device, 2 memory
  u8 bus;
  u8 address;
  u8 offset_bytes;  // 1 or 2
  u32 size;
  u32 page_size;
};

// One initiator's operations, in the order read, write, device parameters,
// bus reset. Read and write return the bytes moved.
struct i2c_ops {
  int (*read)(u32 handle, void* buffer, u32 offset, u32 length);
  int (*write)(u32 handle, const void* data, u32 offset, u32 length);
  int (*get_device_params)(u32 handle, i2c_device_params* params);
  int (*reset_bus)(u32 bus, u32 time);
};

extern u8 i2c_initiator[I2C_HANDLE_COUNT];
extern i2c_ops i2c_functions[I2C_INITIATORS];

// Deferred writes: marks for the two shared images and one slot per
// backplane bay index.
constexpr u32 I2C_SNA_SLOTS = 10;
constexpr u32 I2C_SNA_SLOT_DATA = 320;
struct i2c_sna_slot {
  u32 pending;
  u32 handle;
  u8 data[I2C_SNA_SLOT_DATA];
  u32 offset;
  u32 length;
  u32 consecutive_defers;
  u32 most_consecutive_defers;
};
struct i2c_pending_writes {
  u8 total_count;
  u8 cache_pending;
  u8 local_pending;
  u8 sna_count;
  i2c_sna_slot sna[I2C_SNA_SLOTS];
};
extern i2c_pending_writes i2c_writes_pending;

// 0 when the engine came up (or there is none), else non-zero. Once, at
// start-up, from the PARSE task.
int HAL_API_I2C_Init(void);
// Installs the engine's operations again and sets the engine up again.
int HAL_API_I2C_ReInit(void);
// Lists the present devices again.
void HAL_API_I2C_ReDiscover(void);
// Bytes read; 0 when refused.
int HAL_API_I2C_Read(u32 handle, void* buffer, u32 offset, u32 length);
// Bytes written, or the length when the write was deferred; 0 on failure.
int HAL_API_I2C_Write(u32 handle, const void* data, u32 offset, u32 length);
// By the device's address (byte 5 of the descriptor): the bytes moved, or
// all ones when no handle or several have that address or nothing moved.
int HAL_API_I2C_Direct_Read(const u8* descriptor, u32 offset, u32 length, void* buffer);
int HAL_API_I2C_Direct_Write(const u8* descriptor, u32 offset, u32 length, const void* data);
// 0 and the parameters, or the initiator's error.
int HAL_API_I2C_GetDeviceParams(u32 handle, i2c_device_params* params);
// Makes the deferred writes, then resets every initiator's bus.
int HAL_API_I2C_Reset_Bus(u32 bus, u32 time);
// Marks a device as being flashed (flag 1) with the one buffer and offset
// its flashing code still uses, or clears the mark (flag 0).
void I2C_Dev_State_Update(u32 handle, const void* buffer, u32 offset, u32 flag);
// Makes the deferred writes; only without the global lock.
void process_deferred_i2c_writes(void);
// The engine finished a step: from the cache module's interrupt.
void setFenwickEvent(void);
