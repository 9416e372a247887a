// General firmware memory (pool 0, on the OS layer's byte pool), allocation
// and release by pool number, aligned blocks, MEM_Init, the memory report
// and the drive-adapter layer's memory call-outs.
#include "resource/mem.h"

#include "cli/uart.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"
#include "monitor/monitor.h"
#include "resource/cli_break.h"
#include "tasks/complete_task.h"
#include "project_marlow/lockup.h"
#include "resource/request_pools.h"
#include "tasks/io_path.h"

u8* SHRAM_START;
u8* XRRAM_start;
u32 XRRAM_SZ;
OS_byte_pool System_Memory;
u32 alloc_mem_stall_cnt;

namespace {

constexpr const char* kMemFile = "resource/mem";
// A waiting pool-0 allocation in a context that may not sleep (timer or
// interrupt) retries this often, then gives up: spinning there for ever
// would hold up the very code that could free. (It does not delay between
// tries: a timed busy wait in timer context cannot end while the clock
// waits for that context to run its next due timer.)
constexpr u32 kAtomicTries = 1000;

void* lpram_alloc(u32 wait, u32 size) {
  void* p = nullptr;
  for (u32 tries = 1;; ++tries) {
    if (OS_byte_allocate(&System_Memory, &p, size) == 0) return p;
    if (!wait) return nullptr;
    if (tries == 1) OS_AtomicDwordIncrement(&alloc_mem_stall_cnt);
    if (!in_interrupt()) {
      // Sleep a tick with the global lock released, so that the holders of
      // memory can run and free it.
      bool held = !OS_interrupt_status_get();
      if (held) OS_int_global_enable();
      OS_sleep(1);
      if (held) OS_int_global_disable();
    } else {
      if (tries >= kAtomicTries) return nullptr;
      cpu_relax();
    }
  }
}

u32 percent(u32 part, u32 whole) { return whole ? static_cast<u32>(static_cast<u64>(part) * 100 / whole) : 0; }

}  // namespace

int MEM_Init(void* first_free) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  UART_Print("\nInitializing memory (FirstAvailMem=0x%08p)...\n", first_free);
#pragma GCC diagnostic pop
  int rc = OS_byte_pool_create(&System_Memory, "MEM_LPRAM", first_free, LPRAM_NOMINAL_SIZE);
  if (rc != OS_SUCCESS) return rc;
  SHRAM_Init();
  UART_Print("Physical Requests supported  = %8u\n", PHYSICAL_REQUEST_COUNT);
  UART_Print("Logical Requests supported   = %8u\n", LOGICAL_REQUEST_COUNT);
  UART_Print("Command Lists supported      = %8u\n", 1025u);
  if (init_physical_request_pool() != 0) lockup_at(__func__, kMemFile, __LINE__, LU_MEM_PHYSICAL_POOL_UNAVAILABLE, 0);
  if (init_logical_request_pool() != 0) lockup_at(__func__, kMemFile, __LINE__, LU_MEM_LOGICAL_POOL_UNAVAILABLE, 0);
  MEM_Info();
  return 0;
}

void* __mem_alloc(u32 pool, u32 wait, u32 size) {
  if (size == 0) {
    UART_Print("FAILED: malloc(0) from 0x%X\n",
               static_cast<u32>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
    lockup_at(__func__, kMemFile, __LINE__, LU_MEM_BAD_ADDR, 0);
  }
  void* p = pool == MEM_POOL_SHRAM ? SHRAM_Alloc(size) : lpram_alloc(wait, size);
  if ((malloc_log_enabled & 1) && p) log_malloc(1, pool, size, 0, p);
  return p;
}

void __mem_free(u32 pool, void* address) {
  if (malloc_log_enabled & 1) log_malloc(0, pool, 0, 0, address);
  if (pool == MEM_POOL_SHRAM) {
    SHRAM_Free(address);
    return;
  }
  // The byte pool refuses an address that is not one of its blocks.
  if (OS_byte_free(address) != OS_SUCCESS) lockup_at(__func__, kMemFile, __LINE__, LU_MEM_BAD_ADDR, 0);
}

void* mem_alloc_aligned(u32 pool, u32 wait, u32 size, u32 alignment) {
  if (alignment < 8 || (alignment & (alignment - 1)) != 0) {
    sob_info("mem_alloc_aligned: Wrong alignment requested size=0x%x, align=0x%x, pool=%u\n", size, alignment, pool);
    alignment = 8;
  }
  if (size > 0xFFFFFFFFu - alignment - 8) return nullptr;
  auto* raw = static_cast<u8*>(__mem_alloc(pool, wait, size + alignment + 8));
  if (!raw) return nullptr;
  uintptr_t base = reinterpret_cast<uintptr_t>(raw) + 8;
  uintptr_t r = base + (alignment - base % alignment);
  reinterpret_cast<void**>(r)[-1] = raw;
  return reinterpret_cast<void*>(r);
}

void mem_free_aligned(u32 pool, void* address) {
  if (!address) return;
  __mem_free(pool, static_cast<void**>(address)[-1]);
}

u32 MEM_Avail(u32 pool) {
  if (pool == MEM_POOL_SHRAM) return SHRAM_Avail();
  if (pool == MEM_POOL_XRRAM) return XRRAM_Avail();
  return 0;
}

u32 MEM_Largest(u32 pool) {
  if (pool == MEM_POOL_XRRAM) return XRRAM_Largest();
  if (pool == MEM_POOL_SHRAM) return SHRAM_Avail();
  return 0;
}

void MEM_Info(void) {
  UART_Print("*** Memory info ***\n");
  UART_Print("Pool        Size       Used      Avail Used%%\n");
  UART_Print("----- ---------- ---------- ---------- -----\n");
  u32 lfree = logical_requests_available();
  u32 lused = LOGICAL_REQUEST_COUNT - lfree;
  UART_Print("LREQ  %10u %10u %10u  %3u%%\n", LOGICAL_REQUEST_COUNT, lused, lfree,
             percent(lused, LOGICAL_REQUEST_COUNT));
  u32 pfree = physical_requests_available();
  u32 pused = PHYSICAL_REQUEST_COUNT - pfree;
  UART_Print("PREQ  %10u %10u %10u  %3u%%\n", PHYSICAL_REQUEST_COUNT, pused, pfree,
             percent(pused, PHYSICAL_REQUEST_COUNT));
  SHRAM_Info();
  XRRAM_Info();
  UART_Print("deferred_free_lpram_head = 0x%p\n", IoPathVars.deferred_free_lpram_head);
}

void MEM_Move(u32, void* destination, const void* source, u32 count) {
  if (((reinterpret_cast<uintptr_t>(destination) | reinterpret_cast<uintptr_t>(source) | count) & 3) == 0) {
    auto* d = static_cast<u32*>(destination);
    auto* s = static_cast<const u32*>(source);
    for (u32 i = 0; i < count / 4; ++i) d[i] = s[i];
  } else {
    auto* d = static_cast<u8*>(destination);
    auto* s = static_cast<const u8*>(source);
    for (u32 i = 0; i < count; ++i) d[i] = s[i];
  }
}

void MEM_Defrag(void) {}
void mem_debug_init(void) {}

void* PAL_CO_AllocMemory(u32 kind, u32 size) {
  switch (kind & 0xFF) {
    case 0:
      return __mem_alloc(MEM_POOL_LPRAM, 0, size);
    case 1: {
      void* p = __mem_alloc(MEM_POOL_SHRAM, 1, size);
      if (!p) lockup_at(__func__, kMemFile, __LINE__, LU_MEM_BAD_ADDR, 0);
      return p;
    }
    default:
      return nullptr;
  }
}

void PAL_CO_FreeMemory(u32 kind, void* address) {
  switch (kind & 0xFF) {
    case 0:
      __mem_free(MEM_POOL_LPRAM, address);
      break;
    case 1:
      __mem_free(MEM_POOL_SHRAM, address);
      break;
    default:
      break;
  }
}

void* PAL_CO_MemConvert(void* address) { return address; }
