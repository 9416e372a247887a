// Controller command 0x6B: the command's own CDB and the host's data handed
// to the drive-adapter layer as an adapter request to one device of the
// device table (CDB byte 11). The adapter that owns the device's active
// path carries it out (on the AHCI board the translation refuses it); the
// host command ends when that request completes.
#include "pal_sas/pal_pass_thru.h"

#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "core/internal_command.h"
#include "core/sg.h"
#include "halapi/ciss.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "parse/direct_scsi.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "raid/drive_queue.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "tasks/dispatch_internal.h"
#include "tasks/request_type.h"

namespace {

constexpr u32 kDeviceByte = 11;
constexpr u8 kBmicWriteCdb = 0x27;
constexpr u32 kNoTimeLimit = 0x7FFFFFFF;
constexpr u8 kQueueHeadOfQueue = 5, kQueueOrdered = 6;

}  // namespace

u32 bmic_pal_pass_thru(logical_request* l) {
  u32 device = l->cdb[kDeviceByte];
  // Only a device of the table in use: any other index would name no
  // adapter, and the request would wait for good.
  const PALDeviceInfo_t* e = device < PAL_MAX_DEVICES ? pal_device(device) : nullptr;
  if (!e || !e->InUse || e->ActivePath >= PAL_MAX_PATHS) {
    l->Status = BMIC_INVALID;
    return 1;
  }
  const listbuff* command = host_command_of(l);
  const CommandList_struct* cl = command ? command->command : nullptr;

  // A host command carried as the firmware's own request: its completion
  // ends the host command (the completion path knows it by this mark).
  l->request_type |= RT_PHYSICAL;
  physical_request* r = alloc_clean_physical_request();
  r->originator_code = ORIG_INTERNAL_COMMAND;
  r->operation_type = DISK_OPERATION;
  r->drive = static_cast<u8>(device);
  r->actual_drive = static_cast<u16>(device);
  r->logical = l;
  r->request_type = PREQ_ADAPTER;
  r->path = e->ActivePath;
  r->timeout_value = cl && cl->Timeout ? cl->Timeout : kNoTimeLimit;
  physical_transfer_block& t = r->physical_transfer;
  t.flags = l->cdb[0] == kBmicWriteCdb ? TRANSFER_TO_DRIVE : TRANSFER_FROM_DRIVE;
  take_host_list(r, l);
  vmk_Memcpy(r->cdb, l->cdb, sizeof r->cdb);
  r->cdb_length = static_cast<u8>(cl && cl->CDBLen && cl->CDBLen <= 16 ? cl->CDBLen : 16);
  u8 queue = l->task_attribute;
  r->q_type = queue == kQueueHeadOfQueue ? 1 : queue == kQueueOrdered ? 2 : 0;
  l->physical_count = 1;
  OS_global_lock_guard g;
  queue_elevator_request(r);
  return 0;
}
