// General memory (the byte pool with its emergency block pool), address
// translation over the host regions, register access and printing.
#include "cli/uart.h"
#include "halapi/hal_api.h"
#include "kernel/atomic.h"
#include "kernel/io.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/vmk.h"
#include "os/os.h"

// Hands out general memory with a hidden header in front of each block, translates addresses, maps
// scattered buffers and wraps register access and printing. An allocation comes from a fixed pool
// of equal blocks tracked by a bitmap, or from virtual memory, and the header records which, so
// that the free can return it the right way. Live blocks sit on the dmo list, changed under the
// global lock, which is let go around platform allocations and frees. free_dm must run before
// OS_free_byte_pool, because releasing a pool block needs the bitmap.
u8* byte_pool;
unsigned long* byte_pool_bits;
u32 byte_pool_created;
OS_block_header* dmo_head;
OS_block_header* dmo_tail;
u32 dmo_count;

namespace {

// 1200 / 64 is 18.75, hence 19 words; the 16 spare bits are never handed out because the search
// stops at OS_POOL_BLOCKS.
constexpr u32 kBitmapWords = 19;  // 1200 bits, searched as 64-bit words

// byte_pool_state: the emergency pool not tried yet, being made, made or
// found impossible.
constexpr u32 kPoolUntried = 0;
constexpr u32 kPoolMaking = 1;
constexpr u32 kPoolSettled = 2;
// Kept apart from byte_pool_created because settled also covers a failed attempt, in which case
// that flag stays 0.
u32 byte_pool_state;

void link_block(OS_block_header* h) {
  OS_global_lock_guard g;
  h->next = nullptr;
  h->prev = dmo_tail;
  if (dmo_tail)
    dmo_tail->next = h;
  else
    dmo_head = h;
  dmo_tail = h;
  ++dmo_count;
}

// The caller must hold the global lock; both callers do so through a guard.
void unlink_block(OS_block_header* h) {
  if (h->prev)
    h->prev->next = h->next;
  else
    dmo_head = h->next;
  if (h->next)
    h->next->prev = h->prev;
  else
    dmo_tail = h->prev;
  h->next = h->prev = nullptr;
  --dmo_count;
}

bool on_live_list(const OS_block_header* h) {
  for (const OS_block_header* p = dmo_head; p; p = p->next)
    if (p == h) return true;
  return false;
}

// Releases the memory of an unlinked block, with the global lock released
// around the platform call.
void release_block(OS_block_header* h) {
  // The block must be off the list before this point, since others may walk or change the list
  // while the lock is free.
  bool held = !OS_interrupt_status_get();
  if (held) OS_int_global_enable();
  // Once its bit is clear, a pool block can be handed out again at once, so the header must not be
  // touched afterwards.
  if (h->block_index >= 0)
    clear_bit(static_cast<unsigned long>(h->block_index), byte_pool_bits);
  else
    vfree(h);
  if (held) OS_int_global_disable();
}

}  // namespace

// The start and size are only recorded; OS_byte_allocate does not carve its blocks from that
// range. What it does check is the type, which must be 0.
int OS_byte_pool_create(OS_byte_pool* pool, const char* name, void* start, u32 size) {
  if (vmk_Strcmp(name, "MEM_LPRAM") != 0) {
    printk("nrd: OS_byte_pool_create: invalid pool name %s\n", name);
    return OS_SUCCESS;
  }
  printk("nrd: OS_byte_pool_create for %s\n", name);
  pool->type = 0;
  // The copy may leave no terminator, so one is set by hand. MEM_LPRAM has 9 characters and just
  // fits the 10-byte field with it.
  vmk_Strncpy(pool->name, name, sizeof pool->name - 1);
  pool->name[sizeof pool->name - 1] = 0;
  pool->start = start;
  pool->size = size;
  return OS_SUCCESS;
}

namespace {

// Makes the emergency block pool, once: the first allocation claims the
// making, and allocations that come meanwhile wait for its outcome. A pool
// that cannot be had is not tried again; allocations take virtual memory
// from then on. The platform allocations happen with the global lock free.
void create_byte_pool_once() {
  u32 expected = kPoolUntried;
  // Only the caller that moves the state from untried to making goes on; the others spin until it
  // is settled and then use whatever came of it.
  if (!__atomic_compare_exchange_n(&byte_pool_state, &expected, kPoolMaking, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    while (__atomic_load_n(&byte_pool_state, __ATOMIC_SEQ_CST) == kPoolMaking) cpu_relax();
    return;
  }
  byte_pool_bits = static_cast<unsigned long*>(kzalloc(kBitmapWords * sizeof(unsigned long), GFP_KERNEL));
  if (byte_pool_bits)
    byte_pool = static_cast<u8*>(__vmalloc(static_cast<unsigned long>(OS_POOL_BLOCKS) * OS_POOL_BLOCK_SIZE,
                                           GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL));
  // This one test covers both failures: without a bitmap the pool was never requested and is still
  // null, and kfree accepts null.
  if (!byte_pool) {
    kfree(byte_pool_bits);
    byte_pool_bits = nullptr;
    printk("zknrd: OS_byte_alloc: Could not allocate static pool for OOM conditions\n");
  } else {
    byte_pool_created = 1;
  }
  // Published last, so whoever sees the settled state also sees the final pointers and
  // byte_pool_created.
  __atomic_store_n(&byte_pool_state, kPoolSettled, __ATOMIC_SEQ_CST);
}

}  // namespace

// The memory is not cleared: a reused pool block still holds its old contents. On failure *out is
// left unchanged.
int OS_byte_allocate(OS_byte_pool* pool, void** out, u32 size) {
  // A caller that holds the global lock loses it for a while here, so it must check again any
  // guarded state it read before the call.
  bool held = !OS_interrupt_status_get();
  if (held) OS_int_global_enable();

  if (__atomic_load_n(&byte_pool_state, __ATOMIC_SEQ_CST) != kPoolSettled) create_byte_pool_once();

  OS_block_header* h = nullptr;
  s32 index = -1;
  if (pool && pool->type == 0) {
    // With the 24-byte header, 32744 bytes is the largest request served from the pool; 32745 goes
    // to virtual memory, as does every size when the pool could not be made.
    if (byte_pool_created && size + sizeof(OS_block_header) <= OS_POOL_BLOCK_SIZE) {
      // Small requests take the lowest free pool block and never fall back
      // to virtual memory.
      for (;;) {
        unsigned long bit = find_first_zero_bit(byte_pool_bits, OS_POOL_BLOCKS);
        if (bit >= OS_POOL_BLOCKS) break;
        // Another processor may claim the same bit after the search found it free; the loop then
        // searches again.
        if (!test_and_set_bit(bit, byte_pool_bits)) {
          index = static_cast<s32>(bit);
          h = reinterpret_cast<OS_block_header*>(byte_pool + bit * OS_POOL_BLOCK_SIZE);
          break;
        }
      }
    } else {
      h = static_cast<OS_block_header*>(__vmalloc(size + sizeof(OS_block_header), GFP_KERNEL, PAGE_KERNEL));
    }
  }

  if (held) OS_int_global_disable();
  if (!h) {
    u8 type = pool ? pool->type : 0xFF;
    UART_Print("nrd: OS_byte_alloc: %d alloc failed for memory type 0x%hhx\n", size, type);
    printk("zknrd: OS_byte_alloc: %d alloc failed for memory type 0x%hhx\n", size, type);
    return 1;
  }
  // The index stays -1 for virtual memory, which is how the free tells the two kinds apart.
  h->block_index = index;
  h->size = size;
  link_block(h);
  *out = h + 1;
  return 0;
}

int OS_byte_free(void* ptr) {
  if (!ptr) return OS_FAILURE;
  // The caller's pointer lies just past the header, so one header back is the start of the block.
  OS_block_header* h = static_cast<OS_block_header*>(ptr) - 1;
  OS_global_lock_guard g;
  // Only a block this pool handed out is freed: a pool block must sit at its
  // block's start with its bit set, any other block must be on the live list.
  if (h->block_index >= 0) {
    if (!byte_pool_created || h->block_index >= static_cast<s32>(OS_POOL_BLOCKS) ||
        reinterpret_cast<u8*>(h) != byte_pool + static_cast<u32>(h->block_index) * OS_POOL_BLOCK_SIZE ||
        !test_bit(static_cast<unsigned long>(h->block_index), byte_pool_bits))
      return OS_FAILURE;
  } else if (h->block_index != -1 || !on_live_list(h)) {
    return OS_FAILURE;
  }
  // Unlinking comes first because a released block may be reused or unmapped, and its links with
  // it.
  unlink_block(h);
  release_block(h);
  return OS_SUCCESS;
}

void free_dm(void) {
  OS_global_lock_guard g;
  printk("nrd: free_dm: outstanding DM count=%d\n", dmo_count);
  // The tail is read afresh on each pass, as release_block lets the lock go and the list may
  // change meanwhile.
  while (dmo_tail) {
    OS_block_header* h = dmo_tail;
    unlink_block(h);
    release_block(h);
  }
}

// Takes no lock, so no allocation or free may be running. Resetting the state lets the next
// allocation make a new pool.
void OS_free_byte_pool(void) {
  if (byte_pool) vfree(byte_pool);
  if (byte_pool_bits) kfree(byte_pool_bits);
  byte_pool = nullptr;
  byte_pool_bits = nullptr;
  byte_pool_created = 0;
  __atomic_store_n(&byte_pool_state, kPoolUntried, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// Address translation over the host regions

void* OS_phys_to_virt(u64 phys) {
  const drvr_raid_resource_inf& r = raid_resource_inf;
  for (u32 i = 0; i < r.region_count && i < 4; ++i) {
    const drvr_region& g = r.regions[i];
    // Comparing the offset with the size avoids computing an end address that could overflow. For
    // a region at 0x1000 of size 0x100, 0x10FF matches and 0x1100 does not.
    if (g.virt && phys >= g.phys && phys - g.phys < g.size) return reinterpret_cast<u8*>(g.virt) + (phys - g.phys);
  }
  printk("nrd: OS_phys_to_virt: No match found for phys_addr 0x%p\n", reinterpret_cast<void*>(phys));
  return nullptr;
}

u64 OS_virt_to_phys(const void* virt) {
  const drvr_raid_resource_inf& r = raid_resource_inf;
  auto v = reinterpret_cast<u64>(virt);
  for (u32 i = 0; i < r.region_count && i < 4; ++i) {
    const drvr_region& g = r.regions[i];
    if (g.virt && v >= g.virt && v - g.virt < g.size) return g.phys + (v - g.virt);
  }
  printk("nrd: OS_virt_to_phys: No match found for virt_addr 0x%p\n", virt);
  return 0;
}

u64 OS_GetPhysicalAddress(const void* virt) { return OS_virt_to_phys(virt); }
// Asks the platform instead of searching the host regions, so the address need not lie in one of
// them.
u64 OS_SetCissBufferPhysAddr(const void* virt) { return vmk_VA2MA(virt); }

void* OS_GetCissBufferVirtAddrBuffer(const OS_buffer_entry* entries, u32 count) {
  if (count == 0) return nullptr;
  // A single entry needs no mapping of its own, which is why the matching free does nothing for a
  // count of 1. Pass the same count to both.
  if (count == 1) return vmk_MA2VA(entries[0].address);
  u32 pages = 0;
  for (u32 i = 0; i < count; ++i) {
    u64 first = entries[i].address >> PAGE_SHIFT;
    // With 4 KiB pages, address 0x1F00 and length 0x200 end at 0x20FF, so pages 1 and 2 are
    // counted. A zero length counts as one byte, which keeps last from falling below first.
    u64 last = (entries[i].address + (entries[i].length ? entries[i].length : 1) - 1) >> PAGE_SHIFT;
    pages += static_cast<u32>(last - first + 1);
  }
  auto** list = static_cast<struct page**>(kmalloc(pages * sizeof(struct page*), GFP_ATOMIC));
  if (!list) {
    printk("%s: Could not get page memory\n", __func__);
    return nullptr;
  }
  u32 n = 0;
  // Must count pages exactly as the first pass did, since that pass sized the array.
  for (u32 i = 0; i < count; ++i) {
    u64 first = entries[i].address >> PAGE_SHIFT;
    u64 last = (entries[i].address + (entries[i].length ? entries[i].length : 1) - 1) >> PAGE_SHIFT;
    for (u64 p = first; p <= last; ++p) list[n++] = pfn_to_page(static_cast<unsigned long>(p));
  }
  void* v = vmap(list, n, VM_MAP, PAGE_KERNEL);
  kfree(list);
  if (!v) return nullptr;
  // Whole pages are mapped, and only the first entry's offset is added. The result reads as one
  // unbroken buffer only if later entries start on a page boundary and all but the last end on
  // one.
  return static_cast<u8*>(v) + (entries[0].address & (PAGE_SIZE - 1));
}

void OS_FreeCissBufferVirtAddrBuffer(void* virt, u32 count) {
  if (!virt || count <= 1) return;
  // Masking removes the offset added at mapping time, as vunmap needs the page-aligned base.
  vunmap(reinterpret_cast<void*>(reinterpret_cast<unsigned long>(virt) & PAGE_MASK));
}

u32 OS_ReadRegisterUlong(const volatile void* address) { return readl(address); }
int OS_WriteRegisterUlong(volatile void* address, u32 value) {
  writel(value, address);
  return 0;
}

int linux_printk(const char* text) {
  if (raidstack_sob_logging) printk("%s", text);
  return 0;
}

void OS_DebugPrint(int, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vmk_Vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // Printed through %s so that percent signs in the finished text are not taken as formats again.
  printk("%s", buf);
}
