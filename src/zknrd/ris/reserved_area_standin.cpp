// Stand-in until internal commands reach the drives: a configuration command
// is carried out at once on the media a test gives, or fails as to a device
// that is gone; a command that does not wait completes as the completion
// path would complete it (its logical request's count falls, the last one
// wakes the sender).
#include "ris/reserved_area_standin.h"

#include "core/internal_command.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/reserved_area.h"
#include "tasks/task.h"

reserved_area_media_fn standin_reserved_area_media;

u64 ris_drive_command(internal_command_desc* desc) {
  physical_request* r = desc->physical;
  logical_request* l = desc->logical;
  r->logical = l;
  r->drive = static_cast<u8>(desc->drive);
  r->actual_drive = desc->drive;
  r->iop_error = 0;
  r->iop_scsi_status = 0;
  r->iop_sense_key = 0;
  if (standin_reserved_area_media) {
    r->driver_status = standin_reserved_area_media(desc);
  } else {
    r->driver_status = 4;
    r->iop_error = ADAPTER_STATUS_DEVICE_GONE;
  }
  if (desc->wait) return r->driver_status;
  l->wake_id = static_cast<u16>(current_task_id());
  if (__atomic_sub_fetch(&l->physical_count, 1, __ATOMIC_SEQ_CST) == 0) wake_suspended_task(l->wake_id);
  return 0;
}
