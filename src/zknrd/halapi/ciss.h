// The CISS interface between the host driver and the firmware: the command
// list and error information formats (in host memory), the firmware's record
// of an accepted command, and the 196-byte configuration table.
#pragma once

#include <cstddef>

#include "kernel/types.h"

// Command status codes of the error information record.
enum ciss_command_status : u16 {
  CMD_SUCCESS = 0,
  CMD_TARGET_STATUS = 1,  // SCSI status and sense data valid
  CMD_DATA_UNDERRUN = 2,
  CMD_DATA_OVERRUN = 3,
  CMD_INVALID = 4,
  CMD_PROTOCOL_ERR = 5,
  CMD_HARDWARE_ERR = 6,
  CMD_CONNECTION_LOST = 7,
  CMD_ABORTED = 8,
  CMD_ABORT_FAILED = 9,
  CMD_UNSOLICITED_ABORT = 10,
  CMD_TIMEOUT = 11,
  CMD_UNABORTABLE = 12,  // error without further information
  CMD_TASK_PRESENT = 13,  // a task-management query found the task
};

// A scatter-gather descriptor: 16 bytes.
constexpr u32 CISS_SG_CHAIN = 0x80000000u;  // names a further array of descriptors
struct __attribute__((packed)) SGDescriptor_struct {
  u64 address;  // low word first
  u32 length;
  u32 flags;
};
static_assert(sizeof(SGDescriptor_struct) == 16);

// Request types, task attributes and directions of the type byte.
enum : u8 {
  CISS_TYPE_COMMAND = 0,
  CISS_TYPE_MESSAGE = 1,
  CISS_ATTR_SIMPLE = 4,
  CISS_XFER_NONE = 0,
  CISS_XFER_WRITE = 1,
  CISS_XFER_READ = 2,
  CISS_XFER_RSVD = 3,
};
inline constexpr u8 ciss_type_byte(u8 type, u8 attribute, u8 direction) {
  return static_cast<u8>((type & 7) | ((attribute & 7) << 3) | ((direction & 3) << 6));
}
inline constexpr u8 ciss_request_type(u8 type_byte) { return type_byte & 7; }
inline constexpr u8 ciss_task_attribute(u8 type_byte) { return (type_byte >> 3) & 7; }
inline constexpr u8 ciss_direction(u8 type_byte) { return (type_byte >> 6) & 3; }

constexpr u32 CISS_SG_IN_HOST_BLOCK = 32;  // descriptors in the host driver's command blocks
constexpr u32 CISS_ERROR_INFO_SIZE = 272;
constexpr u32 CISS_ERROR_RETURNED = 40;  // bytes of error information the firmware returns
constexpr u32 CISS_TAG_ERROR_BIT = 0x2;  // set in the tag's low word with error information

// The CISS command list. The host driver's blocks hold 32 descriptors; the
// firmware reaches descriptor i of any command list through ciss_sg().
struct __attribute__((packed)) CommandList_struct {
  u8 ReplyQueue;
  u8 SGList;    // descriptors held in the command list itself
  u16 SGTotal;  // descriptors in all, chain descriptors included
  u32 TagLower;
  u32 TagUpper;
  u8 LUN[8];
  u8 CDBLen;
  u8 Type;
  u16 Timeout;
  u8 CDB[16];
  u64 ErrDescAddr;
  u32 ErrDescLen;
  SGDescriptor_struct SG[CISS_SG_IN_HOST_BLOCK];
};
static_assert(offsetof(CommandList_struct, TagLower) == 4);
static_assert(offsetof(CommandList_struct, LUN) == 12);
static_assert(offsetof(CommandList_struct, CDBLen) == 20);
static_assert(offsetof(CommandList_struct, Type) == 21);
static_assert(offsetof(CommandList_struct, CDB) == 24);
static_assert(offsetof(CommandList_struct, ErrDescAddr) == 40);
static_assert(offsetof(CommandList_struct, ErrDescLen) == 48);
static_assert(offsetof(CommandList_struct, SG) == 52);

constexpr u32 CISS_CMD_HEADER_SIZE = offsetof(CommandList_struct, SG);
inline SGDescriptor_struct* ciss_sg(CommandList_struct* c, u32 i) {
  return reinterpret_cast<SGDescriptor_struct*>(reinterpret_cast<u8*>(c) + CISS_CMD_HEADER_SIZE +
                                                i * sizeof(SGDescriptor_struct));
}
static_assert(CISS_CMD_HEADER_SIZE + 64 * sizeof(SGDescriptor_struct) == 1076);

// The error information record, as the host allocates it.
struct __attribute__((packed)) ErrorInfo_struct {
  u8 ScsiStatus;
  u8 SenseLen;
  u16 CommandStatus;
  u32 ResidualCnt;
  u8 MoreErrInfo[8];  // invalid command: [2] field size, [3] field offset, [4..7] value
  u8 SenseInfo[256];
};
static_assert(sizeof(ErrorInfo_struct) == CISS_ERROR_INFO_SIZE);

// The firmware's record of one accepted host command.
struct listbuff {
  CommandList_struct* command;
  ErrorInfo_struct error;  // the working error information record
  u32 cl_addr_low;         // where the host's command list is, to fetch descriptors
  u32 cl_addr_high;
  u8 error_flags;          // Status bits of the logical request; 0x21 when unparsable
  u8 event_wait;           // waiting for a controller event
  u8 spare;
  u8 latency;              // performance statistics were on at intake
  u32 start_time;
  listbuff* next;          // link in the host-request queue
};

constexpr u32 LISTBUFF_POOL_SIZE = 1025;
// `spare`: the underrun in the error record is a controller command's short
// reply, which a failure of the command replaces.
constexpr u8 LISTBUFF_SHORT_REPLY = 1;

// The CISS configuration table, 196 bytes, little-endian words.
struct __attribute__((packed)) ciss_cfg_tbl_struct {
  char Signature[4];           // "CISS"
  u32 SpecValence;             // 3
  u32 TransportSupport;
  u32 TransportActive;         // bit 2 performant mode
  u32 HostWrite;               // bit 5 CVEER, bit 26 timeout scale
  u32 Reserved20;
  u32 Reserved24;
  u32 Reserved28;
  u32 CmdsOutMax;              // 1024
  u32 BusTypes;                // 0x200000
  u32 Reserved40;
  u8 ServerName[16];
  u32 HeartBeat;
  u32 DriverSupport;           // bit 0 unit attentions, bit 4 alpha host, bit 5 firmware, bit 9 unmask on-chip SEP
  u32 Max_SG_Elements;
  u32 MaxLogicalUnits;
  u32 MaxPhysicalDevices;
  u32 MaxPhysicalDrivesPerLogicalUnit;
  u8 Reserved84[8];
  u32 PowerConservation;
  u32 Reserved96;
  u32 TMFSupportFlags;
  u8 Reserved104[8];
  u32 PeriodicSamplingCaps;
  u32 PeriodicSamplingHost;
  u32 MiscFwSupport;
  u8 Reserved124[32];
  u32 Word156;
  u8 Reserved160[16];
  u32 MaxErrorInfoLength;
  u8 Reserved180[8];
  u32 EventWord;
  u32 Reserved192;
};
constexpr u32 CISS_CFG_TABLE_SIZE = 196;
static_assert(sizeof(ciss_cfg_tbl_struct) == CISS_CFG_TABLE_SIZE);
static_assert(offsetof(ciss_cfg_tbl_struct, CmdsOutMax) == 32);
static_assert(offsetof(ciss_cfg_tbl_struct, ServerName) == 44);
static_assert(offsetof(ciss_cfg_tbl_struct, DriverSupport) == 64);
static_assert(offsetof(ciss_cfg_tbl_struct, Max_SG_Elements) == 68);
static_assert(offsetof(ciss_cfg_tbl_struct, PowerConservation) == 92);
static_assert(offsetof(ciss_cfg_tbl_struct, TMFSupportFlags) == 100);
static_assert(offsetof(ciss_cfg_tbl_struct, PeriodicSamplingCaps) == 112);
static_assert(offsetof(ciss_cfg_tbl_struct, Word156) == 156);
static_assert(offsetof(ciss_cfg_tbl_struct, MaxErrorInfoLength) == 176);
static_assert(offsetof(ciss_cfg_tbl_struct, EventWord) == 188);

extern ciss_cfg_tbl_struct ciss_cfg_tbl;
// Every reader of the table goes through this pointer.
extern ciss_cfg_tbl_struct* HAL_cfg_table;

// The free records: a stack of pointers, listbuff_pool_index of them free
// (LISTBUFF_POOL_SIZE when all are). Guarded by the host-request queue's
// spinlock in IoPathVars.
extern listbuff* free_listbuff_pool[LISTBUFF_POOL_SIZE];
extern u32 listbuff_pool_index;

// Host flags mirrored from the configuration table (each 0 or 1). The
// unit-attention switch is IoPathVars.pending_unit_attention.
extern u8 unmask_on_chip_sep;  // driver support word bit 9
extern u8 AlphaHost;           // driver support word bit 4
extern u8 PerformantMode;      // transport active bit 2
extern u8 TimeoutScaleMode;    // host request word bit 26
extern u8 CVEER_enabled;       // host request word bit 5

// Bring-up: the record pool, the queue's spinlock and the configuration
// table. 0, or 1 when the record pool could not be allocated (every command
// is then handed back for a retry).
int HAL_API_CISS_Init(void);
// Fills the firmware's part of the table, makes it HAL_cfg_table and
// mirrors the host flags.
void HAL_CO_CISS_ConfigTableInit(ciss_cfg_tbl_struct* table);
// Mirrors the host flags again (nothing calls it: the host only reads a copy).
void HAL_CO_CISS_ConfigTableUpdate(void);

// raidstack slot 0: submit a CISS command list. Runs on the host driver's
// threads with no firmware lock held.
void CISS_NewCommand(CommandList_struct* command);
// Appends an accepted record to the host-request queue and wakes the PARSE
// task when the queue was empty; the caller holds the queue's spinlock.
void HAL_CO_CISS_NewCommand(listbuff* record);

// Every finisher of a host command ends with this.
void notify_completion(listbuff* record);
// Turns the record's error flags into a command status (only while the
// command status is still 0).
void notify_completed_with_error(listbuff* record);
// Returns the error information (at most CISS_ERROR_RETURNED bytes) to the
// host, frees the record and hands the command back. Always 0.
int HAL_API_CISS_ReturnCompletion(listbuff* record);
// Hands a command list straight back to the host driver.
void HAL_CO_CISS_ReturnCompletion(CommandList_struct* command);
// Nothing to do on this platform.
void HAL_API_CISS_Heartbeat(void);
void HAL_API_CISS_LockUp(void);

// Writes the offending field's size, offset and value into the record's
// error information; with a name, also prints the "BAD Command" alert.
void BuildInvalidCmdInfo(const char* name, listbuff* record, u32 offset, u32 size, u32 value);
