// The DMA/XOR engine's operations as the rest of the firmware calls them:
// moves, XORs, fills and checks of memory, each reported through a
// completion record.
//
// The completion record is the status record every request embeds
// (hal_status_record): `status` gets HAL_STATUS_DMA_ERROR on an engine error,
// a bad address or a check that found a mismatch; `sequence_count` is the
// number of operations still to finish; `callback` is the completion
// function, called with the record when that count reaches 0 (SetDMACallback
// installs one); `host_command` names the host command whose buffers are the
// host side of a scatter-gather move done by the processor.
//
// An operation whose flags name no module memory, or any operation while
// the engine is absent, runs on the processor in the caller's context: it
// counts the record down (and may call the completion function) before it
// returns. The count-down and the completion function run under the global
// lock, taken here when the caller does not hold it. Callable from task,
// timer and interrupt context; 0x4000 busy-waits and so must not be asked
// for while the record waits on work that needs this thread to go on.
#pragma once

#include "kernel/types.h"

struct dma_completion_record;  // a hal_status_record
struct hal_status_record;

// The flag word of HAL_API_DMA_SimpleMove, the multicast move and the
// pattern and LFSR operations. Bits not named here are ignored.
enum dma_move_flags : u32 {
  DMA_DEST_HOST_PHYSICAL = 0x0001,  // the destination is a host physical address
  DMA_SRC_HOST_PHYSICAL = 0x0002,   // the source is a host physical address
  DMA_XOR = 0x0008,                 // XOR the source into the destination
  DMA_SRC_MODULE = 0x0020,          // the source (pattern check: the buffer) is module memory
  DMA_DEST_MODULE = 0x0040,         // the destination (pattern fill: the buffer) is module memory
  DMA_MULTICAST_XOR = 0x0080,       // multicast move in its XOR form
  DMA_FORCE_ENGINE = 0x0800,        // with 0x0001 or 0x0002: the engine although no side is module memory
  DMA_WAIT = 0x4000,                // spin until the record's count is 0 before returning
  DMA_INTERMEDIATE = 0x8000,        // a piece of a larger move: the record is not counted down
};

// HAL_API_DMA_SendCDB's operations.
enum dma_cdb_operation : u32 {
  DMA_OP_SG_MOVE = 1,
  DMA_OP_XOR_PARITY = 3,
};

// HAL_API_DMA_SendCDB's own flags (direction and engine use).
enum dma_cdb_flags : u32 {
  DMA_CDB_TO_HOST = 0x001,      // module side to host side (a read out of the cache)
  DMA_CDB_FROM_HOST = 0x002,    // host side to module side (a write into the cache)
  DMA_CDB_ENGINE_SRC = 0x020,   // with 0x040: the engine may be used
  DMA_CDB_ENGINE_DEST = 0x040,
  DMA_CDB_MIXED = 0x100,        // module entries (marked 0x20) among host entries: piece by piece
};

// A scatter-gather entry and an engine descriptor share this layout.
struct dma_sg_entry {
  u32 address_low;
  u32 address_high;
  u32 length;      // bytes
  u8 zero[3];      // in lists callers hand in, zero[0] bit 0x20 marks module memory
  u8 flags;        // low nibble address space (0 host, 2 module); 0x40 last; 0x80 points to a list
};
static_assert(sizeof(dma_sg_entry) == 16);

constexpr u8 DMA_SG_ENTRY_MODULE = 0x20;  // zero[0]: the entry lies in module memory

struct dma_cdb_request {
  u32 operation;  // dma_cdb_operation
  u32 flags;      // dma_cdb_flags
  u32 total_length;
  u16 source_count;
  dma_sg_entry* source;
  u16 destination_count;
  dma_sg_entry* destination;
  dma_completion_record* record;
  u32 xor_block_length;  // DMA_OP_XOR_PARITY
};

// Walks a scatter-gather move's two lists together, calling
// piece(source_index, source_offset, destination_index, destination_offset,
// length, last) for each run that lies in one entry on both sides, until
// total_length is moved. false when either list ends first or a piece says
// stop (returns false); entries of length 0 are stepped over.
template <class Piece>
bool dma_walk_sg_lists(const dma_cdb_request* q, Piece&& piece) {
  u32 si = 0, di = 0, so = 0, dof = 0;
  for (u32 left = q->total_length; left;) {
    if (si >= q->source_count || di >= q->destination_count) return false;
    const dma_sg_entry& s = q->source[si];
    const dma_sg_entry& d = q->destination[di];
    if (so >= s.length) {
      ++si, so = 0;
      continue;
    }
    if (dof >= d.length) {
      ++di, dof = 0;
      continue;
    }
    u32 run = s.length - so;
    if (d.length - dof < run) run = d.length - dof;
    if (left < run) run = left;
    if (!piece(si, so, di, dof, run, run == left)) return false;
    so += run;
    dof += run;
    left -= run;
  }
  return true;
}

// Copies `length` bytes, or with DMA_XOR XORs the source into the
// destination in 64-bit words (a tail under 8 bytes is left alone). A null
// address moves nothing and reports HAL_STATUS_DMA_ERROR. 0 when started.
int HAL_API_DMA_SimpleMove(u32 flags, u64 source, u64 destination, u32 length, dma_completion_record* record);
// One source to two places, counted once. With DMA_XOR (the parity XOR of
// two strips at once): destination1 ^= source ^ destination2. With
// DMA_MULTICAST_XOR: destination1 = source, destination2 ^= source.
// Otherwise both destinations get a copy. Both XOR flags at once are
// refused: a message, nothing done, non-zero.
int HAL_API_DMA_MulticastMove(u32 flags, u64 source, u64 destination1, u64 destination2, u32 length,
                              dma_completion_record* record);
// A scatter-gather move (DMA_OP_SG_MOVE) between the host command named in
// the record and the other list, or an XOR of total/block sources into the
// first destination (DMA_OP_XOR_PARITY). Another operation is refused:
// message, nothing done, non-zero.
int HAL_API_DMA_SendCDB(dma_cdb_request* request);
// Fill or check with the 128-bit pattern `first` then `second` (each
// little-endian, as the engine takes them). A non-zero pattern, and any check,
// needs a length that is a multiple of 16 (else lockup HAL_BAD_DMA_CDB).
// The fill done by the processor counts the record down without calling its
// completion function; the check calls it.
int HAL_API_DMA_PatternFill(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record);
int HAL_API_DMA_PatternCheck(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record);
// Engine only (module memory): non-zero, nothing done, while the engine is absent.
int HAL_API_DMA_LFSRFill(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record);
int HAL_API_DMA_LFSRCheck(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record);
int HAL_API_DMA_LFSRFillInv(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record);
int HAL_API_DMA_LFSRCheckInv(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record);
// Zero fill; waits (DMA_WAIT) when the caller holds the global lock.
int XOR_ZeroFill(u64 buffer, u32 length, dma_completion_record* record, u32 flags);
// 1 when the buffer is all zero, else 0.
int XOR_ZeroCheck(u64 buffer, u32 length, u32 flags);

// Memory call-outs of the hardware layer: kind 0 general memory (pool 0),
// kind 1 memory shared with the host (pool 1); other kinds get null.
struct hal_co_table {
  void* (*alloc)(u32 kind, u32 size);
  void (*free)(u32 kind, void* block);
};
extern hal_co_table HAL_CO;
void HAL_CO_Init(hal_co_table* table);
void* HAL_CO_AllocMem(u32 kind, u32 size);
void HAL_CO_FreeMem(u32 kind, void* block);

// The record behind the name callers use.
inline hal_status_record* dma_record_fields(dma_completion_record* record) {
  return reinterpret_cast<hal_status_record*>(record);
}
inline dma_completion_record* as_dma_record(hal_status_record* record) {
  return reinterpret_cast<dma_completion_record*>(record);
}
