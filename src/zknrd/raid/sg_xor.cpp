// sg_xor: a piece of the host's write data into transfer memory and on into
// a parity buffer, XOR-ed in (or copied with the no-XOR flag).
//
// The data is always copied into the request's own buffer first and then
// moved into the target: a multicast of the host data straight to both
// would copy it into the parity buffer, overwriting what the other strips
// put there, since the host copy's multicast makes two plain copies.
#include "core/host_copy.h"
#include "core/wire.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_callback.h"
#include "os/os.h"
#include "raid/mapper.h"
#include "resource/physical_request.h"

namespace {

constexpr u32 kCopyFromHostAsync = 68;

}  // namespace

u32 sg_xor(physical_request* preq, u32 blocks, void* buffer, u8* target, u8 no_xor, u32,
           hal_status_record* status) {
  u32 bytes = blocks * BLOCK_BYTES;
  u64 from = reinterpret_cast<u64>(buffer);
  u32 result = MEM_SGHostCopy(preq->logical, from, bytes, preq->physical_transfer.sg_offset, kCopyFromHostAsync,
                              as_dma_record(status));
  u64 to = reinterpret_cast<u64>(target);
  u32 flags = 0;
  if (!no_xor) {
    to |= static_cast<u64>(wcxc_xor_address) << 32;
    flags |= DMA_XOR;
  }
  {
    OS_global_lock_guard g;
    ++status->sequence_count;
  }
  if (HAL_API_DMA_SimpleMove(flags, from, to, bytes, as_dma_record(status)) != 0) {
    OS_global_lock_guard g;
    --status->sequence_count;
    status->status = static_cast<u16>(status->status | HAL_STATUS_DMA_ERROR);
    result |= 1;
  }
  return result;
}
