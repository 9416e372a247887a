// Moving data between a logical request's host scatter-gather list and
// controller memory. A host command's buffers are reached by the processor:
// each descriptor's buffer is found through the host driver's record of the
// command (its virtual address per descriptor), or, for the command fetched
// from the management processor, by mapping the descriptor's physical
// address. Requests whose host memory is reached by DMA go to the DMA/XOR
// engine (host_copy_by_engine).
#include "core/host_copy.h"

#include "halapi/ciss.h"
#include "kernel/vmk.h"
#include "monitor/pms.h"
#include "os/os.h"
#include "resource/logical_request.h"
#include "zk_nrd/zknrd_cmd.h"

namespace {

constexpr u32 COPY_TO_HOST = 0x1;
constexpr u32 RT_HOST_BY_PROCESSOR = 0x2;  // request_type bit 1: parsing sets it on host commands
constexpr u32 COPY_FAILED = 0x1;

bool bit_bucket(const sg_descriptor& d) { return d.address_low == 0xFFFFFFFFu && d.address_high == 0xFFFFFFFFu; }

// The firmware's view of descriptor i's buffer, or null.
u8* host_buffer(const listbuff* command, const sg_descriptor& d, u32 i) {
  if (command == ps.orlin_cmd_parent)
    return static_cast<u8*>(OS_phys_to_virt(static_cast<u64>(d.address_high) << 32 | d.address_low));
  const CommandList_struct* c = command->command;
  u64 tag = static_cast<u64>(c->TagUpper) << 32 | c->TagLower;
  return static_cast<u8*>(OS_GetCissBufferVirtAddr(tag, CISS_BUFFER_DATA, i));
}

}  // namespace

// Copies at most what the host's list holds: a copy that runs past the last
// descriptor stops there and reports an error, rather than reading
// descriptors the request does not have.
u32 MEM_SGHostCopy(logical_request* request, u64 address, u32 bytes, u32 offset, u32 flags,
                   dma_completion_record* status) {
  if (bytes == 0 || request->sg_count == 0 || !request->sg) return 0;
  if (!(request->request_type & RT_HOST_BY_PROCESSOR))
    return host_copy_by_engine(request, address, bytes, offset, flags, status);

  const auto* command = static_cast<const listbuff*>(request->parent);
  if (!command || !command->command) return COPY_FAILED;
  const sg_descriptor* sg = request->sg;
  u32 i = 0;
  while (i < request->sg_count && offset >= sg[i].count) offset -= sg[i++].count;

  auto* local = reinterpret_cast<u8*>(static_cast<uintptr_t>(address));
  u32 left = bytes;
  for (; left && i < request->sg_count; ++i, offset = 0) {
    u32 piece = sg[i].count - offset;
    if (piece > left) piece = left;
    if (!bit_bucket(sg[i])) {
      u8* host = host_buffer(command, sg[i], i);
      if (!host) return COPY_FAILED;
      if (flags & COPY_TO_HOST)
        vmk_Memcpy(host + offset, local, piece);
      else
        vmk_Memcpy(local, host + offset, piece);
    }
    local += piece;
    left -= piece;
  }
  return left ? COPY_FAILED : 0;
}
