// The DMA/XOR engine of the cache module: its CDB pool and chain, the
// completion queue, and the CDBs each operation sends. The engine follows
// the chain from the first CDB's address and, after every doorbell, from
// the link of the CDB it ran last; so a CDB goes back to the pool only when
// the one sent after it has completed.
#include "halapi/hal_dma_engine.h"

#include "cli/uart.h"
#include "core/wire.h"
#include "halapi/fenwick_regs.h"
#include "kernel/io.h"
#include "kernel/spinlock.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "zk_nrd/zknrd_cmd.h"

// Each operation takes a CDB from the pool, fills in its descriptors and passes it to
// HAL_DMA_SendRequest, which links it behind last_cdb and rings the doorbell. Results come back
// through a ring in shared memory that HAL_DMA_HWInterrupt drains; HAL_DMA_ReturnCompletion then
// counts the caller's status record down and runs its callback at zero. Submission and completion
// share the pool, the chain's tail, QDepth and the ring position, so these need the global lock or
// disabled interrupts. HAL_API_DMA_Init must have succeeded before anything is sent.
dma_cdb* CDBPool[DMA_CDB_COUNT];
// The pool is a stack: slots 0 to CDBFreeCount - 1 hold the free CDBs, and the next one taken is
// the highest.
u32 CDBFreeCount;
u32 QDepth;
// Tail of the chain, null only until the first send after bring-up. Its CDB stays out of the pool
// because the next send still writes a link into it.
dma_cdb* last_cdb;
u64* completion_q_virt_start_addr;
u64* last_completion_q_virt_ptr;
// Phase value that marks a ring entry as new; it flips each time the read position wraps.
u32 curr_dma_pass;

namespace {

constexpr const char* kFile = "hal_marlow/hal_dma_engine";
constexpr u32 kPcieCoreControl1 = 0x104, kPcieCoreControl2 = 0x108, kPcieCoreBit = 0x20000;
// An entry carries a CDB's physical address with flags in its low five bits, so CDBs must lie on
// 32-byte boundaries.
constexpr u64 kEntryPhase = 0x10, kEntryError = 0x04, kEntryAddressMask = ~u64{0x1F};
constexpr u32 kNoDestination = 0xFFFFFFFF;
// Source multipliers start at CDB byte 16, one byte each. Eight of them end at byte 23, just
// before the second destination's row at byte 24.
constexpr u32 kMaxSources = 8;

dma_cdb* pool_block;  // set once: a second bring-up keeps the ring the engine works on

u8* window() { return fenwick_reg[FENWICK_DMA]; }

void set_length(dma_cdb* c, u32 length) {
  // Only 24 bits of the length fit here, low byte first: 0x012345 is stored as 45 23 01. Higher
  // bits are dropped, although set_desc stores all 32.
  c->cdb[0] = static_cast<u8>(length);
  c->cdb[1] = static_cast<u8>(length >> 8);
  c->cdb[2] = static_cast<u8>(length >> 16);
}

// A descriptor at CDB byte `at`.
void set_desc(dma_cdb* c, u32 at, u64 address, u32 length, u8 flags) {
  // Bytes 12 to 14 of the descriptor are not written; they are zero because HAL_DMA_Get_Init_CDB
  // cleared the CDB.
  put_le32(c->cdb + at, static_cast<u32>(address));
  put_le32(c->cdb + at + 4, static_cast<u32>(address >> 32));
  put_le32(c->cdb + at + 8, length);
  c->cdb[at + 15] = flags;
}
constexpr u32 kDest1 = 32, kDest2 = 48;
constexpr u32 source_at(u32 i) { return 64 + 16 * i; }

void* at(u64 address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
// The bus address of a firmware address, 0 when it has none.
u64 bus_of(u64 virt) { return virt ? OS_GetPhysicalAddress(at(virt)) : 0; }
u64 entry_address(const dma_sg_entry& e) { return static_cast<u64>(e.address_high) << 32 | e.address_low; }

// The record's completion as the engine's completion entry gives it.
void count_down_locked(hal_status_record* r) {
  // A count already at zero is left alone, so it cannot wrap round and the callback does not run
  // twice. The release order pairs with the acquire load in wait_count: a waiter that sees zero
  // also sees the status bits set before. The callback runs under the caller's lock.
  if (!r || r->sequence_count == 0) return;
  if (__atomic_sub_fetch(&r->sequence_count, 1u, __ATOMIC_RELEASE) == 0 && r->callback) r->callback(r);
}

// An operation that cannot be sent ends at once with the error bit.
int fail(hal_status_record* r, u32 flags) {
  // The return value is 0 here as on success; a failure shows only in the record's status. An
  // intermediate piece sets the error bit but leaves the count to the last piece.
  if (!r) return 0;
  OS_global_lock_guard g;
  r->status = static_cast<u16>(r->status | HAL_STATUS_DMA_ERROR);
  if (!(flags & DMA_INTERMEDIATE)) count_down_locked(r);
  return 0;
}

// The wait of DMA_WAIT: it takes the engine's completions itself, since
// with the global lock held no interrupt path could.
void wait_count(hal_status_record* r) {
  // Without a record there is no count to watch, so DMA_WAIT returns at once.
  if (!r) return;
  while (__atomic_load_n(&r->sequence_count, __ATOMIC_ACQUIRE) != 0) {
    HAL_DMA_HWInterrupt();
    cpu_relax();
  }
}

int send(dma_cdb* c, hal_status_record* r, u32 flags) {
  c->record = r;
  // HAL_DMA_ReturnCompletion tests this bit and skips the count-down. The record is attached all
  // the same, so an error in an intermediate piece is still noted.
  if (flags & DMA_INTERMEDIATE) c->cdb[7] |= 0x01;
  HAL_DMA_SendRequest(c);
  if (flags & DMA_WAIT) wait_count(r);
  return 0;
}

// There is no bounds check: the array has one slot per CDB, so a CDB must be given back exactly
// once, with the lock held.
void push_cdb(dma_cdb* c) { CDBPool[CDBFreeCount++] = c; }

}  // namespace

int HAL_DMA_engine_ready(void) { return pool_block != nullptr && window() != nullptr; }

int HAL_API_DMA_Init(u32, u32* xor_address, u8* multiplier_shift, void*, void*, void*) {
  if (xor_address) *xor_address = 0;
  if (multiplier_shift) *multiplier_shift = 0;
  u8* w = window();
  if (!w) return 1;
  // The engine keeps its place in the completion queue: a second bring-up
  // goes on with the ring it has rather than one the engine does not know.
  if (pool_block) return 0;
  last_cdb = nullptr;
  writel(DMA_CDB_BYTES, w + DMA_REG_CDB_SIZE);

  auto* block = static_cast<dma_cdb*>(mem_alloc_aligned(MEM_POOL_SHRAM, 1, DMA_CDB_COUNT * sizeof(dma_cdb), 32));
  auto* queue = static_cast<u64*>(mem_alloc_aligned(MEM_POOL_SHRAM, 1, DMA_COMPLETION_Q_BYTES, 8));
  if (!block || !queue) {
    mem_free_aligned(MEM_POOL_SHRAM, block);
    mem_free_aligned(MEM_POOL_SHRAM, queue);
    return 1;
  }
  vmk_Memset(block, 0, DMA_CDB_COUNT * sizeof(dma_cdb));
  CDBFreeCount = 0;
  QDepth = 0;
  for (u32 i = 0; i < DMA_CDB_COUNT; ++i) {
    u64 phys = OS_GetPhysicalAddress(&block[i]);
    block[i].phys_low = static_cast<u32>(phys);
    block[i].phys_high = static_cast<u32>(phys >> 32);
    push_cdb(&block[i]);
  }
  vmk_Memset(queue, 0, DMA_COMPLETION_Q_BYTES);
  completion_q_virt_start_addr = last_completion_q_virt_ptr = queue;
  // The ring was just zeroed, so its entries have phase 0; expecting 1 makes them all read as not
  // yet written.
  curr_dma_pass = 1;

  if (u8* pcie = fenwick_reg[FENWICK_PCIE]) {
    writel(readl(pcie + kPcieCoreControl1) | kPcieCoreBit, pcie + kPcieCoreControl1);
    writel(readl(pcie + kPcieCoreControl2) | kPcieCoreBit, pcie + kPcieCoreControl2);
  }
  u64 qphys = OS_GetPhysicalAddress(queue);
  writel(static_cast<u32>(qphys >> 32), w + DMA_REG_QUEUE_HIGH);
  writel(static_cast<u32>(qphys), w + DMA_REG_QUEUE_LOW);
  writel(DMA_COMPLETION_Q_BYTES, w + DMA_REG_QUEUE_SIZE);
  // Set last, so HAL_DMA_engine_ready turns true only after the registers are programmed, and a
  // bring-up that failed earlier can be tried again.
  pool_block = block;
  return 0;
}

// The result is never null, so callers use it unchecked. With an empty pool it drains completions
// and sleeps a tick at a time until a CDB returns; before bring-up it would wait forever, as there
// is no ring to drain.
dma_cdb* HAL_DMA_Get_Init_CDB(void) {
  bool taken = OS_interrupt_status_get() != 0;
  if (taken) OS_int_global_disable();
  while (CDBFreeCount == 0) {
    // What the engine finished gives its predecessors back.
    HAL_DMA_HWInterrupt();
    if (CDBFreeCount) break;
    OS_int_global_enable();
    OS_sleep(1);
    OS_int_global_disable();
  }
  dma_cdb* c = CDBPool[--CDBFreeCount];
  if (taken) OS_int_global_enable();
  // Only the command bytes are cleared: phys_low and phys_high were set at bring-up and must
  // survive each reuse.
  vmk_Memset(c->cdb, 0, DMA_CDB_BYTES);
  c->sg_buffer = nullptr;
  c->record = nullptr;
  return c;
}

// The CDB must be complete, record and sg_buffer included, before this call, since the engine may
// run it at once.
void HAL_DMA_SendRequest(dma_cdb* c) {
  OS_global_lock_guard g;
  u8* w = window();
  dma_cdb* previous = last_cdb;
  last_cdb = c;
  // Completion of this CDB is what frees its predecessor. With A and then B sent, A's completion
  // returns nothing and B's returns A; B stays out until a third CDB has completed.
  c->previous = previous;
  ++QDepth;
  // The first CDB has no predecessor to carry its link, so its address goes into the registers
  // instead and no doorbell is rung.
  if (!previous) {
    writel(c->phys_high, w + DMA_REG_FIRST_HIGH);
    writel(c->phys_low, w + DMA_REG_FIRST_LOW);
    return;
  }
  // The link has to be in the predecessor before the doorbell, which makes the engine read it.
  put_le32(previous->cdb + 8, c->phys_low);
  put_le32(previous->cdb + 12, c->phys_high);
  if (c->phys_low == 0) {
    UART_Print("Err- low DDB addr is 0\n");
    if (c->phys_high == 0) UART_Print("Err- high DDB addr is 0\n");
  }
  previous->cdb[4] = static_cast<u8>(DMA_CDB_BYTES);
  previous->cdb[5] = 0;
  writel(2, w + DMA_REG_DOORBELL);
}

void HAL_DMA_HWInterrupt(void) {
  OS_global_lock_guard g;
  u64* start = completion_q_virt_start_addr;
  if (!start) return;
  u64* end = start + DMA_COMPLETION_Q_BYTES / sizeof(u64);
  for (;;) {
    u64 entry = __atomic_load_n(last_completion_q_virt_ptr, __ATOMIC_ACQUIRE);
    // On the first lap new entries have phase 1. After the wrap the slots still hold those 1s, so
    // the expected phase becomes 0 and old entries are not taken twice.
    if (((entry & kEntryPhase) ? 1u : 0u) != curr_dma_pass) break;
    HAL_DMA_ReturnCompletion(entry);
    if (++last_completion_q_virt_ptr == end) {
      last_completion_q_virt_ptr = start;
      curr_dma_pass ^= 1;
    }
  }
}

void HAL_DMA_ReturnCompletion(u64 entry) {
  // More completions than requests means the chain's bookkeeping no longer holds, so the
  // controller is locked up rather than carried on.
  if (QDepth == 0) lockup_at(__func__, kFile, 512, LU_REQ_EXCESS_COMPLETIONS, static_cast<u32>(entry));
  --QDepth;
  auto* c = static_cast<dma_cdb*>(OS_phys_to_virt(entry & kEntryAddressMask));
  if (!c) {
    // An entry that names no CDB of the pool finishes nothing.
    UART_Print("DEBUG ASSERT: %s file=%s function=%s line=%d\n", "CDB", kFile, __func__, 520);
    return;
  }
  hal_status_record* r = c->record;
  if ((entry & kEntryError) && r) r->status = static_cast<u16>(r->status | HAL_STATUS_DMA_ERROR);
  if (!(c->cdb[7] & 0x01)) count_down_locked(r);
  // The engine has finished reading the copied lists by now, so the buffer that the operation
  // handed over with the CDB can be freed.
  if (c->sg_buffer) {
    HAL_CO.free(MEM_POOL_SHRAM, c->sg_buffer);
    c->sg_buffer = nullptr;
  }
  if (c->previous) {
    push_cdb(c->previous);
    c->previous = nullptr;
  }
}

void HAL_DMA_Test(void) {
  hal_status_record local{};
  // The record lives on this stack, so the function must not return before the count is zero; the
  // wait has no time limit.
  local.sequence_count = 1;
  dma_cdb* c = HAL_DMA_Get_Init_CDB();
  c->cdb[3] = DMA_OPC_NOP;
  c->record = &local;
  HAL_DMA_SendRequest(c);
  UART_Print("HAL_DMA_Test: DMARegBase 0x%lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window())));
  wait_count(&local);
}

int dma_engine_simple_move(u32 flags, u64 source, u64 destination, u32 length, hal_status_record* r) {
  // XOR into the destination: the source and the destination's old content are the two sources,
  // each with multiplier 1, and the result goes back to the destination. The source is taken as a
  // module address.
  if (flags & DMA_XOR) {
    u64 d = (flags & DMA_DEST_HOST_PHYSICAL) ? destination : bus_of(destination);
    if (!source || !d) return fail(r, flags);
    dma_cdb* c = HAL_DMA_Get_Init_CDB();
    c->cdb[3] = DMA_OPC_XOR;
    set_length(c, length);
    set_desc(c, source_at(0), source, length, DMA_SPACE_MODULE);
    set_desc(c, source_at(1), d, length, DMA_SPACE_HOST);
    set_desc(c, kDest1, d, length, DMA_SPACE_HOST);
    c->cdb[16] = c->cdb[17] = 1;
    c->cdb[6] = 2;
    c->cdb[7] = 0x02;
    return send(c, r, flags);
  }
  // The source.
  u64 s;
  // Module and physical addresses are used as given, while firmware addresses go through bus_of.
  // With DMA_DEST_HOST_PHYSICAL set, DMA_FORCE_ENGINE says that a source outside the module is
  // already physical.
  u8 sspace = DMA_SPACE_HOST;
  if (flags & DMA_DEST_HOST_PHYSICAL) {
    if (flags & DMA_SRC_MODULE)
      s = source, sspace = DMA_SPACE_MODULE;
    else
      s = (flags & DMA_FORCE_ENGINE) ? source : bus_of(source);
  } else if (flags & DMA_SRC_HOST_PHYSICAL) {
    s = source;
  } else if (flags & DMA_SRC_MODULE) {
    s = source, sspace = DMA_SPACE_MODULE;
  } else {
    s = bus_of(source);
  }
  // The destination; the no-destination marker makes the CDB a no-op that
  // still reads its source.
  u64 d = 0;
  u8 dspace = DMA_SPACE_HOST;
  // The marker is matched on the low 32 bits alone, and only if the source is not host-physical
  // and the destination is not in the module.
  bool none = false;
  if (flags & DMA_DEST_HOST_PHYSICAL) {
    d = destination;
  } else if (static_cast<u32>(destination) == kNoDestination && !(flags & (DMA_SRC_HOST_PHYSICAL | DMA_DEST_MODULE))) {
    none = true;
  } else if ((flags & DMA_SRC_HOST_PHYSICAL) && (flags & DMA_FORCE_ENGINE) && !(flags & DMA_DEST_MODULE)) {
    d = destination;
  } else if (flags & DMA_DEST_MODULE) {
    d = destination, dspace = DMA_SPACE_MODULE;
  } else {
    d = bus_of(destination);
  }
  // Zero stands for a missing address on either side. The test comes before a CDB is taken, so a
  // failure has nothing to give back.
  if (!s || (!none && !d)) return fail(r, flags);
  dma_cdb* c = HAL_DMA_Get_Init_CDB();
  c->cdb[3] = none ? DMA_OPC_NOP : DMA_OPC_MOVE;
  set_length(c, length);
  set_desc(c, source_at(0), s, length, sspace);
  if (!none) set_desc(c, kDest1, d, length, dspace);
  return send(c, r, flags);
}

int dma_engine_multicast_move(u32 flags, u64 source, u64 destination1, u64 destination2, u32 length,
                              hal_status_record* r) {
  u64 d1 = bus_of(destination1), d2 = bus_of(destination2);
  if (!source || !d1 || !d2) return fail(r, 0);
  dma_cdb* c = HAL_DMA_Get_Init_CDB();
  set_length(c, length);
  set_desc(c, source_at(0), source, length, DMA_SPACE_MODULE);
  if (flags & DMA_MULTICAST_XOR) {
    // Destination 1 = the source; destination 2 = the source XOR itself.
    c->cdb[3] = DMA_OPC_MULTICAST_XOR;
    set_desc(c, source_at(1), d2, length, DMA_SPACE_HOST);
    set_desc(c, kDest1, d1, length, DMA_SPACE_HOST);
    set_desc(c, kDest2, d2, length, DMA_SPACE_HOST);
    // Bytes 16 on are destination 1's multipliers and bytes 24 on destination 2's: the first row
    // picks the source alone, the second the source and destination 2's old content.
    c->cdb[16] = 1;
    c->cdb[24] = c->cdb[25] = 1;
    c->cdb[6] = 2;
  } else if (flags & DMA_XOR) {
    // The parity XOR of two strips at once: destination 1 ^= source ^ destination 2.
    c->cdb[3] = DMA_OPC_XOR;
    set_desc(c, source_at(1), d2, length, DMA_SPACE_HOST);
    set_desc(c, source_at(2), d1, length, DMA_SPACE_HOST);
    set_desc(c, kDest1, d1, length, DMA_SPACE_HOST);
    // All three sources have multiplier 1: source 0x0F, destination 2 0xF0 and destination 1 0x01
    // leave 0xFE in destination 1.
    c->cdb[16] = c->cdb[17] = c->cdb[18] = 1;
    c->cdb[6] = 3;
  } else {
    c->cdb[3] = DMA_OPC_MULTICAST_MOVE;
    set_desc(c, kDest1, d1, length, DMA_SPACE_HOST);
    set_desc(c, kDest2, d2, length, DMA_SPACE_HOST);
  }
  c->cdb[7] = 0x02;
  // The caller's flags are not passed on, so DMA_WAIT and DMA_INTERMEDIATE have no effect on a
  // multicast.
  return send(c, r, 0);
}

namespace {

// Copies a caller's list for the engine into `copy`: every entry in the
// side's space, the last one marked.
void copy_list(const dma_sg_entry* list, u16 count, bool module_side, dma_sg_entry* copy) {
  for (u16 i = 0; i < count; ++i) {
    copy[i] = list[i];
    // A caller's entry may carry DMA_SG_ENTRY_MODULE in zero[0]; the engine's copy gets its space
    // from the flags byte instead.
    copy[i].zero[0] = copy[i].zero[1] = copy[i].zero[2] = 0;
    copy[i].flags = module_side ? DMA_SPACE_MODULE : DMA_SPACE_HOST;
  }
  // The count must be at least 1; side_desc calls this only for two or more entries.
  copy[count - 1].flags |= DMA_DESC_LAST;
}

// The descriptor of one side: inline for one entry, else the copied list.
void side_desc(dma_cdb* c, u32 at, const dma_sg_entry* list, u16 count, bool module_side, dma_sg_entry* copy) {
  if (count == 1) {
    set_desc(c, at, entry_address(list[0]), list[0].length, module_side ? DMA_SPACE_MODULE : DMA_SPACE_HOST);
    return;
  }
  copy_list(list, count, module_side, copy);
  // A list descriptor's length is the size of the list in bytes, not of the data: 3 entries give
  // 48.
  set_desc(c, at, OS_GetPhysicalAddress(copy), count * 16u, DMA_DESC_LIST);
}

}  // namespace

int dma_engine_sg_move(const dma_cdb_request* q) {
  hal_status_record* r = dma_record_fields(q->record);
  bool from_host = q->flags & DMA_CDB_FROM_HOST;
  if (!q->source || !q->destination || !q->source_count || !q->destination_count) return fail(r, 0);
  // Mixed requests always go by pieces, because copy_list puts a whole side in one space and could
  // not describe entries of both kinds.
  if ((q->flags & DMA_CDB_MIXED) || (q->source_count < 4 && q->destination_count < 4)) {
    // Piece by piece: only the last piece counts the record down and runs
    // its completion function.
    hal_callback saved;
    {
      OS_global_lock_guard g;
      saved = r ? r->callback : nullptr;
      if (r) r->callback = nullptr;
    }
    bool whole = dma_walk_sg_lists(q, [&](u32 si, u32 so, u32 di, u32 dof, u32 piece, bool last) {
      const dma_sg_entry& s = q->source[si];
      const dma_sg_entry& d = q->destination[di];
      if (last && r) {
        OS_global_lock_guard g;
        // The callback must be back before the last piece is sent, as that piece's completion can
        // bring the count to zero and run it.
        r->callback = saved;
      }
      u32 more = last ? 0u : static_cast<u32>(DMA_INTERMEDIATE);
      u64 to = entry_address(d) + dof;
      if (from_host) {
        dma_engine_simple_move(q->flags | DMA_DEST_MODULE | more, entry_address(s) + so, to, piece, r);
      } else if ((q->flags & DMA_CDB_MIXED) && !(s.zero[0] & DMA_SG_ENTRY_MODULE)) {
        // The address is translated here because this entry lies in host memory; DMA_SRC_MODULE is
        // taken out so that the move does not treat it as a module address.
        dma_engine_simple_move((q->flags & ~DMA_SRC_MODULE) | DMA_FORCE_ENGINE | more, bus_of(entry_address(s) + so), to,
                               piece, r);
      } else {
        dma_engine_simple_move(q->flags | DMA_SRC_MODULE | more, entry_address(s) + so, to, piece, r);
      }
      return true;
    });
    // The walk stopped early, so the callback is restored first for fail to run it.
    if (!whole) {
      if (r) {
        OS_global_lock_guard g;
        r->callback = saved;
      }
      return fail(r, 0);
    }
    return 0;
  }
  // One CDB with the lists copied for the engine.
  u32 entries = (q->source_count >= 2 ? q->source_count : 0) + (q->destination_count >= 2 ? q->destination_count : 0);
  // Only a side with two or more entries needs room: 4 sources and 3 destinations take 7 entries,
  // 112 bytes, with the destination copy starting at entry 4. One side has at least 4 here, so the
  // size is never zero.
  auto* buffer = static_cast<dma_sg_entry*>(HAL_CO.alloc(MEM_POOL_SHRAM, entries * 16u));
  if (!buffer) return fail(r, 0);
  dma_cdb* c = HAL_DMA_Get_Init_CDB();
  // From here the buffer belongs to the CDB, and its completion frees it.
  c->sg_buffer = buffer;
  c->cdb[3] = DMA_OPC_MOVE;
  set_length(c, q->total_length);
  dma_sg_entry* dcopy = buffer + (q->source_count >= 2 ? q->source_count : 0);
  side_desc(c, source_at(0), q->source, q->source_count, !from_host, buffer);
  side_desc(c, kDest1, q->destination, q->destination_count, from_host, dcopy);
  return send(c, r, 0);
}

int dma_engine_xor_parity(const dma_cdb_request* q) {
  hal_status_record* r = dma_record_fields(q->record);
  u32 block = q->xor_block_length;
  // The data is n blocks in a row, one per XOR source: a total of 0x30000 with blocks of 0x10000
  // gives 3. A zero block length gives n = 0 and fails below.
  u32 n = block ? q->total_length / block : 0;
  if (!n || n > kMaxSources || !q->destination_count || !q->destination || !q->source_count || !q->source)
    return fail(r, 0);
  dma_sg_entry* buffer = nullptr;
  if (q->source_count >= 2) {
    // Pieces are cut only where an entry or a source ends, so there are at most source_count + n
    // of them, and n is at most 8.
    buffer = static_cast<dma_sg_entry*>(HAL_CO.alloc(MEM_POOL_SHRAM, (q->source_count + 8u) * 16u));
    if (!buffer) return fail(r, 0);
  }
  dma_cdb* c = HAL_DMA_Get_Init_CDB();
  c->sg_buffer = buffer;
  c->cdb[3] = DMA_OPC_XOR;
  set_length(c, block);
  const dma_sg_entry& d = q->destination[0];
  set_desc(c, kDest1, entry_address(d), block,
           (d.zero[0] & DMA_SG_ENTRY_MODULE) ? DMA_SPACE_MODULE : DMA_SPACE_HOST);
  for (u32 i = 0; i < n; ++i) c->cdb[16 + i] = 1;
  c->cdb[6] = static_cast<u8>(n);
  c->cdb[7] = 0x02;
  if (!buffer) {
    // With one entry the sources lie back to back: for blocks of 0x1000, source 2 starts 0x2000
    // into it.
    for (u32 i = 0; i < n; ++i)
      set_desc(c, source_at(i), entry_address(q->source[0]) + static_cast<u64>(i) * block, block, DMA_SPACE_MODULE);
    return send(c, r, 0);
  }
  // e and offset are the place in the caller's list and carry over from source to source; used
  // counts the buffer entries already given to earlier sources.
  u32 e = 0, offset = 0, used = 0;
  for (u32 i = 0; i < n; ++i) {
    while (e < q->source_count && offset >= q->source[e].length) ++e, offset = 0;
    if (e >= q->source_count) {
      // The lists end before the sources do: nothing is sent.
      HAL_CO.free(MEM_POOL_SHRAM, buffer);
      c->sg_buffer = nullptr;
      {
        OS_global_lock_guard g;
        // The engine never got this CDB's address, so it can go straight back to the pool instead
        // of waiting for a successor to complete.
        push_cdb(c);
      }
      return fail(r, 0);
    }
    if (q->source[e].length - offset >= block) {
      set_desc(c, source_at(i), entry_address(q->source[e]) + offset, block, DMA_SPACE_MODULE);
      offset += block;
      continue;
    }
    // A block that crosses entries gets its own list. With entries of 0x600 and 0xA00 and blocks
    // of 0x800, source 0 becomes pieces of 0x600 and 0x200; source 1 then finds 0x800 left in the
    // second entry and is described inline.
    dma_sg_entry* list = buffer + used;
    u32 count = 0;
    for (u32 need = block; need;) {
      while (e < q->source_count && offset >= q->source[e].length) ++e, offset = 0;
      // The second test keeps the pieces inside the allocated buffer.
      if (e >= q->source_count || used + count >= q->source_count + 8u) {
        HAL_CO.free(MEM_POOL_SHRAM, buffer);
        c->sg_buffer = nullptr;
        {
          OS_global_lock_guard g;
          push_cdb(c);
        }
        return fail(r, 0);
      }
      u32 piece = q->source[e].length - offset;
      if (piece > need) piece = need;
      dma_sg_entry& x = list[count++];
      x = {};
      u64 a = entry_address(q->source[e]) + offset;
      x.address_low = static_cast<u32>(a);
      x.address_high = static_cast<u32>(a >> 32);
      x.length = piece;
      x.flags = DMA_SPACE_MODULE;
      offset += piece;
      need -= piece;
    }
    list[count - 1].flags |= DMA_DESC_LAST;
    used += count;
    set_desc(c, source_at(i), OS_GetPhysicalAddress(list), count * 16u, DMA_DESC_LIST);
  }
  return send(c, r, 0);
}

int dma_engine_fill_check(u8 opcode, bool inverted, u32 flags, u64 first, u64 second, u64 buffer, u32 length,
                          hal_status_record* r) {
  if (!buffer) return fail(r, flags);
  dma_cdb* c = HAL_DMA_Get_Init_CDB();
  c->cdb[3] = opcode;
  if (inverted) c->cdb[6] |= 0x20;
  set_length(c, length);
  set_desc(c, kDest1, buffer, length, DMA_SPACE_MODULE);
  // The two pattern words occupy bytes 48 to 63, where the multicast operations put their second
  // destination, so a fill or check has just one.
  put_le64(c->cdb + 48, first);
  put_le64(c->cdb + 56, second);
  return send(c, r, flags);
}

// Overwrites the tested memory, so it must hold nothing of value. Gives 1 when both the
// processor's and the engine's way work, else 0.
int cache_access_test(u8* metadata, u64 module, u32 length) {
  // The processor's way in: every word holds its own address.
  auto* words = reinterpret_cast<volatile u64*>(metadata);
  u32 count = length / 8;
  for (u32 i = 0; i < count; ++i) words[i] = reinterpret_cast<uintptr_t>(&words[i]);
  // Reading starts only after all words are written, so two addresses that reach the same cell
  // show up: the later write has replaced the earlier value.
  for (u32 i = 0; i < count; ++i) {
    u64 v = words[i];
    if (v != reinterpret_cast<uintptr_t>(&words[i])) {
      UART_Print("Cache Mem Host Access Test Failed: 0x%p, 0x%lx\n", const_cast<u64*>(&words[i]),
                 static_cast<unsigned long>(v));
      return 0;
    }
  }
  // The engine's: out to the module memory and back.
  auto* out = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, 512));
  auto* back = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, 512));
  int ok = 0;
  if (out && back) {
    u32 n = length < 512 ? length : 512;
    vmk_Memset(out, 0x55, 512);
    // Cleared so that a move that transfers nothing cannot pass the comparison, which alone
    // decides the result; the record's status is not looked at.
    vmk_Memset(back, 0, 512);
    hal_status_record done{};
    done.sequence_count = 1;
    HAL_API_DMA_SimpleMove(DMA_DEST_MODULE | DMA_WAIT, reinterpret_cast<uintptr_t>(out), module, n, as_dma_record(&done));
    // The first move ran the count down to zero. Unless it is set again, the wait would return
    // before the data is back.
    done.sequence_count = 1;
    HAL_API_DMA_SimpleMove(DMA_SRC_MODULE | DMA_WAIT, module, reinterpret_cast<uintptr_t>(back), n,
                           as_dma_record(&done));
    ok = vmk_Memcmp(out, back, n) == 0;
  }
  if (!ok) UART_Print("Cache Mem DMA Access Test Failed!!!\n");
  if (out) __mem_free(MEM_POOL_SHRAM, out);
  if (back) __mem_free(MEM_POOL_SHRAM, back);
  return ok;
}
