// Erase and sanitize: the overwrite of whole drives and volumes with a
// pattern in one, two or three passes, a SAS drive's own SANITIZE in place
// of an overwrite, their entries and state words (kept in the
// configuration so that they resume after a restart), the controller
// commands that start, stop and report them, and the console's request.
//
// `erase` and `erase_restart` run in the BKGND task, the commands in the
// PARSE task with background work suspended; `erase_abort`,
// `erase_set_fail_sanitize_drive` and `erase_clear_sanitize_params` come
// from the configuration, drive-failure and hot-plug code. Entries, words
// and erase_needed change under the global lock (taken when not held).
// The routines other subsystems call are declared with them:
// ris/ris_services.h, bkgnd/bkgnd.h, bkgnd/bkgnd_services.h and
// pal/hot_plug_services.h.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

constexpr u32 ERASE_DRIVES = 32;
constexpr u32 ERASE_UNITS = 64;
constexpr u32 ERASE_UNIT_ENTRY = 32;  // erase_abort's drive number for the unit's own erase
constexpr u32 ERASE_ANY_UNIT = 64;

// The state word, the same in memory, in the configuration and in the
// controller commands' buffer.
enum erase_word_field : u16 {
  ERASE_STATE_MASK = 0x0007,
  ERASE_PASS_MASK = 0x0018,      // pass (0-based); a host's sanitize request: the kind
  ERASE_PATTERN_MASK = 0x00E0,
  ERASE_SANITIZE_BIT = 0x0080,   // a drive's host request: sanitize instead of overwrite
  ERASE_PERCENT_MASK = 0x7F00,   // percent of the pass; after a failure or abort the reason
  ERASE_FINALLY = 0x8000,        // afterwards fail the drive, or delete the volume
};
constexpr u32 ERASE_PASS_SHIFT = 3, ERASE_PATTERN_SHIFT = 5, ERASE_PERCENT_SHIFT = 8;

enum erase_state_value : u8 {
  ERASE_NONE = 0,
  ERASE_QUEUED = 1,
  ERASE_RUNNING = 2,
  ERASE_COMPLETE = 3,
  ERASE_FAILED = 4,
  ERASE_ABORTED = 5,
};

// Reasons written into bits 8-15.
enum erase_reason : u8 {
  ERASE_REASON_COMPLETE = 100,
  ERASE_REASON_HOST_ABORT = 101,
  ERASE_REASON_DEVICE_FAILED = 102,
  ERASE_REASON_HOT_PLUG = 103,     // clears the state
  ERASE_REASON_NEW_LAYOUT = 104,   // clears the state
  ERASE_REASON_FAILED = 105,
};

// The word's end forms (over word & 0x80F8, or & 0x80FF for the failures).
constexpr u16 ERASE_DONE_FORM = 0x6403;
constexpr u16 ERASE_FAILED_FORM = 0x6904;
constexpr u16 ERASE_DEVICE_FAILED_FORM = 0x6604;
constexpr u16 ERASE_HOST_ABORT_FORM = 0x6505;

// erase_needed bits.
enum erase_needed_bits : u8 {
  ERASE_NEEDED_OVERWRITE = 0x01,
  ERASE_NEEDED_SANITIZE = 0x80,
};

// A drive's sanitize_capabilities.
enum sanitize_capability_bits : u8 {
  SANITIZE_CRYPTO_ERASE = 0x01,
  SANITIZE_BLOCK_ERASE = 0x02,
  SANITIZE_FOUND_RUNNING = 0x40,
  SANITIZE_NONE = 0x80,           // probed: none supported
};
// A drive's sanitize_state (drive_parms::erase_state).
enum sanitize_state_value : u8 {
  SANITIZE_IDLE = 0,
  SANITIZE_REQUESTED = 1,
  SANITIZE_RUNNING = 2,
  SANITIZE_RESUMED = 15,          // found running at start
  SANITIZE_HELD = 254,            // the hot-plug handling works on the drive
  SANITIZE_NOT_POSSIBLE = 255,
};
// A drive's sanitize_flags: the requested kind (bits 3-4) and a request.
constexpr u16 SANITIZE_FLAG_KIND = 0x0018;
constexpr u16 SANITIZE_FLAG_BLOCK = 0x0008;
constexpr u16 SANITIZE_FLAG_REQUESTED = 0x0080;

struct erase_entry {
  u64 next_block;
  u16 word;
};
extern erase_entry ep_p[ERASE_DRIVES];
extern erase_entry ep_l[ERASE_UNITS];
extern u8 erase_needed;
extern u8 EraseRetry;
extern u32 EraseRetryInterval;

// The SENSE_ERASE and ERASE buffer.
constexpr u32 ERASE_BUFFER_BYTES = 220;
constexpr u32 ERASE_PHYSICAL_AT = 28, ERASE_LOGICAL_AT = 92;
constexpr u32 ERASE_MIN_REQUEST_BYTES = 29;

// Word helpers.
inline u8 erase_state_of(u16 word) { return static_cast<u8>(word & ERASE_STATE_MASK); }
inline u32 erase_pass_of(u16 word) { return (word & ERASE_PASS_MASK) >> ERASE_PASS_SHIFT; }
inline u32 erase_pattern_of(u16 word) { return (word & ERASE_PATTERN_MASK) >> ERASE_PATTERN_SHIFT; }
inline u32 erase_percent_of(u16 word) { return (word & ERASE_PERCENT_MASK) >> ERASE_PERCENT_SHIFT; }
// Passes of the pattern: 2 and 3 as many, any other one.
inline u32 erase_passes_of(u16 word) {
  u32 p = erase_pattern_of(word);
  return p == 2 || p == 3 ? p : 1;
}
inline u16 erase_with_percent(u16 word, u32 percent) {
  return static_cast<u16>((word & ~ERASE_PERCENT_MASK) | ((percent & 0x7F) << ERASE_PERCENT_SHIFT));
}
inline bool erase_in_progress(u16 word) {
  u8 s = erase_state_of(word);
  return s == ERASE_QUEUED || s == ERASE_RUNNING;
}

// The overall percent of a multi-pass erase in bits 8-14 (SENSE_ERASE).
u16 erase_adjust_percent_complete(u16 word);
// Fills `blocks` sectors of a write buffer for the piece at `block`.
void erase_fill_pattern_buffer(void* buffer, u32 blocks, u16 word, u64 block);
// 1 when the drive's own erase runs, or a running volume erase covers it.
u32 drive_being_erased(u32 drive);
// The controller commands 0xE4 and 0xE5; each returns 1.
u32 bmic_erase_invoke(logical_request* request);
u32 bmic_erase_sense(logical_request* request);
// The console's "test erase pattern=<p> {pdrive=<d> | unit=<u>}".
int erase_cli_handler(int argc, char** argv, int* lengths);

// Sanitize (bkgnd/erase_sanitize.cpp).
u32 sanitize_drive(u32 drive, u32 capabilities);
u32 erase_sense_sanitize_support_SAS(physical_request* preq, logical_request* lreq, u8* buffer, u32 drive);
u32 erase_sense_sanitize_progress_SAS(u32 drive);
u32 erase_recover_sanitize_state(u32 drive);
u32 erase_sanitize_needed(void);
u32 erase_sanitize_running_SAS(physical_request* preq, logical_request* lreq, u32 drive);
// Discovery's probe of a SAS drive (with its own request and buffer).
void erase_probe_discovered_drive(u32 drive, physical_request* preq, u8* buffer);

// Shared by the erase sources: the word written back to the
// configuration, the drive's erase mark, and bit 7 of erase_needed
// dropped when no drive is set for sanitizing.
void erase_store_drive_word(u32 drive);
void erase_store_unit_word(u32 unit);
void erase_mark_drive(u32 drive);
void erase_drop_sanitize_needed(void);
// Commands the erase has sent to drives and volumes: a step that sent none
// (it only waits for a sanitize's next poll) gives the processor up.
extern u32 erase_commands_sent;
