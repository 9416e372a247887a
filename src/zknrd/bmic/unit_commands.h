// The commands that read or change one logical unit without reconfiguring
// it: identify the unit (ID_UNIT 0x10, ID_UNIT_EXT 0x18), sense its status
// (SENSE_UNIT_STATUS 0x12, SENSE_ORIG_UNIT_STATUS 0x19) and its mirror
// pairs (0x5D), label it (0x57), accept its state after members went
// missing (ACCEPT_MEDIA 0xE0), bypass a failed state (0x52) and fail a
// drive (0xF1); and the do-not-remove status the drive LEDs show.
//
// Handlers run in the PARSE task and take the global lock for their
// changes; update_do_not_remove_status is called by the LED code with or
// without it.
#pragma once

#include "kernel/types.h"

struct logical_request;

// ID_UNIT reply (multi-byte fields little-endian).
struct __attribute__((packed)) identify_unit_reply {
  u16 block_size;
  u32 blocks_u32;        // saturated
  u8 dpt[16];
  u8 fault_tolerance;    // 22
  u8 byte23;
  u8 bios_flags;         // 24: bit 0 the unit cannot boot
  u8 bios_unit;          // 25
  u32 label_word;        // 26
  u8 volume_label[64];   // 30
  u64 block_count;       // 94
  u8 inquiry_vpd_page_83_id[16];  // 102
};
static_assert(offsetof(identify_unit_reply, fault_tolerance) == 22);
static_assert(offsetof(identify_unit_reply, bios_flags) == 24);
static_assert(offsetof(identify_unit_reply, label_word) == 26);
static_assert(offsetof(identify_unit_reply, volume_label) == 30);
static_assert(offsetof(identify_unit_reply, block_count) == 94);
static_assert(offsetof(identify_unit_reply, inquiry_vpd_page_83_id) == 102);
static_assert(sizeof(identify_unit_reply) == 118);

constexpr u8 BIOS_FLAG_NO_BOOT = 0x01;

// Places in the SENSE_UNIT_STATUS reply. Drive maps are two 16-bit words.
enum unit_status_offsets : u32 {
  SUS_UNIT_STATUS = 0,
  SUS_BLOCKS_LEFT_U32 = 421,
  SUS_REBUILD_DRIVE = 425,
  SUS_SPARE_STATUS = 498,
  SUS_LATCHED = 535,
  SUS_CTLR_FORCED = 536,
  SUS_ARRAY_FORCED = 537,
  SUS_UNIT_FLAGS = 538,
  SUS_FAILED_MAP = 539,
  SUS_REMAP_128 = 555,
  SUS_REBUILDING_MAP = 811,
  SUS_REPLACEMENT_MAP = 827,
  SUS_REPLACED_8 = 843,
  SUS_LATCH_WORDS = 971,
  SUS_REBUILD_DRIVE_2 = 987,
  SUS_BLOCKS_LEFT = 988,
  SUS_ZONES = 996,
  SUS_REBUILD_DRIVE_16 = 1002,
  SUS_OFFSETS = 1004,
  SUS_WORD_1018 = 1018,
  SUS_LENGTH = 1020,
  SUS_OFFSET_1024 = 1024,
  SUS_ENCRYPTION = 1026,
  SUS_REDUNDANT_PATH = 1027,
  SUS_MISSING_PATH_MAP = 1028,
  SUS_OFFSET_1044 = 1044,
  SUS_OFFSET_1048 = 1048,
  SUS_STATE_BITS = 1052,
  SUS_FAILED_MAP_2 = 1056,
  SUS_REBUILDING_MAP_2 = 1060,
  SUS_REPLACEMENT_MAP_2 = 1064,
  SUS_LATCH_WORDS_2 = 1068,
  SUS_REPLACED_16 = 1072,
  SUS_REMAP_32 = 1136,
  SUS_REBUILD_PERCENT = 1200,
  SUS_MISSING_PATH_MAP_2 = 1232,
  SUS_OFFLINE_MAP = 1236,
  SUS_REPLY_LENGTH = 1240,
};

constexpr u32 MIRROR_PAIRS_REPLY_LENGTH = 588;
constexpr u32 LABEL_UNIT_BUFFER_LENGTH = 68;

u32 bmic_identify_logical_drive(logical_request* request);
u32 bmic_sense_logical_drive_status(logical_request* request);
u32 bmic_sense_mirror_drive_pair_info(logical_request* request);
u32 bmic_label_logical_volume(logical_request* request);
u32 bmic_accept_media_exchange(logical_request* request);
u32 bmic_bypass_volume_state(logical_request* request);
u32 bmic_fail_physical_drive(logical_request* request);

// Recomputes whether the drive must not be removed (its data would be lost
// with it) into its record.
void update_do_not_remove_status(u32 drive);
