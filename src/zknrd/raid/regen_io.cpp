// The waits regeneration and the background workers share: a chain of the
// task's own drive requests sent and slept on, DMA/XOR moves waited for,
// and the block count of a drive CDB.
#include "core/wire.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_callback.h"
#include "os/os.h"
#include "raid/regeneration.h"
#include "raid/schedule.h"
#include "resource/physical_request.h"
#include "tasks/task.h"

namespace {

// Runs f with the global lock given back when the caller holds it.
template <typename F>
void unlocked(F f) {
  bool held = !OS_interrupt_status_get();
  if (held) OS_int_global_enable();
  f();
  if (held) OS_int_global_disable();
}

}  // namespace

u32 get_block_count(const u8* cdb, u8 length) {
  switch (length) {
    case 6: return cdb[4];
    case 10: return get_be16(cdb + 7);
    case 12: return get_be32(cdb + 6);
    case 16: return get_be32(cdb + 10);
    default: return 0;
  }
}

bool regen_send_and_wait(physical_request* chain, u8 check) {
  if (tasks_told_to_stop()) return false;
  schedule_drive_request(chain, check);
  return wait_for_own_requests(&chain->logical->physical_count) == 0;
}

bool regen_dma_wait(hal_status_record* status) {
  while (__atomic_load_n(&status->sequence_count, __ATOMIC_ACQUIRE) != 0) unlocked([] { OS_sleep(1); });
  return !(status->status & HAL_STATUS_DMA_ERROR);
}

bool regen_dma_move(void* source, void* destination, u32 bytes, bool xor_into) {
  hal_status_record done{};
  done.sequence_count = 1;
  u64 to = reinterpret_cast<u64>(destination);
  u32 flags = 0;
  if (xor_into) {
    to |= static_cast<u64>(wcxc_xor_address) << 32;
    flags = DMA_XOR;
  }
  if (HAL_API_DMA_SimpleMove(flags, reinterpret_cast<u64>(source), to, bytes, as_dma_record(&done)) != 0)
    return false;
  return regen_dma_wait(&done);
}
