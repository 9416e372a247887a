// ID_CTLR (0x11): the record that describes the controller to a management
// tool (revisions, configuration signature, occupied drive positions,
// background activity, cache module, lockup history, capability flags),
// built afresh for every request. PARSE task.
#pragma once

#include "kernel/types.h"

// Fixes the byte layout of the 306-byte identify-controller record and declares the two entry
// points around it. Packing removes the padding a compiler would add, and the assertions after the
// structure stop the build if a listed field moves, so a layout slip shows up before any tool
// reads a shifted record. Filling is kept apart from request handling: build_identify_controller
// takes nothing but a record supplied by its caller, while bmic_identify_controller takes the
// request.
struct logical_request;

// The identify-controller record; multi-byte fields little-endian, bytes
// not named are 0.
struct __attribute__((packed)) identify_controller_reply {
  u8 configured_logical_drive_count;  // 0
  // Starts at the odd offset 1, as several later fields do, so access it through the packed
  // structure; a plain u32 pointer to it would be misaligned.
  u32 configuration_signature;        // 1
  // Four characters fill the field, leaving no room for a terminator; copy by length, not as a C
  // string.
  char firmware_revision[4];          // 5
  u8 reserved9[4];
  u8 bridge_id_byte;                  // 13
  u8 reserved14[12];
  u32 bridge_identification;          // 26
  u8 swapped_cables;                  // 30
  u8 reserved31[9];
  u8 asic_version;                    // 40
  u8 ctlr_flags;                      // 41
  u8 bridge_flag_byte;                // 42
  u8 expand_disable;                  // 43
  u8 adapter_count;                   // 44
  u32 word45;                         // 45
  u32 os_time;                        // 49
  u8 reserved53;
  // Two 16-bit words give 32 bits. This map, the second and the non-disk map start 16 bytes apart
  // (54, 70, 86), each followed by 12 reserved bytes.
  u16 present_drive_map[2];           // 54
  u8 reserved58[12];
  u16 second_drive_map[2];            // 70
  u8 reserved74[12];
  u16 non_disk_map[2];                // 86
  u8 reserved90[12];
  u16 background_activity;            // 102
  u8 reserved104[6];
  u8 board_hw_revision;               // 110
  u8 cpld_revision;                   // 111
  u8 reserved112[2];
  u8 more_swapped_cables;             // 114
  u8 reserved115[18];
  u8 active_rom_image;                // 133
  u8 self_test;                       // 134
  u8 reserved135[5];
  u16 cache_mib;                      // 140
  u8 battery_count;                   // 142
  // Falls at the odd offset 143 because the one-byte battery count separates it from the first
  // copy at 140-141.
  u16 cache_mib_again;                // 143
  u8 more_ctlr_flags;                 // 145
  u8 reserved146;
  u8 battery_controller_revision;     // 147
  char text148[4];                    // 148
  u8 byte152;
  u8 byte153;
  u16 configured_units;               // 154
  u16 word156;
  u16 word158;
  u8 enclosure_count;                 // 160
  u8 expander_count;                  // 161
  u8 pairs162[6];
  // Sixteen single bytes, 168 to 183, so byte order does not matter here.
  u8 port_bytes[16];                  // 168
  u32 yet_more_ctlr_flags;            // 184
  u8 last_lockup;                     // 188
  u8 nvram_byte416;                   // 189
  u16 firmware_build;                 // 190
  u32 safe_stripe;                    // 192
  // Occupies bytes 196-199, so a reader needs the first 200 bytes before it can learn the length.
  u32 record_length;                  // 196
  char board_vendor[8];               // 200
  char board_product[16];             // 208
  u8 reserved224[4];
  u8 bytes228[6];
  // Two bytes wide, unlike the single-byte cable fields at 30 and 114.
  u16 yet_more_swapped_cables;        // 234
  u8 byte236;
  u8 powerup_flags;                   // 237
  u8 reserved238[2];
  u32 word240;                        // 240
  char compile_date[12];              // 244: 11 characters and a blank
  // A time such as 12:34:56 takes all 8 characters, so no terminator follows it.
  char compile_time[8];               // 256
  u8 reserved264[4];
  u32 capabilities;                   // 268
  u8 reserved272[4];
  char option_rom_version[4];         // 276
  u16 option_rom_value;               // 280
  u32 encryption_status;              // 282
  u8 reserved286[4];
  // The three copies lie back to back at 290, 294 and 298, without the 12-byte gaps that separate
  // the first set.
  u16 present_drive_map_copy[2];      // 290
  u16 second_drive_map_copy[2];       // 294
  u16 non_disk_map_copy[2];           // 298
  u8 reserved302[4];
};
// Each assertion pins one offset, which also guards the reserved arrays before it: growing
// reserved9 from 4 bytes to 5 would push bridge_id_byte from 13 to 14 and fail the next line. When
// a field is split or named, take its bytes out of the neighbouring reserved array.
static_assert(offsetof(identify_controller_reply, firmware_revision) == 5);
static_assert(offsetof(identify_controller_reply, bridge_id_byte) == 13);
static_assert(offsetof(identify_controller_reply, bridge_identification) == 26);
static_assert(offsetof(identify_controller_reply, asic_version) == 40);
static_assert(offsetof(identify_controller_reply, word45) == 45);
static_assert(offsetof(identify_controller_reply, os_time) == 49);
static_assert(offsetof(identify_controller_reply, present_drive_map) == 54);
static_assert(offsetof(identify_controller_reply, second_drive_map) == 70);
static_assert(offsetof(identify_controller_reply, non_disk_map) == 86);
static_assert(offsetof(identify_controller_reply, background_activity) == 102);
static_assert(offsetof(identify_controller_reply, board_hw_revision) == 110);
static_assert(offsetof(identify_controller_reply, more_swapped_cables) == 114);
static_assert(offsetof(identify_controller_reply, active_rom_image) == 133);
static_assert(offsetof(identify_controller_reply, cache_mib) == 140);
static_assert(offsetof(identify_controller_reply, cache_mib_again) == 143);
static_assert(offsetof(identify_controller_reply, more_ctlr_flags) == 145);
static_assert(offsetof(identify_controller_reply, battery_controller_revision) == 147);
static_assert(offsetof(identify_controller_reply, text148) == 148);
static_assert(offsetof(identify_controller_reply, configured_units) == 154);
static_assert(offsetof(identify_controller_reply, enclosure_count) == 160);
static_assert(offsetof(identify_controller_reply, pairs162) == 162);
static_assert(offsetof(identify_controller_reply, port_bytes) == 168);
static_assert(offsetof(identify_controller_reply, yet_more_ctlr_flags) == 184);
static_assert(offsetof(identify_controller_reply, last_lockup) == 188);
static_assert(offsetof(identify_controller_reply, firmware_build) == 190);
static_assert(offsetof(identify_controller_reply, safe_stripe) == 192);
static_assert(offsetof(identify_controller_reply, record_length) == 196);
static_assert(offsetof(identify_controller_reply, board_vendor) == 200);
static_assert(offsetof(identify_controller_reply, board_product) == 208);
static_assert(offsetof(identify_controller_reply, bytes228) == 228);
static_assert(offsetof(identify_controller_reply, yet_more_swapped_cables) == 234);
static_assert(offsetof(identify_controller_reply, byte236) == 236);
static_assert(offsetof(identify_controller_reply, word240) == 240);
static_assert(offsetof(identify_controller_reply, compile_date) == 244);
static_assert(offsetof(identify_controller_reply, compile_time) == 256);
static_assert(offsetof(identify_controller_reply, capabilities) == 268);
static_assert(offsetof(identify_controller_reply, option_rom_version) == 276);
static_assert(offsetof(identify_controller_reply, encryption_status) == 282);
static_assert(offsetof(identify_controller_reply, present_drive_map_copy) == 290);
static_assert(offsetof(identify_controller_reply, non_disk_map_copy) == 298);
// Guards the tail after the last pinned offset: 298 plus 4 bytes of map plus 4 reserved bytes is
// 306.
static_assert(sizeof(identify_controller_reply) == 306);

// Fills the record as it stands now.
void build_identify_controller(identify_controller_reply* reply);
u32 bmic_identify_controller(logical_request* request);
