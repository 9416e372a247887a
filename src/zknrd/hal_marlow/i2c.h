// The non-volatile memories on I2C and the firmware's images of them: the
// local memory (handle 7, two copies of one 4096-byte image), the cache
// module's (handle 3, 256 bytes of which the first 128 are written), the host
// memory (handle 2) and the read-only bootstrap memory (handle 1); bounded
// reads and writes by handle and whole-image reads and writes with their
// checks.
//
// The shared images are changed under the global lock and written back with
// I2C_WriteDevice. A write made with the lock held is deferred by the I2C
// service and made later from the image; a read made with it held answers
// from the last device copy. Device copies (`local_nvram`,
// `cache_nvram`) hold what was last read from or written to a device.
#pragma once

#include "hal_marlow/i2c_api.h"
#include "kernel/types.h"  // also offsetof

constexpr u32 LOCAL_NVRAM_SIZE = 4096;
constexpr u32 LOCAL_NVRAM_DEVICE_SIZE = 8192;   // two copies
constexpr u32 LOCAL_NVRAM_BODY = 6;             // bytes 6-4095: the body and its check byte
constexpr u32 LOCAL_NVRAM_BODY_SIZE = LOCAL_NVRAM_SIZE - LOCAL_NVRAM_BODY;
constexpr u32 CACHE_NVRAM_SIZE = 256;
constexpr u32 CACHE_NVRAM_WORK_SIZE = 128;      // the part the firmware writes, byte 127 its check
constexpr u32 HOST_NVRAM_SIZE = 256;
constexpr u32 BOOTSTRAP_NVRAM_SIZE = 2048;      // the part the firmware reads
constexpr u32 BOOTSTRAP_PROTECTED = 256;        // the bootloader's bytes: never written
constexpr u32 SPD_READ_SIZE = 80;
constexpr u8 CACHE_NVRAM_LOAD_BAD_CHECKSUM = 0x40;

// The map of the local image (multi-byte values little-endian). Bytes that
// belong to no field are carried as read.
struct local_nvram_map {
  u8 copy_marker;                  // 0 in a copy written by the firmware
  u8 header_check;                 // bytes 1-5 sum to 0
  u8 header[4];
  u8 config_signature[4];
  u8 unit_ids_low[128];            // identifier words of units 0-31
  u8 lockup_ring[192];
  u8 unused_330;
  u8 controller_parameter;
  u8 nvram_flags;                  // bit 3 HBA mode
  u8 server_serial[16];
  u8 id_counter[2];                // the page 0x83 identifier counter
  u8 serial_history[48];
  u8 controller_parameters[16];
  u8 last_lockup_code;
  u8 host_pci_slot;
  u8 unused_417[33];
  u8 phy_enable_mask;
  u8 phy_enable_take;              // bit 0: take the mask at the next start
  u8 unused_452[8];
  u8 unit_ids_high[128];           // identifier words of units 32-63
  u8 unused_588[96];
  u8 primary_boot_unit_id[16];
  u8 secondary_boot_unit_id[16];
  u8 unused_716[48];
  u8 lockup_registers[40];
  u8 lockup_stack[32];
  u8 unused_836[388];
  u8 service_disable_mask[4];
  u8 more_nvram_flags[4];
  u8 config_update_counter[4];     // the update counter of the configuration's last save
  u8 unused_1236[2859];
  u8 body_check;                   // bytes 6-4095 sum to 0
};
static_assert(sizeof(local_nvram_map) == LOCAL_NVRAM_SIZE);
static_assert(offsetof(local_nvram_map, config_signature) == 6);
static_assert(offsetof(local_nvram_map, unit_ids_low) == 10);
static_assert(offsetof(local_nvram_map, lockup_ring) == 138);
static_assert(offsetof(local_nvram_map, controller_parameter) == 331);
static_assert(offsetof(local_nvram_map, nvram_flags) == 332);
static_assert(offsetof(local_nvram_map, server_serial) == 333);
static_assert(offsetof(local_nvram_map, id_counter) == 349);
static_assert(offsetof(local_nvram_map, serial_history) == 351);
static_assert(offsetof(local_nvram_map, controller_parameters) == 399);
static_assert(offsetof(local_nvram_map, last_lockup_code) == 415);
static_assert(offsetof(local_nvram_map, host_pci_slot) == 416);
static_assert(offsetof(local_nvram_map, phy_enable_mask) == 450);
static_assert(offsetof(local_nvram_map, unit_ids_high) == 460);
static_assert(offsetof(local_nvram_map, primary_boot_unit_id) == 684);
static_assert(offsetof(local_nvram_map, secondary_boot_unit_id) == 700);
static_assert(offsetof(local_nvram_map, lockup_registers) == 764);
static_assert(offsetof(local_nvram_map, lockup_stack) == 804);
static_assert(offsetof(local_nvram_map, service_disable_mask) == 1224);
static_assert(offsetof(local_nvram_map, more_nvram_flags) == 1228);
static_assert(offsetof(local_nvram_map, config_update_counter) == 1232);
static_assert(offsetof(local_nvram_map, body_check) == 4095);

extern u8 local_nvram_contents[LOCAL_NVRAM_SIZE];
extern u8 local_nvram[LOCAL_NVRAM_SIZE];
extern u8 cache_nvram_contents[CACHE_NVRAM_SIZE];
extern u8 cache_nvram[CACHE_NVRAM_SIZE];
extern u8 i2c_init_complete;
extern u8 cache_nvram_contents_updated;
extern u8 powerup_nvram_flags;
// The cache memory's load status; bit 0x40: the image failed its checksum.
extern u8 cache_nvram_load_status;

inline local_nvram_map* local_nvram_fields(void) { return reinterpret_cast<local_nvram_map*>(local_nvram_contents); }
// The identifier counter (bytes 349-350).
u16 local_nvram_id_counter(void);
void set_local_nvram_id_counter(u16 value);

int HAL_API_I2C_Init(void);
// Bounded transfers by handle: the bytes moved, 0 when refused.
int I2C_Read(u32 handle, void* buffer, u32 offset, u32 length);
int I2C_Write(u32 handle, const void* data, u32 offset, u32 length);
// Device size of a memory handle, else 0.
u32 I2C_NVRAMSize(u32 handle);
// 1 when the handle is a non-volatile memory.
u32 I2C_IsNVRAM(u32 handle);
// Reads a device's whole image: its size on success, 0 on failure.
int I2C_ReadDevice(u32 handle, void* buffer);
// Writes an image back with its check bytes (set in the caller's image
// too). The bytes written, non-zero on success: 8186 for the local memory
// (4096 when it already held the image), 128 for the cache module's, 256
// for others; 0 on failure.
int I2C_WriteDevice(u32 handle, void* image);
// The lockup path's write: with the global lock held for good it neither
// defers nor waits for the interrupt, but drives the engine by polling.
// Returns as I2C_WriteDevice. The caller holds the global lock.
int I2C_WriteDevicePolled(u32 handle, void* image);
