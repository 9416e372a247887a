// Pool 3, XRRAM: the transfer buffers, in 512-byte sectors, shared by
// reference count.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"
#include "monitor/monitor.h"
#include "resource/cli_break.h"
#include "tasks/complete_task.h"
#include "project_marlow/lockup.h"
#include "resource/mem_wait.h"
#include "tasks/task.h"

// Hands out contiguous transfer buffers from one memory region and takes them back. Each
// descriptor of a fixed table covers a free buffer, a buffer in use, or nothing, in which case it
// sits on the spare list; XRRAM_Lock guards both lists. Allocation cuts from the lowest free
// buffer that is large enough, or enters the task in a ring of waiters and suspends it. The last
// free merges the range back and wakes a waiter that now fits, which may in turn wake another.
// XRRAM_Init has to run first, as it builds the table and the lists.
xrram_descriptor* XRRAM_FirstDesc;
u32 XRRAM_DescCount;
xrram_descriptor* XRRAM_FreeBuf;
xrram_descriptor* XRRAM_FreeDesc;
OS_spinlock XRRAM_Lock = {1, OS_SPINLOCK_NO_OWNER, 0, 0, {}, 0};
u32 XRRAM_StallID[8];
u32 XRRAM_StallBytes[8];
u32 XRRAM_StallFIFO_In;
u32 XRRAM_StallFIFO_Out;
u32 alloc_xrram_stall_cnt;

namespace {

constexpr const char* kXrramFile = "resource/xrram";

const mem_wait_ring kRing{XRRAM_StallID, XRRAM_StallBytes, &XRRAM_StallFIFO_In, &XRRAM_StallFIFO_Out};

// Finds the lowest-addressed fit, because the list is sorted by address. *prev_out is written only
// on success and is null when the fit is the list head; the caller holds XRRAM_Lock.
xrram_descriptor* first_fit(u32 need, xrram_descriptor** prev_out) {
  xrram_descriptor* prev = nullptr;
  for (xrram_descriptor* d = XRRAM_FreeBuf; d; prev = d, d = d->next)
    if (d->size >= need) {
      *prev_out = prev;
      return d;
    }
  return nullptr;
}

u32 largest_free() {
  u32 n = 0;
  for (xrram_descriptor* d = XRRAM_FreeBuf; d; d = d->next)
    if (d->size > n) n = d->size;
  return n;
}

// Overwrites d->next, so the descriptor must need no further unlinking from the free list. The
// zeroed free_count makes XRRAM_Free reject a pointer still held to it.
void spare(xrram_descriptor* d) {
  d->start = d->end = 0;
  d->size = 0;
  d->free_count = 0;
  d->next = XRRAM_FreeDesc;
  XRRAM_FreeDesc = d;
}

// Compares as integers because the pointer may lie outside the table; the remainder test turns
// down addresses in the middle of an entry.
bool in_table(const xrram_descriptor* d) {
  auto di = reinterpret_cast<uintptr_t>(d);
  auto first = reinterpret_cast<uintptr_t>(XRRAM_FirstDesc);
  return XRRAM_FirstDesc && di >= first && di < first + XRRAM_DescCount * sizeof(xrram_descriptor) &&
         (di - first) % sizeof(xrram_descriptor) == 0;
}

// Puts a buffer whose last user freed it back into the address-sorted free
// list, merging it with the free buffers that touch it; returns the free
// buffer that now holds its range.
xrram_descriptor* insert_free(xrram_descriptor* d) {
  xrram_descriptor* prev = nullptr;
  xrram_descriptor* cur = XRRAM_FreeBuf;
  // Stops with prev as the last free buffer below d and cur as the first one above it; either may
  // be null.
  while (cur && cur->end <= d->start) {
    prev = cur;
    cur = cur->next;
  }
  // Growing cur downwards keeps its place in the list. With [0,4096) and [8192,12288) free,
  // freeing [4096,8192) first makes cur [4096,12288); then prev takes that over as [0,12288) and
  // two descriptors become spare.
  if (cur && d->end == cur->start) {
    cur->start = d->start;
    cur->size += d->size;
    spare(d);
    if (prev && prev->end == cur->start) {
      prev->end = cur->end;
      prev->size += cur->size;
      // Unlinks cur before spare() overwrites its next pointer.
      prev->next = cur->next;
      spare(cur);
      return prev;
    }
    return cur;
  }
  if (prev && prev->end == d->start) {
    prev->end = d->end;
    prev->size += d->size;
    spare(d);
    return prev;
  }
  d->next = cur;
  if (prev)
    prev->next = d;
  else
    XRRAM_FreeBuf = d;
  return d;
}

}  // namespace

int XRRAM_Init(void) {
  // One descriptor per 4096 bytes is fewer than one per sector, so the spare list can run empty;
  // XRRAM_Alloc then hands out whole buffers.
  u32 count = XRRAM_SZ / XRRAM_BYTES_PER_DESC;
  if (count == 0) return 0;  // a region of 8 MiB leaves no transfer pool
  u32 bytes = count * static_cast<u32>(sizeof(xrram_descriptor));
  auto* table = static_cast<xrram_descriptor*>(__mem_alloc(MEM_POOL_LPRAM, 0, bytes));
  if (!table) lockup_at(__func__, kXrramFile, __LINE__, LU_REQ_EXCESS_COMPLETIONS, 0);
  vmk_Memset(table, 0, bytes);
  for (u32 i = 0; i + 1 < count; ++i) table[i].next = &table[i + 1];
  OS_InitializeSpinLock(&XRRAM_Lock);
  OS_AcquireSpinLock(&XRRAM_Lock);
  XRRAM_FirstDesc = table;
  XRRAM_DescCount = count;
  // Cuts entry 0 off the chain: it becomes one free buffer over the whole region, while entries 1
  // onwards stay linked as spares.
  table[0].next = nullptr;
  table[0].start = reinterpret_cast<u64>(XRRAM_start);
  table[0].size = XRRAM_SZ;
  table[0].end = table[0].start + XRRAM_SZ;
  table[0].free_count = 0;
  XRRAM_FreeBuf = &table[0];
  XRRAM_FreeDesc = count > 1 ? &table[1] : nullptr;
  XRRAM_StallFIFO_In = XRRAM_StallFIFO_Out = 0;
  OS_ReleaseSpinLock(&XRRAM_Lock);
  return 0;
}

void* XRRAM_Alloc(u32 sectors, xrram_descriptor** descriptor, u32 free_count) {
  // Zero sectors, or more than the whole pool (which would wait for ever).
  if (sectors == 0 || static_cast<u64>(sectors) * XRRAM_SECTOR > XRRAM_SZ)
    lockup_at(__func__, kXrramFile, __LINE__, LU_XRRAM_INVALID_XFER_SIZE, 0);
  u32 need = sectors * XRRAM_SECTOR;

  // The task may have to suspend, so interrupts that were off are turned on here and off again
  // before returning; a caller can't count on them staying off across the call.
  bool held = !OS_interrupt_status_get();
  if (held) OS_int_global_enable();
  u32 me = current_task_id();
  bool waited = false;
  OS_AcquireSpinLock(&XRRAM_Lock);
  xrram_descriptor* prev = nullptr;
  xrram_descriptor* buf;
  // Being woken reserves nothing: another task may take the space first, so the search is repeated
  // under the lock after each wait.
  while (!(buf = first_fit(need, &prev))) {
    if (!waited) OS_AtomicDwordIncrement(&alloc_xrram_stall_cnt);
    // Queued before the lock is released, so that a free which follows finds the request.
    mem_wait_push(kRing, me, need);
    waited = true;
    OS_ReleaseSpinLock(&XRRAM_Lock);
    suspend_until_complete();
    OS_AcquireSpinLock(&XRRAM_Lock);
  }
  mem_wait_remove(kRing, me);

  xrram_descriptor* block;
  // Cuts from the top end, so buf keeps its start and its place in the sorted list: two sectors
  // from [0,8192) give [7168,8192) and leave [0,7168). On an exact fit, or with no spare
  // descriptor, the whole buffer is handed out and may then be larger than asked.
  if (buf->size > need && XRRAM_FreeDesc) {
    block = XRRAM_FreeDesc;
    XRRAM_FreeDesc = block->next;
    block->end = buf->end;
    block->start = buf->end - need;
    block->size = need;
    buf->end -= need;
    buf->size -= need;
  } else {
    if (prev)
      prev->next = buf->next;
    else
      XRRAM_FreeBuf = buf->next;
    block = buf;
  }
  block->next = nullptr;
  // Must be at least 1, since XRRAM_Free locks up on a buffer whose count is 0.
  block->free_count = free_count;
  *descriptor = block;
  // XRRAM_Free wakes at most one waiter per returned buffer, so a task that had to wait passes the
  // wake on if the space left fits another.
  u32 wake = waited && !mem_wait_empty(kRing) ? mem_wait_take_fitting(kRing, largest_free()) : MEM_WAIT_NONE;
  OS_ReleaseSpinLock(&XRRAM_Lock);
  if (wake != MEM_WAIT_NONE) wake_suspended_task(wake);
  if (held) OS_int_global_disable();
  if (malloc_log_enabled & 1) log_malloc(1, MEM_POOL_XRRAM, block->size, 0, reinterpret_cast<void*>(block->start));
  return reinterpret_cast<void*>(block->start);
}

void XRRAM_Free(xrram_descriptor* descriptor) {
  if (!in_table(descriptor) || descriptor->free_count == 0)
    lockup_at(__func__, kXrramFile, __LINE__, LU_XRRAM_ZERO_FREE_COUNT, 0);
  OS_AcquireSpinLock(&XRRAM_Lock);
  if (descriptor->free_count == 0) {  // a concurrent last free got there first
    OS_ReleaseSpinLock(&XRRAM_Lock);
    lockup_at(__func__, kXrramFile, __LINE__, LU_XRRAM_ZERO_FREE_COUNT, 0);
  }
  // With a count of 3 the first two calls only lower it to 2 and 1; the third returns the buffer.
  if (--descriptor->free_count > 0) {
    OS_ReleaseSpinLock(&XRRAM_Lock);
    return;
  }
  // Logged before insert_free, which may merge the descriptor away and zero its size and start.
  if (malloc_log_enabled & 1)
    log_malloc(0, MEM_POOL_XRRAM, descriptor->size, 0, reinterpret_cast<void*>(descriptor->start));
  xrram_descriptor* holder = insert_free(descriptor);
  // Goes by the merged size, so a waiter too large for the freed piece alone can be served: 4096
  // bytes freed beside 4096 free ones satisfy a request for 8192.
  u32 wake = mem_wait_take_fitting(kRing, holder->size);
  OS_ReleaseSpinLock(&XRRAM_Lock);
  // Woken after the release, because the task takes XRRAM_Lock as soon as it resumes.
  if (wake != MEM_WAIT_NONE) wake_suspended_task(wake);
}

u32 XRRAM_Avail(void) {
  OS_AcquireSpinLock(&XRRAM_Lock);
  u64 n = 0;
  for (xrram_descriptor* d = XRRAM_FreeBuf; d; d = d->next) n += d->size;
  OS_ReleaseSpinLock(&XRRAM_Lock);
  return static_cast<u32>(n / XRRAM_SECTOR);
}

u32 XRRAM_Largest(void) {
  OS_AcquireSpinLock(&XRRAM_Lock);
  u32 n = largest_free();
  OS_ReleaseSpinLock(&XRRAM_Lock);
  return n / XRRAM_SECTOR;
}

u32 overlapping_xfer_buffer(const xrram_descriptor* a, const xrram_descriptor* b) {
  // Two null pointers count as the same buffer and give 1; a single null gives 0.
  if (a == b) return 1;
  if (!a || !b) return 0;
  // The ends are exclusive, so [0,512) and [512,1024) only touch and give 0.
  return a->start < b->end && b->start < a->end ? 1 : 0;
}

void XRRAM_Info(void) {
  // Each of the two calls takes the lock for itself, so the figures may stem from different
  // moments.
  u32 free_sectors = XRRAM_Avail();
  u32 largest = XRRAM_Largest();
  u32 total = XRRAM_SZ;
  u32 free_bytes = free_sectors * XRRAM_SECTOR;
  u32 used = total > free_bytes ? total - free_bytes : 0;
  // Widened to 64 bits, since used * 100 overflows 32 bits from about 43 million bytes on.
  u32 pct = total ? static_cast<u32>(static_cast<u64>(used) * 100 / total) : 0;
  UART_Print("XRRAM %10u %10u %10u  %3u%% largest=%10u (bytes)\n", total, used, free_bytes, pct,
             largest * XRRAM_SECTOR);
  UART_Print("XRRAM %10u %10u %10u  %3u%% largest=%10u (sectors)\n", total / XRRAM_SECTOR, used / XRRAM_SECTOR,
             free_sectors, pct, largest);
}

void show_xrram_pool(void) {
  if (!XRRAM_FreeBuf) {
    UART_Print("XRRAM pool not allocated\n");
    return;
  }
  OS_global_lock_guard g;
  UART_Print("XRRAM_FreeDesc=0x%p\n", static_cast<void*>(XRRAM_FreeDesc));
  UART_Print("XRRAM_FreeBuf=0x%p\n", static_cast<void*>(XRRAM_FreeBuf));

  // Which list each descriptor is on: bit 0 spare, bit 1 free buffer. The
  // map lives in pool 0 for the length of the listing.
  const u32 n = XRRAM_DescCount;
  // Each return after a successful allocation has to free this map.
  auto* where = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, n));
  if (!where) return;
  vmk_Memset(where, 0, n);
  bool broken = false;
  OS_AcquireSpinLock(&XRRAM_Lock);
  u32 steps = 0;
  // A list of distinct descriptors can't be longer than the table, so more than n steps mean a
  // loop. in_table is checked before the entry serves as an index into the map.
  for (xrram_descriptor* d = XRRAM_FreeDesc; d && !broken; d = d->next) {
    if (++steps > n || !in_table(d)) {
      broken = true;
      break;
    }
    where[d - XRRAM_FirstDesc] |= 1;
  }
  steps = 0;
  for (xrram_descriptor* d = XRRAM_FreeBuf; d && !broken; d = d->next) {
    if (++steps > n || !in_table(d)) {
      broken = true;
      break;
    }
    where[d - XRRAM_FirstDesc] |= 2;
    if (d->next && d->next->start < d->end) {
      UART_Print(
          "***XRRAM free bufs desc1 (0x%p - 0x%p/0x%p) and desc2 (0x%p - 0x%p/0x%p) are not sorted properly\n",
          static_cast<void*>(d), reinterpret_cast<void*>(d->start), reinterpret_cast<void*>(d->end),
          static_cast<void*>(d->next), reinterpret_cast<void*>(d->next->start),
          reinterpret_cast<void*>(d->next->end));
      broken = true;
    }
  }
  OS_ReleaseSpinLock(&XRRAM_Lock);
  if (broken) {
    UART_Print("***XRRAM pool error; circular list or not properly sorted\n");
    __mem_free(MEM_POOL_LPRAM, where);
    return;
  }

  UART_Print("XRRAM Pool\n");
  UART_Print(
      " Index   Desc_Ptr   Start_Addr End_Addr   Size(Bytes) Next_Free  Free_Count Free_Desc? Free_Buf?\n");
  u64 free_bytes = 0, busy_bytes = 0;
  u32 free_descs = 0, busy_descs = 0;
  for (u32 i = 0; i < n; ++i) {
    if (cli_check_break_requested()) {
      UART_Print("Output stopped at desc index %u (desc=0x%p)\n", i, static_cast<void*>(&XRRAM_FirstDesc[i]));
      __mem_free(MEM_POOL_LPRAM, where);
      return;
    }
    const xrram_descriptor* d = &XRRAM_FirstDesc[i];
    bool is_spare = where[i] & 1;
    bool is_free = where[i] & 2;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("%8u 0x%08p 0x%08p 0x%08p 0x%08X  0x%08p %6u     %6u     %6u\n", i, static_cast<const void*>(d),
               reinterpret_cast<void*>(d->start), reinterpret_cast<void*>(d->end), d->size,
               static_cast<void*>(d->next), d->free_count, is_spare ? 1u : 0u, is_free ? 1u : 0u);
#pragma GCC diagnostic pop
    if (!is_spare && (d->end < d->start || d->end != d->start + d->size))
      UART_Print("***XRRAM desc 0x%p inconsistent end_addr!\n", static_cast<const void*>(d));
    if (is_spare && d->free_count != 0)
      UART_Print("***XRRAM desc 0x%p is unused but free_count!=0\n", static_cast<const void*>(d));
    if (is_free && d->free_count != 0)
      UART_Print("***XRRAM desc 0x%p on Free Buffer pool but free_count!=0\n", static_cast<const void*>(d));
    if (is_free) {
      free_bytes += d->size;
      ++free_descs;
    } else if (!is_spare) {
      busy_bytes += d->size;
      ++busy_descs;
      u32 walked = 0;
      // This walk runs without XRRAM_Lock; the step limit ends it even if the links form a loop.
      for (const xrram_descriptor* f = XRRAM_FreeBuf; f && walked < n; f = f->next, ++walked)
        if (d->start < f->end && f->start < d->end)
          UART_Print("***XRRAM free buf (desc 0x%p) overlaps busy buf (desc 0x%p)\n", static_cast<const void*>(f),
                     static_cast<const void*>(d));
    }
  }
  __mem_free(MEM_POOL_LPRAM, where);
  UART_Print("Total free XRRAM: %10u bytes, %8u sect, %u desc\n", static_cast<u32>(free_bytes),
             static_cast<u32>(free_bytes / XRRAM_SECTOR), free_descs);
  UART_Print("Total busy XRRAM: %10u bytes, %8u sect, %u desc\n", static_cast<u32>(busy_bytes),
             static_cast<u32>(busy_bytes / XRRAM_SECTOR), busy_descs);
  u64 total = free_bytes + busy_bytes;
  UART_Print("Total XRRAM pool: %10u bytes, %8u sect, %u desc\n", static_cast<u32>(total),
             static_cast<u32>(total / XRRAM_SECTOR), free_descs + busy_descs);
  // Splitting and merging only move bytes between descriptors, so free and busy sizes must add up
  // to the region's size.
  if (total != XRRAM_SZ)
    UART_Print("***XRRAM pool error; original size was %u bytes (%u sectors)\n", XRRAM_SZ, XRRAM_SZ / XRRAM_SECTOR);
}
