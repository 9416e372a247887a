// The DMA/XOR engine's operations. Each one either goes to the engine or,
// when its flags name no module memory or there is no engine, runs on the
// processor at once and counts its completion record down as the engine's
// completion would.
#include "halapi/hal_dma.h"

#include "cli/uart.h"
#include "halapi/ciss.h"
#include "halapi/hal_dma_engine.h"
#include "halapi/xor.h"
#include "kernel/printk.h"
#include "kernel/spinlock.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "zk_nrd/zknrd_cmd.h"

hal_co_table HAL_CO;

namespace {

constexpr int DMA_STARTED = 0;
constexpr int DMA_NOT_STARTED = 1;
constexpr u32 kPatternUnit = 16;

void* at(u64 address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// The engine takes an operation only while it is up and the flags name
// module memory or force it; everything else is the processor's.
bool on_processor(u32 flags) {
  if (!HAL_DMA_engine_ready()) return true;
  bool forced = (flags & (DMA_DEST_HOST_PHYSICAL | DMA_SRC_HOST_PHYSICAL)) && (flags & DMA_FORCE_ENGINE);
  return !(flags & (DMA_SRC_MODULE | DMA_DEST_MODULE)) && !forced;
}

void mark_error(hal_status_record* r) {
  if (!r) return;
  OS_global_lock_guard g;
  r->status = static_cast<u16>(r->status | HAL_STATUS_DMA_ERROR);
}

// The completion of one operation: a non-zero count goes down by one, and
// when that makes it 0 the completion function runs (unless `call` is
// false: the processor's pattern fill only counts).
void count_down(hal_status_record* r, u32 flags, bool call = true) {
  if (!r || (flags & DMA_INTERMEDIATE)) return;
  OS_global_lock_guard g;
  if (__atomic_load_n(&r->sequence_count, __ATOMIC_RELAXED) == 0) return;
  if (__atomic_sub_fetch(&r->sequence_count, 1u, __ATOMIC_RELEASE) != 0) return;
  if (call && r->callback) r->callback(r);
}

// The wait of DMA_WAIT: a busy wait on the count that also takes what the
// engine has completed, since with the global lock held no interrupt path
// would.
void wait_for(hal_status_record* r, u32 flags) {
  if (!r || !(flags & DMA_WAIT)) return;
  while (__atomic_load_n(&r->sequence_count, __ATOMIC_ACQUIRE) != 0) {
    HAL_DMA_HWInterrupt();
    cpu_relax();
  }
}

void finish(hal_status_record* r, u32 flags) {
  count_down(r, flags);
  wait_for(r, flags);
}

// An operation with a null address touches nothing; its owner learns it
// from the record's error bit rather than from a fault.
bool addresses_ok(hal_status_record* r, u64 a, u64 b, u64 c = 1) {
  if (a && b && c) return true;
  mark_error(r);
  return false;
}

constexpr u32 xor_bytes(u32 length) { return length & ~7u; }  // whole 64-bit words

// The engine stores and compares patterns in whole units; a length that
// is not one is a firmware fault.
void check_pattern_length(u32 length) {
  if (length % kPatternUnit) FW_LOCKUP(HAL_BAD_DMA_CDB, length);
}

// The processor's scatter-gather move: one side is the host command named
// in the record, whose n-th buffer is its list's n-th entry; the other
// side's entries are firmware addresses. Lists that run out before the
// total, or a buffer the host driver cannot name, end the move with the
// error bit.
bool sg_move_by_processor(const dma_cdb_request* q, hal_status_record* r) {
  const listbuff* command = r ? r->host_command : nullptr;
  if (!command || !command->command || !q->source || !q->destination) return false;
  const CommandList_struct* c = command->command;
  u64 tag = static_cast<u64>(c->TagUpper) << 32 | c->TagLower;
  bool from_host = q->flags & DMA_CDB_FROM_HOST;
  return dma_walk_sg_lists(q, [&](u32 si, u32 so, u32 di, u32 dof, u32 piece, bool) {
    const dma_sg_entry& local = from_host ? q->destination[di] : q->source[si];
    u32 host_index = from_host ? si : di;
    auto* host = static_cast<u8*>(OS_GetCissBufferVirtAddr(tag, CISS_BUFFER_DATA, host_index));
    u64 local_address = (static_cast<u64>(local.address_high) << 32 | local.address_low) + (from_host ? dof : so);
    if (!host || !local_address) return false;
    if (from_host)
      vmk_Memcpy(at(local_address), host + so, piece);
    else
      vmk_Memcpy(host + dof, at(local_address), piece);
    return true;
  });
}

u64 entry_address(const dma_sg_entry& e) { return static_cast<u64>(e.address_high) << 32 | e.address_low; }

// The XOR parity operation on the processor: destination = the XOR of
// total / block sources, each a block long. With fewer than two source
// entries the sources lie one after another in the first; otherwise they
// are taken from the entries in order, a source spanning entries as needed.
bool xor_parity_by_processor(const dma_cdb_request* q) {
  u32 block = q->xor_block_length;
  if (!block || !q->destination_count || !q->destination || !q->source_count || !q->source) return false;
  u32 sources = q->total_length / block;
  u64 to = entry_address(q->destination[0]);
  if (!sources || !to) return false;
  auto* d = static_cast<u8*>(at(to));
  u32 entry = 0, offset = 0;
  for (u32 i = 0; i < sources; ++i) {
    for (u32 done = 0; done < block;) {
      if (q->source_count < 2) {
        if (!entry_address(q->source[0])) return false;
        const u8* s = static_cast<const u8*>(at(entry_address(q->source[0]))) + static_cast<u64>(i) * block;
        if (i == 0)
          vmk_Memcpy(d, s, block);
        else
          xor_into(d, s, block);
        break;
      }
      if (entry >= q->source_count) return false;
      const dma_sg_entry& e = q->source[entry];
      if (offset >= e.length) {
        ++entry, offset = 0;
        continue;
      }
      u32 piece = e.length - offset;
      if (block - done < piece) piece = block - done;
      if (!entry_address(e)) return false;
      const u8* s = static_cast<const u8*>(at(entry_address(e))) + offset;
      if (i == 0)
        vmk_Memcpy(d + done, s, piece);
      else
        xor_into(d + done, s, piece);
      offset += piece;
      done += piece;
    }
  }
  return true;
}

}  // namespace

int HAL_API_DMA_SimpleMove(u32 flags, u64 source, u64 destination, u32 length, dma_completion_record* record) {
  hal_status_record* r = dma_record_fields(record);
  if (!on_processor(flags)) return dma_engine_simple_move(flags, source, destination, length, r);
  if (!source || !destination)
    printk("nrd: HAL_API_DMA_SimpleMove: Address of 0!!!  src_addr is 0x%p, dest_addr is 0x%p\n", at(source),
           at(destination));
  if (addresses_ok(r, source, destination)) {
    if (flags & DMA_XOR)
      xor_into(at(destination), at(source), xor_bytes(length));
    else if (length)
      vmk_Memcpy(at(destination), at(source), length);
  }
  finish(r, flags);
  return DMA_STARTED;
}

int HAL_API_DMA_MulticastMove(u32 flags, u64 source, u64 destination1, u64 destination2, u32 length,
                              dma_completion_record* record) {
  hal_status_record* r = dma_record_fields(record);
  if ((flags & DMA_XOR) && (flags & DMA_MULTICAST_XOR)) {
    UART_Print("HAL_API_DMA_MulticastMove: unsupported req\n");
    return DMA_NOT_STARTED;
  }
  if (!on_processor(flags)) return dma_engine_multicast_move(flags, source, destination1, destination2, length, r);
  if (addresses_ok(r, source, destination1, destination2)) {
    void* d1 = at(destination1);
    void* d2 = at(destination2);
    const void* s = at(source);
    if (flags & DMA_XOR) {
      // The parity XOR of two strips at once: the second "destination" is
      // the second source.
      xor2_into(d1, s, d2, xor_bytes(length));
    } else if (flags & DMA_MULTICAST_XOR) {
      vmk_Memcpy(d1, s, length);
      xor_into(d2, s, xor_bytes(length));
    } else {
      vmk_Memcpy(d1, s, length);
      vmk_Memcpy(d2, s, length);
    }
  }
  finish(r, flags);
  return DMA_STARTED;
}

int HAL_API_DMA_SendCDB(dma_cdb_request* request) {
  if (!request) return DMA_NOT_STARTED;
  hal_status_record* r = dma_record_fields(request->record);
  bool ok;
  switch (request->operation) {
    case DMA_OP_SG_MOVE:
      if (!on_processor(request->flags & (DMA_CDB_ENGINE_SRC | DMA_CDB_ENGINE_DEST))) return dma_engine_sg_move(request);
      ok = sg_move_by_processor(request, r);
      break;
    case DMA_OP_XOR_PARITY:
      if (!on_processor(DMA_SRC_MODULE)) return dma_engine_xor_parity(request);
      ok = xor_parity_by_processor(request);
      break;
    default:
      UART_Print("HAL_API_DMA_SendCDB: Invalid opcode 0x%x\n", request->operation);
      return DMA_NOT_STARTED;
  }
  if (!ok) mark_error(r);
  count_down(r, 0);
  return DMA_STARTED;
}

int HAL_API_DMA_PatternFill(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record) {
  hal_status_record* r = dma_record_fields(record);
  if (first || second) check_pattern_length(length);
  if (!on_processor(flags & DMA_DEST_MODULE))
    return dma_engine_fill_check(DMA_OPC_PATTERN_FILL, false, flags, first, second, buffer, length, r);
  if (addresses_ok(r, buffer, 1)) {
    if (first || second)
      pattern_fill(at(buffer), first, second, length / kPatternUnit);
    else
      vmk_Memset(at(buffer), 0, length);
  }
  // The processor's fill only counts: its callers wait on the count.
  count_down(r, flags, false);
  wait_for(r, flags);
  return DMA_STARTED;
}

int HAL_API_DMA_PatternCheck(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record) {
  hal_status_record* r = dma_record_fields(record);
  check_pattern_length(length);
  // The engine's check runs the completion function once, from the
  // completion; its wait only waits.
  if (!on_processor(flags & DMA_SRC_MODULE))
    return dma_engine_fill_check(DMA_OPC_PATTERN_CHECK, false, flags, first, second, buffer, length, r);
  if (addresses_ok(r, buffer, 1) && !pattern_matches(at(buffer), first, second, length / kPatternUnit)) mark_error(r);
  finish(r, flags);
  return DMA_STARTED;
}

// The LFSR operations test module memory and exist only on the engine.
namespace {
int lfsr(u8 opcode, bool inverted, u32 flags, u64 first, u64 second, u64 buffer, u32 length,
         dma_completion_record* record) {
  if (!HAL_DMA_engine_ready()) return DMA_NOT_STARTED;
  return dma_engine_fill_check(opcode, inverted, flags, first, second, buffer, length, dma_record_fields(record));
}
}  // namespace

int HAL_API_DMA_LFSRFill(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record) {
  return lfsr(DMA_OPC_LFSR_FILL, false, flags, first, second, buffer, length, record);
}
int HAL_API_DMA_LFSRCheck(u32 flags, u64 first, u64 second, u64 buffer, u32 length, dma_completion_record* record) {
  return lfsr(DMA_OPC_LFSR_CHECK, false, flags, first, second, buffer, length, record);
}
int HAL_API_DMA_LFSRFillInv(u32 flags, u64 first, u64 second, u64 buffer, u32 length,
                            dma_completion_record* record) {
  return lfsr(DMA_OPC_LFSR_FILL, true, flags, first, second, buffer, length, record);
}
int HAL_API_DMA_LFSRCheckInv(u32 flags, u64 first, u64 second, u64 buffer, u32 length,
                             dma_completion_record* record) {
  return lfsr(DMA_OPC_LFSR_CHECK, true, flags, first, second, buffer, length, record);
}

int XOR_ZeroFill(u64 buffer, u32 length, dma_completion_record* record, u32 flags) {
  if (!OS_interrupt_status_get()) flags |= DMA_WAIT;
  return HAL_API_DMA_PatternFill(flags, 0, 0, buffer, length, record);
}

int XOR_ZeroCheck(u64 buffer, u32 length, u32 flags) {
  hal_status_record local{};
  local.sequence_count = 1;
  if (HAL_API_DMA_PatternCheck(flags | DMA_WAIT, 0, 0, buffer, length, as_dma_record(&local)) != DMA_STARTED) return 0;
  return local.status == 0;
}

void HAL_CO_Init(hal_co_table* table) {
  if (!table) return;
  table->alloc = HAL_CO_AllocMem;
  table->free = HAL_CO_FreeMem;
}

void* HAL_CO_AllocMem(u32 kind, u32 size) { return kind <= MEM_POOL_SHRAM ? PAL_CO_AllocMemory(kind, size) : nullptr; }

void HAL_CO_FreeMem(u32 kind, void* block) {
  if (kind <= MEM_POOL_SHRAM) PAL_CO_FreeMemory(kind, block);
}
