// Reading an enclosure processor's SES diagnostic pages with RECEIVE
// DIAGNOSTIC RESULTS, sent as the firmware's own command from the task that
// asks (which waits for it). A SEP that says it sent less than asked
// (adapter error 0x22) has still sent its page. Expanders are not asked.
#include "core/internal_command.h"
#include "encl/encl.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "tasks/task.h"

namespace {

constexpr u8 kReceiveDiagnosticResults = 0x1C;
constexpr u8 kShortTransferGood = 0x22;  // iop_error: fewer bytes than asked
constexpr u32 kNotRead = 4;
constexpr u32 kPageHeader = 4;

// Only a firmware task can wait for the command.
bool in_task() {
  const OS_thread* me = current_thread();
  return me && me->handle && current_task_id() < num_tasks;
}

u32 receive(u32 page, u32 device, u8* buffer, u32 length) {
  if (!buffer || !length || !in_task()) return kNotRead;
  // An expander answers SMP alone: it has no diagnostic pages to send.
  const PALDeviceInfo_t* e = pal_device(device);
  if (!e || e->PALDeviceType == PAL_DEVICE_EXPANDER) return kNotRead;
  physical_request* r = alloc_physical_request();
  logical_request* l = alloc_logical_request();
  u32 status = kNotRead;
  if (r && l) {
    r->request_type = PREQ_SCSI;
    internal_command_desc d{};
    d.opcode = kReceiveDiagnosticResults;
    d.drive = static_cast<u16>(device);
    d.flags = static_cast<u8>(page);
    d.wait = 1;
    d.buffer = reinterpret_cast<uintptr_t>(buffer);
    d.length = length;
    d.logical = l;
    d.physical = r;
    l->physical_count = 1;
    status = static_cast<u32>(internal_command(&d));
    if (r->iop_error == kShortTransferGood) status = 0;
    // A request a stop left out may still be answered into the buffer: it
    // stays the adapter's.
    if (internal_command_left_out(r)) return kNotRead;
  }
  if (r) free_physical_request(r);
  if (l) free_logical_request(l);
  return status;
}

}  // namespace

u32 ses_page_length(u32 page, u32 device, u32* length) {
  *length = 0;
  auto* header = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, kPageHeader));
  if (!header) return kNotRead;
  vmk_Memset(header, 0, kPageHeader);
  u32 status = receive(page, device, header, kPageHeader);
  if (status <= 3) *length = static_cast<u32>(header[2]) << 8 | header[3];
  __mem_free(MEM_POOL_SHRAM, header);
  return status;
}

u32 ses_received_diags_page(u32 page, u32 device, u8* buffer, u32 length) {
  return receive(page, device, buffer, length);
}
