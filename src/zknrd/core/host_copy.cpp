// Moving data between a logical request's host scatter-gather list and
// controller memory. A host command's buffers are reached by the processor:
// each descriptor's buffer is found through the host driver's record of the
// command (its virtual address per descriptor), or, for the command fetched
// from the management processor, by mapping the descriptor's physical
// address. Requests whose host memory is reached by DMA go to the DMA/XOR
// engine (host_copy_by_engine), or are copied by the processor through the
// bridge when asked.
#include "core/host_copy.h"

#include "cache/engine_services.h"
#include "halapi/ciss.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_callback.h"
#include "kernel/vmk.h"
#include "monitor/pms.h"
#include "os/os.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "tasks/io_path.h"
#include "zk_nrd/zknrd_cmd.h"

namespace {

constexpr u32 COPY_TO_HOST = 0x1;
constexpr u32 COPY_BY_PROCESSOR = 0x2;
constexpr u32 COPY_ASYNC = 0x4;
constexpr u32 COPY_NO_BRIDGE_ATTRIBUTE = 0x8;
constexpr u32 RT_HOST_BY_PROCESSOR = 0x2;  // request_type bit 1: parsing sets it on host commands
constexpr u32 RT_CACHE_FLUSH = 0x4;        // bit 2
constexpr u32 RT_MEM_MOVE = 0x10000;       // bit 16: the processor copy uses MEM_Move
constexpr u32 RT_CACHE_READ = 0x80000;     // bit 19
constexpr u32 COPY_FAILED = 0x1;
// Engine flags: which side is a host physical address, or (for the cache's
// own transfers, whose "host" side is cache memory) which side is module
// memory.
constexpr u32 ENGINE_DEST_HOST = 0x01;
constexpr u32 ENGINE_SRC_HOST = 0x02;
constexpr u32 ENGINE_SRC_MODULE = 0x20;
constexpr u32 ENGINE_DEST_MODULE = 0x40;
constexpr u16 ENGINE_STATUS_ERROR = 0x20;
constexpr u32 BRIDGE_ATTRIBUTE = 0x1;

bool bit_bucket(const sg_descriptor& d) { return d.address_low == 0xFFFFFFFFu && d.address_high == 0xFFFFFFFFu; }

// The firmware's view of descriptor i's buffer, or null.
u8* host_buffer(const listbuff* command, const sg_descriptor& d, u32 i) {
  if (command == ps.orlin_cmd_parent)
    return static_cast<u8*>(OS_phys_to_virt(static_cast<u64>(d.address_high) << 32 | d.address_low));
  const CommandList_struct* c = command->command;
  u64 tag = static_cast<u64>(c->TagUpper) << 32 | c->TagLower;
  return static_cast<u8*>(OS_GetCissBufferVirtAddr(tag, CISS_BUFFER_DATA, i));
}

hal_status_record* fields(dma_completion_record* r) { return reinterpret_cast<hal_status_record*>(r); }

// One piece through the engine: asynchronously against the caller's
// record, or waited for with the global lock given back meanwhile.
u32 engine_move(u32 flags, u64 source, u64 destination, u32 length, u32 copy_flags, dma_completion_record* status) {
  if (copy_flags & COPY_ASYNC) {
    hal_status_record* record = fields(status);
    {
      OS_global_lock_guard g;
      ++record->sequence_count;
    }
    if (HAL_API_DMA_SimpleMove(flags, source, destination, length, status) == 0) return 0;
    // The move was never started, so nothing would count it down: it ends
    // here with the error, and the owner's completion runs when it was the
    // last one out.
    OS_global_lock_guard g;
    record->status = static_cast<u16>(record->status | ENGINE_STATUS_ERROR);
    if (record->sequence_count && --record->sequence_count == 0 && record->callback) record->callback(record);
    return COPY_FAILED;
  }
  hal_status_record local{};
  local.sequence_count = 1;
  if (HAL_API_DMA_SimpleMove(flags, source, destination, length, reinterpret_cast<dma_completion_record*>(&local)))
    return COPY_FAILED;
  u32 started = IoPathVars.pms_running ? OS_LP_Timer() : 0;
  bool held = OS_interrupt_status_get() == 0;
  if (held) OS_int_global_enable();
  while (__atomic_load_n(&local.sequence_count, __ATOMIC_ACQUIRE) != 0) cpu_relax();
  if (held) OS_int_global_disable();
  if (IoPathVars.pms_running) host_copy_wait_ticks += OS_LP_Timer() - started;
  return local.status & ENGINE_STATUS_ERROR ? COPY_FAILED : 0;
}

}  // namespace

u32 host_copy_wait_ticks;

u32 host_copy_by_engine(logical_request* request, u64 address, u32 bytes, u32 offset, u32 flags,
                        dma_completion_record* status) {
  const sg_descriptor* sg = request->sg;
  u32 i = 0;
  while (i < request->sg_count && offset >= sg[i].count) offset -= sg[i++].count;
  bool to_host = flags & COPY_TO_HOST;
  bool cache_side = request->request_type & (RT_CACHE_FLUSH | RT_CACHE_READ);
  u32 result = 0;
  u32 left = bytes;
  for (; left && i < request->sg_count; ++i, offset = 0) {
    u32 piece = sg[i].count - offset;
    if (piece > left) piece = left;
    if (!bit_bucket(sg[i])) {
      u64 host = (static_cast<u64>(sg[i].address_high) << 32 | sg[i].address_low) + offset;
      if (flags & COPY_BY_PROCESSOR) {
        // The bridge reaches a firmware request's buffers at their addresses.
        auto* h = reinterpret_cast<u8*>(static_cast<uintptr_t>(host));
        auto* local = reinterpret_cast<u8*>(static_cast<uintptr_t>(address));
        u8* to = to_host ? h : local;
        const u8* from = to_host ? local : h;
        if (request->request_type & RT_MEM_MOVE)
          MEM_Move(0, to, from, piece);
        else
          HAL_API_Bridge_HostXfer(flags & COPY_NO_BRIDGE_ATTRIBUTE ? 0 : BRIDGE_ATTRIBUTE, to, from, piece);
      } else {
        u32 engine = to_host ? (cache_side ? ENGINE_DEST_MODULE : ENGINE_DEST_HOST)
                             : (cache_side ? ENGINE_SRC_MODULE : ENGINE_SRC_HOST);
        if ((engine & ENGINE_DEST_MODULE) && (request->request_type & RT_CACHE_READ) && is_read_cache_addr(host)) {
          // The read cache lies in host memory the processor reaches.
          host = read_cache_controller_address(host);
          engine &= ~ENGINE_DEST_MODULE;
        }
        result |= to_host ? engine_move(engine, address, host, piece, flags, status)
                          : engine_move(engine, host, address, piece, flags, status);
      }
    }
    address += piece;
    left -= piece;
  }
  return left ? result | COPY_FAILED : result;
}

u32 MEM_SGHostMulticast(logical_request* request, u64 address1, u64 address2, u32 bytes, u32 offset, u32 flags,
                        dma_completion_record* status) {
  u32 result = MEM_SGHostCopy(request, address1, bytes, offset, flags, status);
  return result | MEM_SGHostCopy(request, address2, bytes, offset, flags, status);
}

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
