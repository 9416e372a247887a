// Deferred drive-firmware update: a management tool writes an update record
// (the drive's identity, a script of commands and the firmware image) into
// the drive's reserved area and arms it; at the next start the background
// task finds the armed records, checks them against the drives and runs
// each record's script on its drive before host I/O begins.
//
// The record lies at reserved-area block 16384 and may reach up to block
// 25087; it is little-endian. Its first 204 bytes (header, status block and
// the head of the request block) are kept per drive in `status_data` while
// a run is in progress, and the host's commands change that copy then.
//
// The scan and the run happen in the BKGND task at its start; the host's
// commands (0x26, 0x27, 0x36, 0x37) run in the PARSE task. Neither holds the
// global lock across drive I/O.
#pragma once

#include "kernel/types.h"

struct logical_request;

// Where the record lies in the reserved area, in blocks, and its room.
constexpr u64 DDFF_PLACE = 16384;
constexpr u64 DDFF_AREA_BLOCKS = 25088 - DDFF_PLACE;
constexpr u64 DDFF_AREA_BYTES = DDFF_AREA_BLOCKS * 512;
constexpr u32 DDFF_HEAD_BYTES = 1024;  // headers are read and written in pieces of this size
constexpr u32 DDFF_RUN_COPY = 204;     // the part of a record kept per drive during a run
constexpr u32 DDFF_MAGIC = 0x436C4272;

// Record offsets.
enum ddff_record_offset : u32 {
  DDFF_H_MAGIC = 0,
  DDFF_H_LENGTH = 4,
  DDFF_H_CRC = 8,
  DDFF_H_STATUS_OFFSET = 12,
  DDFF_H_STATUS_LENGTH = 16,
  DDFF_H_STATUS_CRC = 20,
  DDFF_H_REQUEST_OFFSET = 24,
  DDFF_H_REQUEST_LENGTH = 28,
  DDFF_H_REQUEST_CRC = 32,
  DDFF_H_IMAGE_OFFSET = 36,
  DDFF_H_IMAGE_LENGTH = 40,
  DDFF_H_IMAGE_CRC = 44,
  DDFF_S_LENGTH = 48,
  DDFF_S_SUMMARY = 52,
  DDFF_S_STATUS = 56,
  DDFF_S_DATE = 68,
  DDFF_S_TIME = 72,
  DDFF_S_OLD_REVISION = 76,
  DDFF_S_DETAIL = 80,
  DDFF_R_LENGTH = 92,
  DDFF_R_FLAGS = 96,
  DDFF_R_NEW_REVISION = 136,
  DDFF_R_FORMAT = 140,
  DDFF_R_VENDOR = 144,
  DDFF_R_PRODUCT = 152,
  DDFF_R_APPLIES_TO = 168,
  DDFF_R_SERIAL = 172,
  DDFF_R_LIST_OFFSET = 192,
  DDFF_R_COUNT = 196,
  DDFF_R_SIZE = 200,
};
constexpr u32 DDFF_HEADER_LENGTH = 48;
constexpr u32 DDFF_STATUS_LENGTH = 44;
constexpr u32 DDFF_REQUEST_HEAD = 112;
constexpr u32 DDFF_COMMAND_SIZE = 40;
constexpr u32 DDFF_DETAIL_BYTES = 12;

// Drive status values (one at a time).
enum ddff_drive_status : u32 {
  DDFF_HOST_1 = 1,
  DDFF_REQUESTED = 2,
  DDFF_FLASHING = 4,
  DDFF_HOST_8 = 8,
  DDFF_COMPLETED = 16,
  DDFF_FAILED = 32,
  DDFF_HOST_64 = 64,
};
// Request flags (record offset 96).
enum ddff_request_flag : u32 {
  DDFF_FLAG_KEEP_REVISION = 0x1,  // the drive's recorded revision is not changed after success
  DDFF_FLAG_LOWER = 0x2,          // a lower revision may be installed
  DDFF_FLAG_SAME = 0x4,           // the same revision may be installed again
  DDFF_FLAG_3 = 0x8,
};
// ddff_state bits.
enum ddff_state_bit : u8 {
  DDFF_SCAN_DONE = 0x01,
  DDFF_STOPPED = 0x02,
  DDFF_RUNNING = 0x04,
  DDFF_ALL_FLAG_3 = 0x08,
  DDFF_DRIVE_FAILED = 0x10,
};

extern u8 ddff_state;
extern u8 status_data[32][DDFF_RUN_COPY];
extern u8 time_needed[32];
extern u32 ddff_num_drives_pending;
extern u32 ddff_num_drives_done;

// At the background task's start: finds the armed records and runs them.
void ddff_scan_drives(void);
// Reads `*length` bytes at the record's place + `offset` (blocks) into the
// buffer (DMA-reachable) and checks the record: 1 when it is valid and
// belongs to the drive (whatever revision the drive runs with
// `any_revision`), else 0.
u32 ddff_get_info(u8* buffer, u32* length, u32 drive, u32 offset, u32 any_revision);
// The host's SET_DRIVE_FW_STATUS and the run's own status changes; answers
// the request when there is one. `detail` (12 bytes or null) is stored with
// a change to 32.
void ddff_set_status(logical_request* request, u32 drive, u32 offset, u32 value, const u8* detail,
                     u32 write_through);
// SENSE_DRIVE_FW_STATUS: answers the request.
void ddff_sense_status(logical_request* request);
// `length` bytes at the record's place + `offset` (blocks), through a
// request pair of their own: the metadata status (above 3 failed).
u8 ddff_read_expansion(u8* buffer, u32 drive, u32 offset, u32 length);
u8 ddff_write_expansion(const u8* buffer, u32 drive, u32 offset, u32 length);
// Writes the current date and time into the records of the drives that
// wait for it.
void ddff_update_time(void);
// 1 unless the scan is over and no run is in progress.
u32 ddff_busy_using_drives(void);
