// Stand-in until the controller command table is built: the volume
// read/write rows go to the volume read/write path, SENSE_SUBSYS to its
// handler, every other command is answered as an invalid command, which is
// what the table's empty rows do.
#include "bmic/bmic.h"

#include "bmic/bmic_sense_subsystem.h"

#include "resource/logical_request.h"
#include "scsi/sense.h"
#include "tasks/parse_task.h"

u32 bmic_command_is_read_or_write(u32 command) { return command == 0x20 || command == 0x30 || command == 0x31; }

u32 execute_non_scsi_request(logical_request* request) {
  if (bmic_command_is_read_or_write(request->Command)) return logical_read_write(request);
  if (request->Command == BMIC_SENSE_SUBSYSTEM_INFO) return bmic_sense_subsystem_info(request);
  return scsi_invalid_command(request);
}
