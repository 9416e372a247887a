// The non-volatile memory commands (SENSE_LOCAL_NVRAM, SENSE_FACTORY_NVRAM,
// SENSE_CACHE_NVRAM, SET_FACTORY_NVRAM, I2C_NVRAM_PASSTHRU) and the
// manufacturing data the host and cache-module memories carry.
//
// PARSE task; the handlers move data with I2C transfers, so they run
// without the global lock.
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 BMIC_SENSE_LOCAL_NVRAM = 0x43;
constexpr u32 BMIC_SENSE_FACTORY_NVRAM = 0x44;
constexpr u32 BMIC_SENSE_CACHE_NVRAM = 0x45;
constexpr u32 BMIC_I2C_NVRAM_PASSTHRU = 0x46;
constexpr u32 BMIC_SET_FACTORY_NVRAM = 0x47;

u32 bmic_SenseNVRAM(logical_request* request);
u32 bmic_SetNVRAM(logical_request* request);
u32 bmic_i2c_nvram_passthru(logical_request* request);

// What the manufacturing data gave: the cache module's serial number (15
// characters and a zero), and the hardware revisions of the host board and
// of the cache module.
extern u8 cache_serial_number[16];
extern u8 host_i2c_autorev;
extern u8 cache_i2c_autorev;
