// Parsing an accepted host command (a CISS command list) into a logical
// request: its scatter-gather descriptors, its address and its CDB; and the
// small helpers of the same unit.
#pragma once

#include "kernel/types.h"

struct listbuff;
struct logical_request;

constexpr u32 CISS_SG_TOTAL_LIMIT = 544;  // descriptors a command may carry in all
constexpr u16 NO_BOOT_VOLUME = 65535;

// The host NVRAM image read by read_host_i2c.
extern u8 host_nvram_contents[4096];

// The logical request built from the command, or null when the command was
// refused or answered during parsing (its error information is filled and
// the caller returns it). Runs on the PARSE task; may wait for memory.
logical_request* parse_ciss_request(listbuff* command);
// Sum of the bytes (0 for length 0).
u32 byte_checksum(const void* buffer, u32 length);
// The drive number a controller command carries: CDB byte 9 and block bits 24-31.
u32 extract_drive_from_block(const logical_request* request);
// The two-byte drive address form (bytes 6-7 of a CISS LUN address).
u32 extract_drive_from_lun_address(const u8* address);
void set_lun_address(u8* address, u32 drive);
// The volumes the local NVRAM names as primary and secondary boot volume
// (NO_BOOT_VOLUME when none).
void find_internal_boot_vols(u16* primary, u16* secondary);
// Reads the host NVRAM once and hands it to the configuration code.
void read_host_i2c(void);
