// Stand-in until the controller command table is built: the volume
// read/write rows go to the volume read/write path, SENSE_SUBSYS to its
// handler, FLUSH_CACHE (0xC2) to the cache's flush, GET_RAID_LAYOUT_MAP
// (0xC8) to the RAID engine, 0x6B to the drive adapter's pass-through, the
// event notification rows (0xD0, 0xD1) to the event log, every other command
// is answered as an invalid command, which is what the table's empty rows do.
#include "bmic/bmic.h"

#include "bmic/bmic_sense_subsystem.h"
#include "pal_sas/pal_pass_thru.h"
#include "raid/layout_map.h"
#include "parse/event_log.h"
#include "resource/logical_request.h"
#include "scsi/emulation_services.h"
#include "scsi/sense.h"
#include "tasks/parse_task.h"

u32 bmic_command_is_read_or_write(u32 command) { return command == 0x20 || command == 0x30 || command == 0x31; }

u32 execute_non_scsi_request(logical_request* request) {
  if (bmic_command_is_read_or_write(request->Command)) return logical_read_write(request);
  if (request->Command == BMIC_SENSE_SUBSYSTEM_INFO) return bmic_sense_subsystem_info(request);
  if (request->Command == 0xC2) return bmic_flush_dirty_cache_buffers(request);
  if (request->Command == 0xC8) return bmic_get_raid_layout_map(request);
  if (request->Command == 0x6B) return bmic_pal_pass_thru(request);
  if (request->Command == 0xD0) return bmic_notify_on_event(request);
  if (request->Command == 0xD1) return bmic_cancel_event_notify(request);
  return scsi_invalid_command(request);
}
