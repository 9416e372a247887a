// SCSI target emulation: the SCSI command table and its services.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;

void scsi_init(void);
// Runs the handler of the request's CDB opcode; 1 when finished.
u32 execute_scsi_request(logical_request* request);
// Sets the request's status and sense from the volume state.
void build_volume_state_specific_sense_data(logical_request* request, u8 state);
// The volume's parameter record, or null after refusing the request.
logical_data* sanity_check_logical_unit(logical_request* request);
u32 SetPendingUAcondition(u32 unit, u32 bits);
u32 ClearPendingUAconditions(u32 unit);
// 1 when the request was completed with a unit attention.
u32 ProcessPendingUAcondition(logical_request* request);
u32 scsi_target_opcode_supported(u32 opcode);
u32 scsi_opcode_to_data_direction(u32 opcode);
u32 scsi_opcode_to_CDB_length(u32 opcode);
u32 scsi_opcode_is_read_or_write(u32 opcode);
// 1 for a recognised read, write, verify or synchronize-cache CDB.
u32 scsi_cdb_to_lba(const u8* cdb, u64* lba, u32* count);
