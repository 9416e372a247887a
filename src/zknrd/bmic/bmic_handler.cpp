// Helpers of the controller command handlers.
#include "bmic/bmic_handler.h"

#include "core/host_copy.h"
#include "halapi/ciss.h"
#include "kernel/vmk.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "tasks/dispatch_internal.h"

namespace {

constexpr u32 kCopyToHost = 0x3;    // by the processor, to the host
constexpr u32 kCopyFromHost = 0x2;  // by the processor, from the host

u32 smaller(u32 a, u32 b) { return a < b ? a : b; }

}  // namespace

u32 bmic_host_bytes(const logical_request* request) {
  // The sum is 64-bit so that large entries cannot wrap it to a small number; the result is capped
  // at 0xFFFFFFFF. A null list counts as 0 bytes, so nothing is copied.
  u64 sum = 0;
  for (u32 i = 0; request->sg && i < request->sg_count; ++i) sum += request->sg[i].count;
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(sum);
}

void bmic_send(logical_request* request, const void* reply, u32 length) {
  const u32 host = bmic_host_bytes(request);
  u32 bytes = smaller(length, host);
  if (bytes) MEM_SGHostCopy(request, reinterpret_cast<uintptr_t>(reply), bytes, 0, kCopyToHost, nullptr);
  // A reply shorter than the host's buffer says how much of it is left: a
  // data underrun with its residual, which a failure of the command
  // reported afterwards still replaces.
  listbuff* command = bytes < host ? host_command_of(request) : nullptr;
  // Only a command still marked successful becomes an underrun, so an error already recorded
  // survives. With a 100-byte reply and a 512-byte host list, the residual is 412.
  if (command && command->error.CommandStatus == CMD_SUCCESS) {
    command->error.CommandStatus = CMD_DATA_UNDERRUN;
    command->error.ResidualCnt = host - bytes;
    command->spare = LISTBUFF_SHORT_REPLY;
  }
}

u32 bmic_receive(logical_request* request, void* buffer, u32 length) {
  // Clearing first leaves zeros behind whatever a short host list fills.
  vmk_Memset(buffer, 0, length);
  u32 bytes = smaller(length, bmic_host_bytes(request));
  // A nonzero copy result is a failure: the buffer is cleared again to drop partial data, and the
  // 0 returned looks the same as an empty host list.
  if (bytes && MEM_SGHostCopy(request, reinterpret_cast<uintptr_t>(buffer), bytes, 0, kCopyFromHost, nullptr)) {
    vmk_Memset(buffer, 0, length);
    return 0;
  }
  return bytes;
}

bool bmic_receive_all(logical_request* request, void* buffer, u32 length) {
  if (bmic_host_bytes(request) < length) {
    vmk_Memset(buffer, 0, length);
    return false;
  }
  // The list is long enough here, so a mismatch means the copy failed.
  return bmic_receive(request, buffer, length) == length;
}

void* bmic_alloc(u32 bytes) {
  void* p = __mem_alloc(MEM_POOL_LPRAM, 1, bytes);
  vmk_Memset(p, 0, bytes);
  return p;
}

// The pool must be the one bmic_alloc takes from.
void bmic_free(void* buffer) { __mem_free(MEM_POOL_LPRAM, buffer); }

logical_data* bmic_unit_in_use(u32 unit) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS) return nullptr;
  // The result points into the live configuration, not to a copy.
  logical_data* ld = &global_ris->array_config.unit[unit].current;
  return ld->volume_state == VOL_STATE_UNUSED ? nullptr : ld;
}

logical_data* bmic_unit_record(u32 unit, bool original) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS) return nullptr;
  logical_unit& lu = global_ris->array_config.unit[unit];
  // The unused check below applies to whichever record is chosen here.
  logical_data* ld = original && expand_pending(unit) ? &lu.pre_expand : &lu.current;
  return ld->volume_state == VOL_STATE_UNUSED ? nullptr : ld;
}
