// The configuration's drive commands: internal commands to the drives, or,
// while a test gives media of its own, commands carried out at once on
// those media; a command that does not wait then completes as the
// completion path would complete it (its logical request's count falls, the
// last one wakes the sender).
#include "core/internal_command.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "ris/reserved_area.h"
#include "ris/reserved_area_media.h"
#include "tasks/task.h"

reserved_area_media_fn reserved_area_test_media;

u64 ris_drive_command(internal_command_desc* desc) {
  if (!reserved_area_test_media) return internal_command(desc);
  physical_request* r = desc->physical;
  logical_request* l = desc->logical;
  r->logical = l;
  r->drive = static_cast<u8>(desc->drive);
  r->actual_drive = desc->drive;
  clear_physical_outcome(r);
  r->driver_status = reserved_area_test_media(desc);
  if (desc->wait) return r->driver_status;
  l->wake_id = static_cast<u16>(current_task_id());
  if (__atomic_sub_fetch(&l->physical_count, 1, __ATOMIC_SEQ_CST) == 0) wake_suspended_task(l->wake_id);
  return 0;
}
