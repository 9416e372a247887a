// Stand-in until the DMA/XOR engine's operations are built: a simple move
// that XORs its source into its destination (flag 0x4000, the data compare)
// is done by the processor and finishes at once, and the zero check reads
// the buffer; nothing else is moved, filled or checked, and no other check
// reports success.
#include "halapi/hal_dma.h"

#include "resource/logical_request.h"

namespace {

constexpr u32 kXorIntoDestination = 0x4000;

// The engine's completion of one operation: its count on the status record
// goes down by one.
void finish(dma_completion_record* record) {
  if (!record) return;
  auto* status = reinterpret_cast<hal_status_record*>(record);
  __atomic_fetch_sub(&status->sequence_count, 1u, __ATOMIC_RELEASE);
}

}  // namespace

int HAL_API_DMA_SimpleMove(u32 flags, u64 source, u64 destination, u32 length, dma_completion_record* record) {
  if (!(flags & kXorIntoDestination)) return 0;
  if (!source || !destination) return -1;
  const auto* from = reinterpret_cast<const u8*>(static_cast<uintptr_t>(source));
  auto* to = reinterpret_cast<u8*>(static_cast<uintptr_t>(destination));
  for (u32 i = 0; i < length; ++i) to[i] = static_cast<u8>(to[i] ^ from[i]);
  finish(record);
  return 0;
}
int HAL_API_DMA_MulticastMove(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_PatternFill(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_PatternCheck(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_LFSRFill(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_LFSRCheck(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_LFSRFillInv(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_LFSRCheckInv(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int XOR_ZeroFill(u64, u32, dma_completion_record*, u32) { return 0; }
int XOR_ZeroCheck(u64 buffer, u32 length, u32) {
  if (!buffer) return 0;
  const auto* p = reinterpret_cast<const u8*>(static_cast<uintptr_t>(buffer));
  for (u32 i = 0; i < length; ++i)
    if (p[i]) return 0;
  return 1;
}
