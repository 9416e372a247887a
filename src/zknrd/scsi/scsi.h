// SCSI target emulation: the SCSI command table and its services.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;

// A handler of the table: executes a request carrying its opcode; 1 when the
// request is finished, 0 when it completes later through the completion path.
using scsi_handler = u32 (*)(logical_request* request);

// Bits of scsi_cmd_row::flags.
enum scsi_cmd_flags : u8 {
  SCSI_DIR_MASK = 0x07,  // data direction; 0 = the row gives none
  SCSI_DIR_NONE = 0x01,
  SCSI_DIR_IN = 0x02,    // data to the host
  SCSI_DIR_OUT = 0x04,   // data from the host
  SCSI_DIR_BOTH = 0x06,
  SCSI_WRITE_TYPE = 0x08,  // changes the medium
};

struct scsi_cmd_row {
  scsi_handler handler;
  const char* name;  // upper-case name, or null
  u8 cdb_length;
  u8 flags;
};

constexpr u32 SCSI_OPCODES = 256;
struct scsi_command_table {
  scsi_cmd_row row[SCSI_OPCODES];
};
// One row per operation code, read-only.
extern const scsi_command_table scsi_cmd_table;
// 1 for the opcodes that carry data from the host when sent to an ATAPI
// device; filled by scsi_init.
extern u8 data_out_opcode_atapi[SCSI_OPCODES];

// Request status values the emulation's handlers set in logical_request::Status.
enum scsi_request_status : u8 {
  LREQ_GOOD = 0,
  LREQ_RECOVERED = 2,
  LREQ_ERROR = 4,
  LREQ_INVALID = 16,
};

// Bits of logical_request::request_type read by the emulation.
enum scsi_request_type_bits : u32 {
  REQ_TYPE_HOST = 0x1,              // the request came from the host
  REQ_TYPE_SCSI_CONTROLLER = 0x1000000,  // a SCSI command to the controller LUN
  REQ_TYPE_SCSI_VOLUME = 0x2000000,      // a SCSI command to the volume `unit`
};

// Pending unit-attention bits of a volume.
enum scsi_unit_attention_bits : u32 {
  UA_POWER_ON_RESET = 0x01,      // no setter; reported 29/04
  UA_LUN_RESET = 0x02,           // the host reset the volume; 29/0C
  UA_CONFIG_CHANGED = 0x04,      // the configuration was created or changed; 28/00
  UA_STATE_CHANGED = 0x08,       // the state was recomputed to a usable one; 28/00
  UA_REPORTED_LUNS_CHANGED = 0x10,  // no setter; 3F/0C
};

// Fills the table of opcodes that carry data from the host to an ATAPI
// device. Once, at bring-up.
void scsi_init(void);
// Runs the handler of the request's CDB opcode and returns its result.
u32 execute_scsi_request(logical_request* request);
// Sets the request's status and sense from the volume state.
void build_volume_state_specific_sense_data(logical_request* request, u8 state);
// The volume's parameter record, or null after refusing the request.
logical_data* sanity_check_logical_unit(logical_request* request);
// ORs bits into the unit's pending unit attentions; 0, or 4 for a unit above 63.
u32 SetPendingUAcondition(u32 unit, u32 bits);
// Clears the unit's pending unit attentions; 0, or 4 for a unit above 63.
u32 ClearPendingUAconditions(u32 unit);
// 1 when the request was completed with a unit attention.
u32 ProcessPendingUAcondition(logical_request* request);

// Lookups in the table. Opcodes above 255 are answered as the comments say.
u32 scsi_target_opcode_supported(u32 opcode);          // 0 above 255 or for a refused row
const char* scsi_opcode_to_ascii(u32 opcode);          // "" above 255 or for an unnamed row
u32 scsi_ascii_to_opcode(const char* name);            // case-insensitive; 256 when none
u32 scsi_opcode_to_data_direction(u32 opcode);         // flags bits 0-2; 0 above 255
u32 scsi_opcode_to_CDB_length(u32 opcode);             // 0 above 255
u32 scsi_opcode_is_read_or_write(u32 opcode);          // the volume read/write path's rows
u32 scsi_short_circuit_disable_opcode(u32 opcode);     // 1 above 255 or without direction, else the write-type bit
u32 scsi_opcode_to_smgr_flags(u32 opcode);             // low 8 bits: out 1, both 3, in 2, else 0
u32 scsi_opcode_is_atapi_data_out(u32 opcode);         // low 8 bits
// 1 for a recognised read, write, verify or synchronize-cache CDB; else 0
// with 0 stored in both outputs. Either output may be null.
u32 scsi_cdb_to_lba(const u8* cdb, u64* lba, u32* count);

// Handlers of this unit.
u32 scsi_no_op(logical_request* request);
u32 scsi_RequestSense(logical_request* request);
[[noreturn]] u32 scsi_drop_dead(logical_request* request);
