// One firmware SCSI command for the diagnostics, with request records of
// its own, waited for.
#include <cstddef>

#include "cli/uart.h"
#include "core/internal_command.h"
#include "diag/diag.h"
#include "kernel/vmk.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "tasks/request_type.h"

namespace {

constexpr u32 kFailed = 4;
constexpr u8 kShortTransferGood = 0x22;  // adapter status: fewer bytes than asked, still good

}  // namespace

u32 internal_command2(u8 opcode, u8 flags, u32 device, physical_request* request, u64 block, void* buffer,
                      u32 length) {
  logical_request* l = alloc_logical_request();
  if (!l) return kFailed;
  vmk_Memset(l, 0, offsetof(logical_request, simple_array));
  l->unit = 0xFF;
  l->sg = l->simple_array;
  l->request_type = RT_PHYSICAL;
  l->physical_count = 1;
  physical_request* r = request;
  if (!r) {
    r = alloc_clean_physical_request();
    if (!r) {
      free_logical_request(l);
      return kFailed;
    }
  }
  internal_command_desc d{};
  d.opcode = opcode;
  d.drive = static_cast<u16>(device);
  d.flags = flags;
  d.wait = 1;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.lba = block;
  d.length = buffer ? length : 0;
  d.logical = l;
  d.physical = r;
  u32 status = static_cast<u32>(internal_command(&d));
  // A command a stop left out keeps its records: they are the adapter's.
  if (internal_command_left_out(r)) return kFailed;
  if (r->iop_error == kShortTransferGood) status = 0;
  if (status) UART_Print("SCSI STATUS = 0x%08X\n", status);
  if (!request) free_physical_request(r);
  free_logical_request(l);
  return status;
}
