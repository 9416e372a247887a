// The lockup: the firmware's fatal stop.
//
// A fatal check takes four steps: lockup_save_ints_enabled, take the global
// lock, print the LOCKUP (or ASSERT) line, HAL_CO_LockUp. lockup_at and
// assert_failed_at do all four; FW_LOCKUP and FW_ASSERT fill in the place.
//
// HAL_CO_LockUp never returns. It keeps the global lock, prints the code and
// its name, records the first lockup here and in the history of the local
// non-volatile memory, stops the firmware's tick, tells the platform that the
// machine has stopped and then only serves the text console.
#pragma once

#include <cstddef>

#include "kernel/types.h"

// Lockup codes (8-bit values carried in a u32). Several older names of the
// runtime share a value with the name the code table prints.
enum lockup_code : u32 {
  HAL_UNCORRECTABLE_ECC_ERROR = 17,
  HAL_PCI_ERROR = 18,
  HAL_SHIM_ASSERT_ERROR = 19,
  HAL_INIT_FAILED = 19,
  HAL_COP1_ASSERT_ERROR = 20,
  HAL_COP2_ASSERT_ERROR = 21,
  HAL_BAD_DMA_CDB = 22,
  HAL_BOGUS_DATA_AT_RESET = 23,
  HAL_SPURIOUS_INTERRUPT = 24,
  HAL_API_UNEXPECTED_FAILURE = 25,
  HAL_CACHE_NOT_RESPONDING = 31,
  LU_UNHANDLED_INTERRUPT_CRITICAL_INPUT = 128,
  LU_UNHANDLED_INTERRUPT_MACHINE_CHECK = 129,
  LU_UNHANDLED_INTERRUPT_DATA_STORAGE = 130,
  LU_UNHANDLED_INTERRUPT_INSTRUCTION_STORAGE = 131,
  LU_UNHANDLED_INTERRUPT_EXTERNAL_INPUT = 132,
  LU_UNHANDLED_INTERRUPT_ALIGNMENT = 133,
  LU_UNHANDLED_INTERRUPT_PROGRAM = 134,
  LU_UNHANDLED_INTERRUPT_RESERVED_IVOR7 = 135,
  LU_UNHANDLED_INTERRUPT_SYSTEM_CALL = 136,
  LU_UNHANDLED_INTERRUPT_RESERVED_IVOR9 = 137,
  LU_UNHANDLED_INTERRUPT_DECREMENTER = 138,
  LU_UNHANDLED_INTERRUPT_FIXED_INTERVAL_TIMER = 139,
  LU_UNHANDLED_INTERRUPT_WATCHDOG_TIMER = 140,
  LU_UNHANDLED_INTERRUPT_DATA_TLB_ERROR = 141,
  LU_UNHANDLED_INTERRUPT_INSTRUCTION_TLB_ERROR = 142,
  LU_UNHANDLED_INTERRUPT_DEBUG = 143,
  LU_MEM_INVALID_CFG = 160,
  LU_MEM_INVALID_MOVE = 161,
  LU_MEM_BAD_ADDR = 162,
  LU_MEM_ALLOC_PHYSICAL_STARTUP = 163,
  LU_MEM_PHYSICAL_POOL_UNAVAILABLE = 164,
  LU_MEM_LOGICAL_POOL_UNAVAILABLE = 165,
  LU_MEM_COMMAND_POOL_UNAVAILABLE = 166,
  LU_SMGR_ROOT_MALLOC_ERROR = 167,
  LU_SMGR_ABORT_ERROR = 168,
  LU_SMGR_TIMEOUT_ERROR = 169,
  LU_SMGR_FREE_ERROR = 170,
  LU_SMGR_RESET_TARGET_ERROR = 171,
  LU_SMGR_RESET_BUS_ERROR = 172,
  LU_SMGR_REJECTED_IOP = 173,
  LU_NU_ACTIVATE_HISR = 174,
  LU_NU_INVALID_TASK_ID = 175,
  LU_NU_RECV_MAILBOX = 176,
  LU_QUEUE_RECEIVE_FAILED = 176,
  LU_NU_SEND_MAILBOX = 177,
  LU_QUEUE_SEND_FAILED = 177,
  LU_NU_HISR_CMD_UNAVAILABLE = 178,
  LU_NU_HISR_SCSI_UNAVAILABLE = 179,
  LU_THREAD_OUT_OF_ORDER = 180,
  LU_THREAD_UNAVAILABLE = 181,
  LU_NU_HISR_POWER_UNAVAILABLE = 182,
  LU_RIS_MALLOC_ERROR = 183,
  LU_RIS_INVALID_FAIL_DRIVE = 184,
  LU_SG_BAD_ELEMENT = 185,
  LU_SG_BAD_LIST = 186,
  LU_REQ_INVALID_LIST_TYPE = 187,
  LU_REQ_INVALID_INTERNAL = 188,
  LU_REQ_NOT_OUTSTANDING = 189,
  LU_REQ_ALREADY_OUTSTANDING = 190,
  LU_REQ_EXCESS_COMPLETIONS = 191,
  LU_REQ_NEGATIVE_CURRENT_COUNT = 192,
  LU_HW_POST_ERROR = 192,
  LU_REQ_ALREADY_PENDING_TEST = 193,
  LU_REQ_WRITE_THRU_COUNT = 194,
  LU_REQ_INVALID_XFER_TYPE = 195,
  LU_REQ_INVALID_UNIT = 196,
  LU_REQ_INVALID_REBUILD_STATE = 197,
  LU_REQ_INVALID_STRIPE_TO_UNLOCK = 198,
  LU_REQ_INVALID_PHYSICAL_OP = 199,
  LU_REQ_INVALID_IOP_TIMEOUT = 200,
  LU_REQ_EXCESS_LOGICAL_COMPLETIONS = 201,
  LU_TAPE_PARAMS_DONT_EXIST = 202,
  LU_MEM_ZLPALLOC_FAILED = 203,
  LU_BAD_SCSI_OPCODE = 204,
  LU_BAD_SCSI_BUS_NUMBER = 205,
  LU_HW_SCSI_CHIP_PCI_ERROR = 206,
  LU_NULL_PAL_PTR = 207,
  LU_MEMORY_ALLOC_FAILED = 207,
  LU_PHY_CONTROL_FAILED = 211,
  LU_ON_BOARD_EXP_FAILED = 212,
  LU_DROP_DEAD = 221,
  LU_XRRAM_ZERO_FREE_COUNT = 224,
  LU_XRRAM_INVALID_XFER_SIZE = 225,
  LU_FAULT_INJECTION = 226,
  LU_ASSERTION_ERROR = 227,
  LU_SG_LIST_TOO_MANY_ELEMENTS = 228,
  LU_INVALID_BACKUP_DRIVE = 229,
  LU_MPI_INVALID_STATE = 230,
  LU_MPI_INVALID_PTR = 231,
  DLU_STARTUP_DISABLED = 232,
  DLU_MEMORY_CORR_ERR = 233,
  LU_PAL_EVENT_OVERFLOW = 234,
  LU_MPI_INVALID_REQ = 235,
  LU_MPI_INTERNAL_FAILED = 236,
  LU_MPI_RESET_FAILED = 237,
  LU_SMGR_RESET_LOGUNIT_ERROR = 238,
  LU_CLI_FORCED_LOCKUP = 239,
  LU_INVALID_CALLBACK_STATE = 240,
  LU_UNEXPECTED_PROGRAM_ERROR = 252,
  LU_INVALID_BOARD = 253,
  LU_NO_A1_LSI_SUPPORT = 255,
};

// The name the lockup lines print for a code; "Other" for a code without one.
[[nodiscard]] const char* lockup_code_name(u32 code);

// ---------------------------------------------------------------------------
// The lockup record in the local non-volatile memory image
// (local_nvram_contents; byte offsets, little-endian values).

constexpr u32 LOCKUP_HISTORY_OFFSET = 138;
constexpr u32 LOCKUP_HISTORY_ENTRIES = 16;
constexpr u32 LOCKUP_LAST_CODE_OFFSET = 415;
constexpr u32 LOCKUP_REGISTERS_OFFSET = 764;     // reserved up to 835
constexpr u32 LOCKUP_REGISTERS_PRINTED = 10;     // words print_last_lockup shows
constexpr u32 LOCKUP_REGISTERS_END = 836;

// One history entry. Before start-up completes the first field holds the low
// byte of the status-LED word and the last field 0.
struct lockup_history_entry {
  u16 detail_high;      // or the LED byte before start-up
  u16 code;             // 0 = empty slot
  u32 update_counter;   // of the configuration image; 0 before start-up
  u16 revision;         // firmware major * 100 + minor
  u16 detail_low;       // 0 before start-up
};
static_assert(sizeof(lockup_history_entry) == 12);
static_assert(offsetof(lockup_history_entry, code) == 2);
static_assert(offsetof(lockup_history_entry, update_counter) == 4);
static_assert(offsetof(lockup_history_entry, revision) == 8);
static_assert(offsetof(lockup_history_entry, detail_low) == 10);
constexpr u32 LOCKUP_HISTORY_ENTRY_SIZE = sizeof(lockup_history_entry);
static_assert(LOCKUP_HISTORY_OFFSET + LOCKUP_HISTORY_ENTRIES * LOCKUP_HISTORY_ENTRY_SIZE == 330);
static_assert(LOCKUP_REGISTERS_OFFSET + LOCKUP_REGISTERS_PRINTED * 4 <= LOCKUP_REGISTERS_END);
static_assert(LOCKUP_REGISTERS_END <= 4096);

// ---------------------------------------------------------------------------
// State of this run

extern u32 current_lockup_code;    // the first lockup's code; 0 = none yet
extern u32 current_lockup_detail;
extern u32 current_lockup_time;    // the LP timer at the first lockup (what ages are measured to)
extern u32 lockup_ints_enabled;    // saved by lockup_save_ints_enabled
extern u8 last_lockup_saved;       // the code clear_last_lockup took away

// ---------------------------------------------------------------------------
// Operations

// Saves whether the caller runs without the global lock (1) or holds it (0).
u32 lockup_save_ints_enabled(void);
[[noreturn]] void HAL_CO_LockUp(u32 code, u32 detail);
[[noreturn]] void lockup_at(const char* function, const char* file, u32 line, u32 code, u32 detail);
[[noreturn]] void assert_failed_at(const char* expression, const char* function, const char* file, u32 line);

#define FW_LOCKUP(code, detail) lockup_at(__func__, __FILE__, __LINE__, (code), (detail))
#define FW_ASSERT(expr)                                             \
  do {                                                              \
    if (!(expr)) assert_failed_at(#expr, __func__, __FILE__, __LINE__); \
  } while (0)

// Appends an entry to the history and writes the image back. `value` is the
// status-LED word, used before start-up completes.
void log_in_local_nvram(u8 code, u32 value, u32 detail);
// Byte 415 of the image if set, else the code clear_last_lockup removed.
[[nodiscard]] u32 get_last_lockup(void);
void print_last_lockup(void);
// Removes the last code (byte 415 only) and writes the image back; returns
// the write's result (non-zero when written).
int clear_last_lockup(void);

