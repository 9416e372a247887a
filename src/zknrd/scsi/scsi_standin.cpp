// Stand-in until the SCSI command table is built: every command is refused
// as invalid, and nothing is pending.
#include "scsi/scsi.h"
#include "scsi/sense.h"

void scsi_init(void) {}
u32 execute_scsi_request(logical_request* request) { return scsi_invalid_command(request); }
void build_volume_state_specific_sense_data(logical_request*, u8) {}
logical_data* sanity_check_logical_unit(logical_request*) { return nullptr; }
u32 SetPendingUAcondition(u32 unit, u32) { return unit > 63 ? 4 : 0; }
u32 ClearPendingUAconditions(u32 unit) { return unit > 63 ? 4 : 0; }
u32 ProcessPendingUAcondition(logical_request*) { return 0; }
u32 scsi_target_opcode_supported(u32) { return 0; }
u32 scsi_opcode_to_data_direction(u32) { return 0; }
u32 scsi_opcode_to_CDB_length(u32) { return 0; }
u32 scsi_opcode_is_read_or_write(u32) { return 0; }
u32 scsi_cdb_to_lba(const u8*, u64* lba, u32* count) {
  if (lba) *lba = 0;
  if (count) *count = 0;
  return 0;
}
