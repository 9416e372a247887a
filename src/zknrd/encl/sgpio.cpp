// SGPIO over the SAS adapter's virtual SMP device (device 29 of type 8):
// READ and WRITE GPIO REGISTER frames carried in the CDB, and the tables
// that number the bays of an SGPIO backplane. The boards of this system
// manage their own backplane over I2C, so only the diagnostics send these
// frames.
//
// Each frame's records: encl/encl_records.h.
#include "encl/sgpio.h"

#include "cli/uart.h"
#include "core/internal_command.h"
#include "encl/encl_records.h"
#include "encl/encl_services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

const u8 sas_sgpio_non_reversed_bay_numbering[SGPIO_GROUP_IDS][SGPIO_GROUP_POSITIONS] = {
    {5, 6, 7, 8}, {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 2, 3, 4},
    {5, 6, 7, 8}, {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 2, 3, 4},
};
const u8 sas_sgpio_reversed_bay_numbering[SGPIO_GROUP_IDS][SGPIO_GROUP_POSITIONS] = {
    {8, 7, 6, 5}, {4, 3, 2, 1}, {8, 7, 6, 5}, {4, 3, 2, 1},
    {8, 7, 6, 5}, {4, 3, 2, 1}, {8, 7, 6, 5}, {4, 3, 2, 1},
};
const u8 sas_sgpio_groupid_to_box[SGPIO_GROUP_IDS] = {4, 4, 3, 3, 2, 2, 1, 1};

namespace {

constexpr u32 kNotSent = 4;

}  // namespace

u32 sendsgpio_virtualsmp_request(u8 cmd, void* response, const void* frame, u32 length, u32 wait,
                                 u32 use_led_request) {
  const PALDeviceInfo_t* dev = pal_device(PAL_SGPIO_INDEX);
  if (!dev || dev->PALDeviceType != PAL_DEVICE_SGPIO) return kNotSent;
  encl::records rec;
  if (!rec.take(wait && use_led_request)) {
    rec.give_back();
    return kNotSent;
  }
  physical_request* r = rec.r;
  logical_request* l = rec.l;

  vmk_Memset(r->cdb, 0, sizeof r->cdb);
  l->request_type = 0;
  const u8* f = static_cast<const u8*>(frame);
  if (cmd == SGPIO_READ_GPIO_REGISTER || cmd == SGPIO_WRITE_GPIO_REGISTER) {
    vmk_Memcpy(r->cdb, f, 5);
    if (cmd == SGPIO_WRITE_GPIO_REGISTER) vmk_Memcpy(r->cdb + 8, f + 8, 8);
  } else {
    // The cleared CDB still goes out: the device refuses it.
    sob_alert("SetupandSendVirtualSmpRequest: Error! cmd not supported\n");
  }
  r->request_type = PREQ_SMP;
  clear_physical_outcome(r);

  internal_command_desc d{};
  d.opcode = SMP_OPCODE;
  d.drive = static_cast<u16>(PAL_SGPIO_INDEX);
  d.wait = wait ? 1 : 0;
  d.buffer = reinterpret_cast<uintptr_t>(response);
  d.length = response ? length : 0;
  d.logical = l;
  d.physical = r;
  l->physical_count = 1;
  if (!wait) {
    d.flags |= ICMD_KEEP_REQUEST_TYPE;
    l->request_type = RT_FREE_ON_COMPLETE;
    if (rec.ctx == encl::context::hot_plug) {
      // The hot-plug records are not the pools': the completion must not
      // free them, so the request waits.
      d.flags = 0;
      l->request_type = 0;
      d.wait = 1;
    }
  }
  u32 status = static_cast<u32>(internal_command(&d));
  if (!d.wait) return 0;
  if (internal_command_left_out(r)) return kNotSent;
  r->request_type = PREQ_SCSI;
  rec.give_back();
  return wait ? status : 0;
}
