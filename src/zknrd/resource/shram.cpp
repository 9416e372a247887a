// Pool 1, SHRAM: memory in the host transfer-buffer region that the drive
// adapters and the host can reach.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"
#include "project_marlow/lockup.h"
#include "resource/mem_wait.h"
#include "tasks/task.h"

shram_descriptor* SHRAM_FirstDesc;
shram_descriptor* SHRAM_FreeBuf;
shram_descriptor* SHRAM_FreeDesc;
OS_spinlock SHRAM_Lock = {1, OS_SPINLOCK_NO_OWNER, 0, 0, {}, 0};
u32 SHRAM_StallID[8];
u32 SHRAM_StallBytes[8];
u32 SHRAM_StallFIFO_In;
u32 SHRAM_StallFIFO_Out;

namespace {

constexpr const char* kShramFile = "resource/shram";
constexpr u32 kFirstBlock = SHRAM_RESERVED;
constexpr u32 kLargestBlock = SHRAM_SIZE - SHRAM_RESERVED;

const mem_wait_ring kRing{SHRAM_StallID, SHRAM_StallBytes, &SHRAM_StallFIFO_In, &SHRAM_StallFIFO_Out};

shram_descriptor* first_fit(u32 need) {
  for (shram_descriptor* d = SHRAM_FreeBuf; d; d = d->next)
    if (d->size >= need) return d;
  return nullptr;
}

u32 largest_free() {
  u32 n = 0;
  for (shram_descriptor* d = SHRAM_FreeBuf; d; d = d->next)
    if (d->size > n) n = d->size;
  return n;
}

void unlink_free(shram_descriptor* d) {
  for (shram_descriptor** link = &SHRAM_FreeBuf; *link; link = &(*link)->next)
    if (*link == d) {
      *link = d->next;
      return;
    }
}

void spare(shram_descriptor* d) {
  d->start = d->end = 0;
  d->size = 0;
  d->next = SHRAM_FreeDesc;
  SHRAM_FreeDesc = d;
}

// The descriptor of a block handed out by SHRAM_Alloc, or null when the
// address is not one: outside the pool, or its header does not lead back to it.
shram_descriptor* descriptor_of(void* address) {
  auto a = reinterpret_cast<uintptr_t>(address);
  auto base = reinterpret_cast<uintptr_t>(SHRAM_START);
  if (!SHRAM_FirstDesc || a < base + kFirstBlock + SHRAM_HEADER || a >= base + SHRAM_SIZE) return nullptr;
  auto* d = reinterpret_cast<shram_descriptor**>(a)[-1];
  auto di = reinterpret_cast<uintptr_t>(d);
  auto first = reinterpret_cast<uintptr_t>(SHRAM_FirstDesc);
  if (di < first || di >= first + SHRAM_DESCRIPTORS * sizeof(shram_descriptor) ||
      (di - first) % sizeof(shram_descriptor) != 0)
    return nullptr;
  if (d->start + SHRAM_HEADER != a || d->end != d->start + d->size) return nullptr;
  return d;
}

}  // namespace

void SHRAM_Init(void) {
  constexpr u32 bytes = SHRAM_DESCRIPTORS * sizeof(shram_descriptor);
  auto* table = static_cast<shram_descriptor*>(__mem_alloc(MEM_POOL_LPRAM, 0, bytes));
  if (!table) lockup_at(__func__, kShramFile, __LINE__, LU_MEM_ZLPALLOC_FAILED, 0);
  vmk_Memset(table, 0, bytes);
  for (u32 i = 0; i + 1 < SHRAM_DESCRIPTORS; ++i) table[i].next = &table[i + 1];
  OS_InitializeSpinLock(&SHRAM_Lock);
  OS_AcquireSpinLock(&SHRAM_Lock);
  SHRAM_FirstDesc = table;
  table[0].next = nullptr;
  table[0].start = reinterpret_cast<u64>(SHRAM_START) + kFirstBlock;
  table[0].size = kLargestBlock;
  table[0].end = reinterpret_cast<u64>(SHRAM_START) + SHRAM_SIZE;
  SHRAM_FreeBuf = &table[0];
  SHRAM_FreeDesc = &table[1];
  SHRAM_StallFIFO_In = SHRAM_StallFIFO_Out = 0;
  OS_ReleaseSpinLock(&SHRAM_Lock);
}

void* SHRAM_Alloc(u32 size) {
  // A block larger than the whole pool would wait for ever.
  if (size > kLargestBlock - SHRAM_HEADER) return nullptr;
  u32 need = ((size + 7) & ~7u) + SHRAM_HEADER;

  bool held = !OS_interrupt_status_get();
  if (held) OS_int_global_enable();
  u32 me = current_task_id();
  bool waited = false;
  OS_AcquireSpinLock(&SHRAM_Lock);
  shram_descriptor* buf;
  while (!(buf = first_fit(need))) {
    mem_wait_push(kRing, me, need);
    waited = true;
    OS_ReleaseSpinLock(&SHRAM_Lock);
    suspend_until_complete();
    OS_AcquireSpinLock(&SHRAM_Lock);
  }
  mem_wait_remove(kRing, me);

  shram_descriptor* block;
  if (buf->size > need && SHRAM_FreeDesc) {
    // Cut from the top: the free buffer keeps its start and its place.
    block = SHRAM_FreeDesc;
    SHRAM_FreeDesc = block->next;
    block->end = buf->end;
    block->start = buf->end - need;
    block->size = need;
    buf->end -= need;
    buf->size -= need;
  } else {
    // No spare descriptor (or an exact fit): the whole buffer goes.
    unlink_free(buf);
    block = buf;
  }
  block->next = nullptr;
  // A waiter that got its block passes the turn on to the next waiter that
  // now fits, so that one free serving several waiters wakes them all.
  u32 wake = waited && !mem_wait_empty(kRing) ? mem_wait_take_fitting(kRing, largest_free()) : MEM_WAIT_NONE;
  OS_ReleaseSpinLock(&SHRAM_Lock);
  if (wake != MEM_WAIT_NONE) wake_suspended_task(wake);
  if (held) OS_int_global_disable();

  reinterpret_cast<shram_descriptor**>(block->start)[0] = block;
  return reinterpret_cast<u8*>(block->start) + SHRAM_HEADER;
}

void SHRAM_Free(void* address) {
  shram_descriptor* d = descriptor_of(address);
  if (!d) lockup_at(__func__, kShramFile, __LINE__, LU_MEM_BAD_ADDR, 0);
  OS_AcquireSpinLock(&SHRAM_Lock);
  shram_descriptor* below = nullptr;
  shram_descriptor* above = nullptr;
  for (shram_descriptor* p = SHRAM_FreeBuf; p; p = p->next) {
    if (p == d) {
      // Freed twice: merging it again would hand the memory out twice.
      OS_ReleaseSpinLock(&SHRAM_Lock);
      lockup_at(__func__, kShramFile, __LINE__, LU_MEM_BAD_ADDR, 0);
    }
    if (p->end == d->start) below = p;
    if (p->start == d->end) above = p;
  }
  if (below) {
    unlink_free(below);
    d->start = below->start;
    d->size += below->size;
    spare(below);
  }
  if (above) {
    unlink_free(above);
    d->end = above->end;
    d->size += above->size;
    spare(above);
  }
  d->next = SHRAM_FreeBuf;
  SHRAM_FreeBuf = d;
  u32 wake = mem_wait_take_fitting(kRing, d->size);
  OS_ReleaseSpinLock(&SHRAM_Lock);
  if (wake != MEM_WAIT_NONE) wake_suspended_task(wake);
}

u32 SHRAM_Avail(void) {
  OS_AcquireSpinLock(&SHRAM_Lock);
  u32 n = 0;
  for (shram_descriptor* d = SHRAM_FreeBuf; d; d = d->next) n += d->size;
  OS_ReleaseSpinLock(&SHRAM_Lock);
  return n;
}

void SHRAM_Info(void) { UART_Print("Shared Memory Avail %u bytes\n", SHRAM_Avail()); }
