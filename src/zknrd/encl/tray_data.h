// The drive carriers' tray data: a 250-byte record in each carrier's EEPROM
// that travels with the drive (the controller that last held it, its array,
// its error counters, its enclosure and, when it failed, why and when).
// The controller refreshes the record when drives appear and when the host
// reports its state, and writes and write-protects a failure record so that
// a later event does not erase the first cause.
//
// Numbers in the record are big-endian; texts are blank- or zero-padded
// without a terminator. Saving runs in a firmware task without the global
// lock (it waits for the carrier): the PAL_EVENT and ERROR tasks with their
// reserved buffers, any other task with a buffer from memory pool 1.
#pragma once

#include <cstddef>

#include "kernel/types.h"

constexpr u32 TRAY_DATA_SIZE = 250;
// The carrier EEPROM: two 128-byte pages behind page register 7, seen
// through the register window 128-255.
constexpr u32 TRAY_EEPROM_SIZE = 256;
constexpr u32 TRAY_EEPROM_PAGE = 128;
constexpr u8 TRAY_EEPROM_WINDOW = 128;

constexpr u8 TRAY_RECORD_VERSION = 1;
// ctrl_info.info_type
constexpr u8 TRAY_INFO_REFRESH = 235;
constexpr u8 TRAY_INFO_EVENT = 236;
// ctrl_info.save_reason
constexpr u32 TRAY_SAVE_FAILURE = 1;
constexpr u32 TRAY_SAVE_PREDICTIVE = 2;
constexpr u32 TRAY_SAVE_REFRESH = 4;
// Enclosure info types and the target info type of a record without drive
// data.
constexpr u8 TRAY_ENCL_JBOD = 1;
constexpr u8 TRAY_ENCL_DIRECT = 2;
constexpr u8 TRAY_TARGET_DRIVE = 1;
constexpr u8 TRAY_TARGET_NONE = 255;
// The failure reason of a carrier whose drive was not brought in.
constexpr u32 TRAY_FAIL_INSTALL_NOT_FOUND = 0x43;

struct tray_ctrl_info {
  u8 info_type;                              // 2
  u8 save_reason;                            // 3
  u8 ctrl_id[4];                             // 4: PCI subsystem id
  u8 ctrl_fw_version[4];                     // 8: firmware revision text
  u8 server_serial_number[16];               // 12
  u8 logical_drive_counter;                  // 28
  u8 physical_drives_in_array;               // 29
  u8 ctrl_bit_field;                         // 30: bit 0 boot volume, bit 1 several paths
  u8 link_event_bit_field;                   // 31
  u8 total_drives_present[2];                // 32
  u8 fault_tolerance[2];                     // 34: two characters
  u8 unit_number_of_largest_ld[2];           // 36
  u8 reserved38[2];
  u8 strip_size_of_largest_ld[4];            // 40: bytes
  u8 num_expanders;                          // 44
  u8 drive_failure_reason_code;              // 45
  u8 connection_rate;                        // 46
  u8 hot_plug_count[2];                      // 47
  u8 mp_reference_time[4];                   // 49
  u8 mp_sectors_read[8];                     // 53
  u8 mp_recovered_read_errors[4];            // 61
  u8 mp_recovered_read_errors_with_ecc[8];   // 65
  u8 mp_hard_read_errors[4];                 // 73
  u8 mp_number_of_writes[8];                 // 77
  u8 mp_number_recoverd_writes[4];           // 85
  u8 mp_number_write_hard_errors[4];         // 89
  u8 mp_timeouts[2];                         // 93
  u8 reserved95[2];
  u8 mp_recovers_failed_reads[2];            // 97
  u8 mp_recovers_failed_writes[2];           // 99
  u8 mp_not_ready_failures[4];               // 101
  u8 mp_hardware_errors[2];                  // 105
  u8 mp_aborted_command_failures[2];         // 107
  u8 reserved109[12];
};

struct tray_direct_encl_info {
  u8 backplane_id[2];  // 122
};

struct tray_jbod_info {
  u8 pid[16];                // 122: product id of the enclosure processor
  u8 sep_a_fw[4];            // 138
  u8 sep_b_fw[4];            // 142
  u8 reserved146;
  u8 highest_fan_speed;      // 147
  u8 highest_temperature;    // 148
};

struct tray_target_info {
  u8 info_type;                    // 153
  u8 device_modle_number[12];      // 154
  u8 firmware_version[4];          // 166
  u8 serial_number[20];            // 170
  u8 primary_wwid[8];              // 190
  u8 reserved198[8];
  u8 controller_port_number[2];    // 206: the box's port characters
  u8 box_number;                   // 208
  u8 bay_nubmer;                   // 209
  u8 switch_location;              // 210
  u8 num_hops_to_target;           // 211
  u8 sw_A_SEP_FW[4];               // 212
  u8 sw_B_SEP_FW[4];               // 216
  u8 target_bit_field;             // 220: bit 0 drive write cache on
  u8 power_on_minutes[4];          // 221
  u8 time_of_failure[5];           // 225: year + 48, month, day, hour, minute
  u8 temperature;                  // 230
  u8 smart_trip_ascq;              // 231
  u8 sk_asc_ascq[3];               // 232
  u8 portA_B_link_rate;            // 235
  u8 count_of_initiatiors;         // 236
};

struct tray_data {
  u8 record_version;       // 0
  u8 vc_firmware_version;  // 1: carrier register 2 when written
  tray_ctrl_info ctrl_info;
  u8 encl_info_type;       // 121: TRAY_ENCL_*
  union {
    tray_direct_encl_info direct_encl_info;
    tray_jbod_info jbod_info;
  };
  u8 reserved149[4];
  tray_target_info target_info;
  u8 reserved237[12];
  u8 check_sum;            // 249: the 250 bytes sum to 0
};
static_assert(sizeof(tray_data) == TRAY_DATA_SIZE);
static_assert(offsetof(tray_data, vc_firmware_version) == 1);
static_assert(offsetof(tray_data, ctrl_info.info_type) == 2);
static_assert(offsetof(tray_data, ctrl_info.save_reason) == 3);
static_assert(offsetof(tray_data, ctrl_info.ctrl_id) == 4);
static_assert(offsetof(tray_data, ctrl_info.ctrl_fw_version) == 8);
static_assert(offsetof(tray_data, ctrl_info.server_serial_number) == 12);
static_assert(offsetof(tray_data, ctrl_info.logical_drive_counter) == 28);
static_assert(offsetof(tray_data, ctrl_info.physical_drives_in_array) == 29);
static_assert(offsetof(tray_data, ctrl_info.ctrl_bit_field) == 30);
static_assert(offsetof(tray_data, ctrl_info.link_event_bit_field) == 31);
static_assert(offsetof(tray_data, ctrl_info.total_drives_present) == 32);
static_assert(offsetof(tray_data, ctrl_info.fault_tolerance) == 34);
static_assert(offsetof(tray_data, ctrl_info.unit_number_of_largest_ld) == 36);
static_assert(offsetof(tray_data, ctrl_info.strip_size_of_largest_ld) == 40);
static_assert(offsetof(tray_data, ctrl_info.num_expanders) == 44);
static_assert(offsetof(tray_data, ctrl_info.drive_failure_reason_code) == 45);
static_assert(offsetof(tray_data, ctrl_info.connection_rate) == 46);
static_assert(offsetof(tray_data, ctrl_info.hot_plug_count) == 47);
static_assert(offsetof(tray_data, ctrl_info.mp_reference_time) == 49);
static_assert(offsetof(tray_data, ctrl_info.mp_sectors_read) == 53);
static_assert(offsetof(tray_data, ctrl_info.mp_recovered_read_errors) == 61);
static_assert(offsetof(tray_data, ctrl_info.mp_recovered_read_errors_with_ecc) == 65);
static_assert(offsetof(tray_data, ctrl_info.mp_hard_read_errors) == 73);
static_assert(offsetof(tray_data, ctrl_info.mp_number_of_writes) == 77);
static_assert(offsetof(tray_data, ctrl_info.mp_number_recoverd_writes) == 85);
static_assert(offsetof(tray_data, ctrl_info.mp_number_write_hard_errors) == 89);
static_assert(offsetof(tray_data, ctrl_info.mp_timeouts) == 93);
static_assert(offsetof(tray_data, ctrl_info.mp_recovers_failed_reads) == 97);
static_assert(offsetof(tray_data, ctrl_info.mp_recovers_failed_writes) == 99);
static_assert(offsetof(tray_data, ctrl_info.mp_not_ready_failures) == 101);
static_assert(offsetof(tray_data, ctrl_info.mp_hardware_errors) == 105);
static_assert(offsetof(tray_data, ctrl_info.mp_aborted_command_failures) == 107);
static_assert(offsetof(tray_data, ctrl_info.reserved109) == 109);
static_assert(offsetof(tray_data, encl_info_type) == 121);
static_assert(offsetof(tray_data, direct_encl_info.backplane_id) == 122);
static_assert(offsetof(tray_data, jbod_info.pid) == 122);
static_assert(offsetof(tray_data, jbod_info.sep_a_fw) == 138);
static_assert(offsetof(tray_data, jbod_info.sep_b_fw) == 142);
static_assert(offsetof(tray_data, jbod_info.highest_fan_speed) == 147);
static_assert(offsetof(tray_data, jbod_info.highest_temperature) == 148);
static_assert(offsetof(tray_data, target_info.info_type) == 153);
static_assert(offsetof(tray_data, target_info.device_modle_number) == 154);
static_assert(offsetof(tray_data, target_info.firmware_version) == 166);
static_assert(offsetof(tray_data, target_info.serial_number) == 170);
static_assert(offsetof(tray_data, target_info.primary_wwid) == 190);
static_assert(offsetof(tray_data, target_info.controller_port_number) == 206);
static_assert(offsetof(tray_data, target_info.box_number) == 208);
static_assert(offsetof(tray_data, target_info.bay_nubmer) == 209);
static_assert(offsetof(tray_data, target_info.switch_location) == 210);
static_assert(offsetof(tray_data, target_info.num_hops_to_target) == 211);
static_assert(offsetof(tray_data, target_info.sw_A_SEP_FW) == 212);
static_assert(offsetof(tray_data, target_info.sw_B_SEP_FW) == 216);
static_assert(offsetof(tray_data, target_info.target_bit_field) == 220);
static_assert(offsetof(tray_data, target_info.power_on_minutes) == 221);
static_assert(offsetof(tray_data, target_info.time_of_failure) == 225);
static_assert(offsetof(tray_data, target_info.temperature) == 230);
static_assert(offsetof(tray_data, target_info.smart_trip_ascq) == 231);
static_assert(offsetof(tray_data, target_info.sk_asc_ascq) == 232);
static_assert(offsetof(tray_data, target_info.portA_B_link_rate) == 235);
static_assert(offsetof(tray_data, target_info.count_of_initiatiors) == 236);
static_assert(offsetof(tray_data, reserved237) == 237);
static_assert(offsetof(tray_data, check_sum) == 249);

// The record's bytes at an offset of the EEPROM (offset + length at most
// 256): 1 when the whole length moved. A directly attached drive's carrier
// is reached over I2C one page at a time, a drive in an SES box through its
// enclosure processor.
u32 get_tray_data(u32 drive, u8* buffer, u32 offset, u32 length);
u32 put_tray_data(u32 drive, const u8* buffer, u32 offset, u32 length);
// The same at offset 0 by box and bay (length at most 256).
u32 get_tray_data_box_bay(u32 box, u32 bay, u8* buffer, u32 length);
u32 put_tray_data_box_bay(u32 box, u32 bay, const u8* buffer, u32 length);

// Writes the drive's record for a failure (save reason 1 with the failure
// reason), a predictive failure (2, with the ASCQ) or a refresh of the
// controller part (4), under the protection rules of failure records.
// `unused` is ignored.
void save_vesta_carrier_tray_data(u32 drive, u32 failure_reason, u32 save_reason, u32 unused, u32 ascq);
// A refresh (save reason 4) of every drive's record (the first clock
// setting of a run and a new server serial number).
void save_vctd_all_drives(void);
// A failure record (reason 0x43) for the carrier in a bay whose drive was
// not brought in. Nothing in the running firmware calls it: the drive
// install check that would is not part of this firmware.
void save_vc_tray_data_inst_not_found(u32 box, u32 bay);
// Prints the drive's record, one field a line.
void display_tray_data(u32 drive);

// The 8-bit two's complement that makes the first 249 bytes and it sum to 0.
u8 tray_data_check_sum(const u8* record);
// Failure reasons a protected failure record may be replaced over.
bool tray_failure_replaceable(u32 reason);
