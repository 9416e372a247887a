// What the ERROR task's files share among themselves: the task's private
// records, the one-command helper every recovery command goes through, the
// remap record in the configuration image, and the classification steps.
// ERROR task context unless a function says otherwise; the global lock is
// not held across calls that wait for a drive.
#pragma once

#include "core/wire.h"
#include "kernel/types.h"

struct logical_data;
struct logical_request;
struct physical_request;
struct ris_array_config;

// Reasons the recovery fails a drive with.
enum recover_fail_reason : u8 {
  FAIL_REMAP_IMPOSSIBLE = 5,
  FAIL_REMAP_AT_LOAD = 6,
  FAIL_RESET_LIMIT_ERROR = 7,
  FAIL_ADAPTER_DEVICE_FAULT = 8,
  FAIL_MEDIUM_FATAL = 9,
  FAIL_MEDIUM_AFTER_RETRIES = 10,
  FAIL_NOT_READY_CAUSE = 11,
  FAIL_NOT_READY_AGAIN = 12,
  FAIL_HARDWARE = 13,
  FAIL_ABORTED_AFTER_RETRIES = 14,
  FAIL_DATA_PROTECT = 15,
  FAIL_SPIN_UP = 16,
  FAIL_REMOVED = 20,
  FAIL_REMAP_WRITE_RETRY = 29,
  FAIL_DEFERRED_SENSE = 31,
  FAIL_REDUNDANT_WRITE = 43,
};

// Monitor counters the recovery counts.
enum recover_monitor_counter : u32 {
  MP_RECOVERED_READ = 6,
  MP_RECOVERED_READ_ERRORS = 7,
  MP_RECOVERED_PREDICTED = 8,
  MP_WRITE_MEDIUM = 9,
  MP_RECOVERED_WRITE = 10,
  MP_REMAPPED = 13,
  MP_RESET_ERRORS = 14,
  MP_REMAP_FAILED = 18,
  MP_HARD_MEDIUM = 19,
  MP_NOT_READY = 20,
  MP_LINK_ERRORS = 21,
  MP_REMAP_WRITE_FAILED = 24,
  MP_HARDWARE = 25,
  MP_DEVICE_FAULT = 26,
  MP_ABORTED = 27,
  MP_SPIN_UP_FAILED = 28,
  MP_SMART_TRIP = 31,
  MP_MARKED_BAD = 32,
};

// Adapter error codes the recovery knows (the drive-adapter layer sets them).
enum recover_adapter_error : u8 {
  IOP_SELECTION = 2,
  IOP_CHECK_CONDITION = 4,
  IOP_RESET_NEEDED = 10,
  IOP_TIMED_OUT = 11,
  IOP_RETRYABLE = 14,
  IOP_LINK_FAULT = 15,
  IOP_DEVICE_FAULT = 16,
  IOP_LINK_LOST = 20,
  IOP_BUSY = 23,
  IOP_RETRYABLE_PATH = 46,
  IOP_NOT_SENT = 255,
};

// The task's private records (error_handling_init allocates them).
extern physical_request* ure_physical_block_request;
extern void* ure_recovery_phys_block_buffer;
extern void* err_task_vc_registers;
extern void* err_task_tray_data;
extern physical_request* last_failed_request;
extern physical_request* active_recover_request;
// The task's queue of failed requests (next_recover).
extern physical_request* recover_q_head;
extern physical_request* recover_q_tail;
extern u32 active_recover_start_time;
extern u32 recover_requests_total;
extern u32 recover_status;
extern u32 last_expander_check_time;

// One command of the task to a drive through recover_logical, waited for:
// `cdb` of `cdb_length` bytes, `bytes` of data at `buffer` in `direction`
// (TRANSFER_TO_DRIVE or TRANSFER_FROM_DRIVE; 0 none), in `request`. Up to
// `attempts` tries (a medium error, a timeout, a gone device or a transfer
// that may not be retried end them). The driver status.
u8 recovery_command(physical_request* request, u32 drive, const u8* cdb, u32 cdb_length, void* buffer, u32 bytes,
                    u32 direction, u32 attempts);
// READ or WRITE of one 512-byte block (10-byte form below 0xFFFFFFFF).
u8 recovery_block_io(physical_request* request, u32 drive, u64 block, void* buffer, bool write, u32 attempts);
// Set by regen_lock_stripe: the last call took a lock of its own (one the
// request's logical request already held is not taken again).
extern bool regen_lock_taken;
// fail_drive for the recovery: once the tasks are told to stop, a command
// left unsent or unanswered says nothing of the drive, which is kept.
void recovery_fail_drive(u32 drive, physical_request* r, u32 reason);
// REZERO UNIT to a drive that is not SATA (SATA drives take none).
void recover_rezero(u32 drive);

// The remap record in the configuration image: in-progress flag (0x638),
// unit (0x639), drive (0x63A), record (0x63B: 0 current, 1 pre-expand),
// blocks listed (0x63C), the list (0x640, eight u64) and the blocks done
// (0x6C0).
constexpr u32 REMAP_LIST_ENTRIES = 8;
struct remap_record {
  u8* pending;
  u8* unit;
  u8* drive;
  u8* record;
  u8* listed;
  u64* list;
  u16* done;
};
remap_record remap_record_of(ris_array_config* array);
// Blocks the last remap_listed_sectors could not rebuild and made
// unreadable instead.
extern u32 remap_blocks_marked;
// The unit record the remap names (current or pre-expand).
logical_data* remap_unit_record(const remap_record& r);

// A VERIFY of the forms the firmware sends (its reads and writes are
// core/wire.h's scsi_is_read and scsi_is_write).
inline bool cdb_is_verify(u8 op) { return op == OP_VERIFY_10 || op == OP_VERIFY_16; }
// The CDB's first block and block count (READ, WRITE, VERIFY 10 and 16).
u64 cdb_block(const u8* cdb);
u32 cdb_count(const u8* cdb);
// The drive that answered the request (its spare or itself).
u32 answering_drive(const physical_request* request);
// The device is going away (device-table state bits 0x88).
bool device_gone(u32 drive);
