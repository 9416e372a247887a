// Tape and other non-disk devices in drive slots: the cached inquiry data of
// a tape (standard inquiry, unit serial number, the vendor page) kept per
// slot, its refresh at bring-up and before it is reported, and the
// controller command that reports a device's three inquiries (TAPE_INQ).
//
// Task context (the inquiries wait for the device); the cache is changed
// by one task at a time (the PARSE task, or bring-up before it).
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// One cached inquiry: the outcome of the command, then its data.
constexpr u32 TAPE_INQ_STANDARD_DATA = 68;
constexpr u32 TAPE_INQ_SERIAL_DATA = 44;
constexpr u32 TAPE_INQ_VENDOR_DATA = 36;
constexpr u32 TAPE_INQ_RECORD_HEADER = 10;
constexpr u32 TAPE_INQ_BLOCK_SIZE = 178;
constexpr u32 TAPE_INQ_STANDARD_AT = 0;
constexpr u32 TAPE_INQ_SERIAL_AT = 78;
constexpr u32 TAPE_INQ_VENDOR_AT = 132;
// The TAPE_INQ reply: a count of sections, then the three records.
constexpr u32 TAPE_INQ_REPLY_SIZE = 802;
constexpr u32 TAPE_INQ_REPLY_STANDARD = 4;
constexpr u32 TAPE_INQ_REPLY_SERIAL = 270;
constexpr u32 TAPE_INQ_REPLY_VENDOR = 536;
constexpr u8 VPD_VENDOR_INQUIRY = 0xCC;

// Per drive slot, the cached records (null until first filled).
extern u8* spl_inq_struct_ptr[32];

// 1 when the slot holds a tape device (a non-disk device of inquiry type 1).
u32 tape_drive_present(u32 drive);
// Frees the slot's cached records and clears its non-disk mark.
void clear_tape_drive_params(u32 drive);
// Fills the slot's cache (taking it when missing) and takes the serial
// number from it. `buffer` is transfer memory of at least 68 bytes.
void get_tape_drive_params(u32 drive, physical_request* request, u8* buffer);
// The three inquiries into records of a block: each record cleared first,
// the data copied when the command ended with a status below 3, the
// command's error fields when it failed with an adapter error.
void get_inquiry_data(u32 drive, u8* record, physical_request* request, u8* buffer);
void get_serial_number(u32 drive, u8* record, physical_request* request, u8* buffer);
void get_tvx_inq_data(u32 drive, u8* record, physical_request* request, u8* buffer);

// TAPE_INQ (0x92): the device's three inquiries for the host; 1 (finished).
u32 bmic_tape_special_inquiry(logical_request* request);
