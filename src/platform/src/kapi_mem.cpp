// Kernel interface: heap, virtual memory, physical addresses, mappings,
// register access and DMA.
#include <execinfo.h>
#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/dma.h"
#include "kernel/io.h"
#include "kernel/slab.h"
#include "zkplat/kernel.h"
#include "zkplat/threads.h"

using zkplat::Kernel;

namespace {

// Gives module code the kernel's memory calls on top of the running Kernel's arena, where a
// physical address and a host pointer are two names for the same byte. Allocations come from
// separate heap, vmalloc and DMA pools, and a block must be released to the pool it came from.
// Page, scatterlist and DMA calls convert between pointers, frame numbers and bus addresses by
// arithmetic alone. Register reads and writes look the address up first and reach either a device
// model or plain memory. A pointer that a release call cannot match ends the process through this
// function.
[[noreturn]] void bug(const char* what, const volatile void* p) {
  fprintf(stderr, "zkplat: BUG: %s %p\n", what, const_cast<const void*>(p));
  abort();
}

// The test runs on each call instead of being cached in a static, because the arena belongs to the
// running Kernel and a later Kernel brings its own.
zkplat::RangeAllocator& heap() {
  auto& a = Kernel::get().arena();
  if (!a.heap_pool()) a.create_heap(2u << 20, 64u << 20);
  return *a.heap_pool();
}

void* alloc_from(zkplat::RangeAllocator& pool, size_t size, bool zero, uint64_t align = 16) {
  uint64_t zero_from = 0;
  auto phys = pool.alloc(size, align, &zero_from);
  if (!phys) return nullptr;
  void* p = Kernel::get().arena().ptr(*phys);
  // What was never handed out still reads as zeros: only the rest is
  // cleared (a large zeroed allocation touches no page it does not use).
  if (zero) memset(p, 0, std::min<uint64_t>(size, zero_from - *phys));
  return p;
}

// Mappings made by ioremap, so that iounmap can tell what it is given.
std::mutex g_map_mu;
// The same address can stand here more than once: each successful ioremap adds an entry and each
// iounmap takes one away.
std::vector<std::pair<const volatile void*, unsigned long>> g_maps;

// Heap tracing (ZKPLAT_HEAP_TRACE set in the environment): every live heap
// block keeps the call chain that took it, so that a module unloaded with
// heap still held can say who took what it left.
constexpr int kTraceDepth = 8;
struct HeapTrace {
  size_t size;
  int depth;
  void* frames[kTraceDepth];
};
bool heap_tracing() {
  static const bool on = getenv("ZKPLAT_HEAP_TRACE") != nullptr;
  return on;
}
std::mutex g_trace_mu;
std::map<uint64_t, HeapTrace> g_traces;

}  // namespace

namespace zkplat {
void report_heap_left(FILE* out) {
  if (!heap_tracing()) return;
  std::lock_guard lk(g_trace_mu);
  for (auto& [phys, t] : g_traces) {
    fprintf(out, "zkplat: heap block at 0x%llx of %zu bytes left, taken by:\n", static_cast<unsigned long long>(phys),
            t.size);
    // backtrace_symbols_fd writes straight to the descriptor, past the stdio buffer, so the header
    // has to be flushed first to appear above its frames.
    fflush(out);
    backtrace_symbols_fd(t.frames, t.depth, fileno(out));
  }
}

// The list is global to the process, so the Kernel constructor empties it; otherwise iounmap would
// still accept an address mapped under an earlier machine.
void forget_io_maps() {
  std::lock_guard lk(g_map_mu);
  g_maps.clear();
}
}  // namespace zkplat

void* vmklnx_kmalloc(size_t size, gfp_t flags) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("kmalloc")) return nullptr;
  void* p = alloc_from(heap(), size, flags & __GFP_ZERO);
  if (p && heap_tracing()) {
    HeapTrace t{size, 0, {}};
    // The chain is captured before the lock is taken, and its first entry lies in this function,
    // which leaves seven for the callers.
    t.depth = backtrace(t.frames, kTraceDepth);
    std::lock_guard lk(g_trace_mu);
    g_traces[k.arena().phys(p)] = t;
  }
  return p;
}

void vmklnx_kfree(const void* ptr) {
  if (!ptr) return;
  auto& a = Kernel::get().arena();
  if (!a.contains(ptr) || !heap().free(a.phys(ptr))) bug("kfree of a pointer the heap did not hand out:", ptr);
  if (heap_tracing()) {
    std::lock_guard lk(g_trace_mu);
    g_traces.erase(a.phys(ptr));
  }
}

void* __vmalloc(unsigned long size, gfp_t flags, pgprot_t) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("vmalloc")) return nullptr;
  return alloc_from(k.arena().vmalloc_pool(), size, flags & __GFP_ZERO, PAGE_SIZE);
}

void* vmalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL, PAGE_KERNEL); }

void vfree(const void* addr) {
  if (!addr) return;
  auto& a = Kernel::get().arena();
  if (!a.contains(addr) || !a.vmalloc_pool().free(a.phys(addr))) bug("vfree of a pointer vmalloc did not hand out:", addr);
}

phys_addr_t virt_to_phys(const volatile void* addr) { return Kernel::get().arena().phys(addr); }
void* phys_to_virt(phys_addr_t addr) { return Kernel::get().arena().ptr(addr); }
u64 vmk_VA2MA(const void* addr) { return Kernel::get().arena().phys(addr); }
void* vmk_MA2VA(u64 ma) { return Kernel::get().arena().ptr(ma); }

void* __ioremap(phys_addr_t offset, unsigned long size, unsigned long) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("ioremap")) return nullptr;
  // The last test catches wraparound: offset 0xfffffffffffff000 plus size 0x2000 gives 0x1000,
  // which would pass the arena limit but is below offset.
  if (size == 0 || offset + size > zkplat::memmap::kArenaSize || offset + size < offset) return nullptr;
  void* p = k.arena().ptr(offset);
  std::lock_guard lk(g_map_mu);
  g_maps.emplace_back(p, size);
  return p;
}
void* ioremap(phys_addr_t offset, unsigned long size) { return __ioremap(offset, size, 0); }
void* ioremap_nocache(phys_addr_t offset, unsigned long size) { return __ioremap(offset, size, _PAGE_PCD); }

void iounmap(volatile void* addr) {
  std::lock_guard lk(g_map_mu);
  for (auto it = g_maps.begin(); it != g_maps.end(); ++it) {
    if (it->first == addr) {
      g_maps.erase(it);
      return;
    }
  }
  bug("iounmap of an address ioremap did not return:", addr);
}

// Register access: a register window dispatches to its model, anything else
// is plain memory.
namespace {
// A depth rather than a flag, so that a model which itself makes a register access does not clear
// the mark when the inner one returns.
thread_local int tls_in_mmio = 0;

// T sets the access width: a u16 read 0x10 bytes into a window becomes mmio_read(0x10, 2) on its
// model. Outside a window, the volatile access keeps the compiler from dropping or merging reads.
template <typename T>
T mmio_read(const volatile void* addr) {
  Kernel& k = Kernel::get();
  uint64_t phys = k.arena().phys(addr), off = 0;
  if (auto* h = k.arena().registers_at(phys, &off)) {
    ++tls_in_mmio;
    T v = static_cast<T>(h->mmio_read(off, sizeof(T)));
    --tls_in_mmio;
    return v;
  }
  return *static_cast<const volatile T*>(addr);
}

template <typename T>
void mmio_write(T value, volatile void* addr) {
  Kernel& k = Kernel::get();
  uint64_t phys = k.arena().phys(addr), off = 0;
  if (auto* h = k.arena().registers_at(phys, &off)) {
    ++tls_in_mmio;
    h->mmio_write(off, value, sizeof(T));
    --tls_in_mmio;
    return;
  }
  *static_cast<volatile T*>(addr) = value;
}
}  // namespace

namespace zkplat {
bool in_register_access() { return tls_in_mmio != 0; }
}  // namespace zkplat

u8 readb(const volatile void* addr) { return mmio_read<u8>(addr); }
u16 readw(const volatile void* addr) { return mmio_read<u16>(addr); }
u32 readl(const volatile void* addr) { return mmio_read<u32>(addr); }
u64 readq(const volatile void* addr) { return mmio_read<u64>(addr); }
void writeb(u8 value, volatile void* addr) { mmio_write(value, addr); }
void writew(u16 value, volatile void* addr) { mmio_write(value, addr); }
void writel(u32 value, volatile void* addr) { mmio_write(value, addr); }
void writeq(u64 value, volatile void* addr) { mmio_write(value, addr); }

// Pages: a struct page stands for a page frame number, by its place in a
// table that is address space alone. Nothing reads or writes an entry, so
// the table costs no memory and no time to fill.
struct page {
  unsigned long unused;
};

namespace {
constexpr unsigned long kPageFrames = zkplat::memmap::kArenaSize >> PAGE_SHIFT;

// Reserved on first use and kept for the life of the process, across Kernels. PROT_NONE makes a
// dereference of a struct page fault.
page* page_table() {
  static page* table = [] {
    void* t = mmap(nullptr, kPageFrames * sizeof(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (t == MAP_FAILED) bug("cannot reserve the page table", nullptr);
    return static_cast<page*>(t);
  }();
  return table;
}

// One comparison covers both sides of the table, since a pointer below its start wraps to a huge
// unsigned offset. With 8-byte entries, offset 24 is frame 3, while offset 20 falls inside an
// entry and is refused.
unsigned long pfn_of(const struct page* pg) {
  const auto at = reinterpret_cast<uintptr_t>(pg) - reinterpret_cast<uintptr_t>(page_table());
  if (at >= kPageFrames * sizeof(page) || at % sizeof(page)) bug("not a page of the RAM:", pg);
  return static_cast<unsigned long>(at / sizeof(page));
}
}  // namespace

struct page* pfn_to_page(unsigned long pfn) {
  if (pfn >= kPageFrames) bug("pfn_to_page outside the RAM:", nullptr);
  return &page_table()[pfn];
}
struct page* virt_to_page(const void* addr) { return pfn_to_page(virt_to_phys(addr) >> PAGE_SHIFT); }
unsigned long page_to_pfn(const struct page* pg) { return pfn_of(pg); }
void* page_address(const struct page* pg) { return phys_to_virt(pfn_of(pg) << PAGE_SHIFT); }

void* vmap(struct page** pages, unsigned int count, unsigned long, unsigned) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("vmap")) return nullptr;
  std::vector<uint64_t> pfns;
  for (unsigned i = 0; i < count; ++i) pfns.push_back(pfn_of(pages[i]));
  return k.arena().map_alias(pfns);
}

void vunmap(const void* addr) {
  if (!Kernel::get().arena().unmap_alias(addr)) bug("vunmap of an address vmap did not return:", addr);
}

// DMA

void* dma_alloc_coherent(struct device*, size_t size, dma_addr_t* handle, gfp_t) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("dma_alloc_coherent")) return nullptr;
  // Cleared whatever the caller's flags say, and page-aligned.
  void* p = alloc_from(k.arena().dma_pool(), size, true, PAGE_SIZE);
  if (p && handle) *handle = k.arena().phys(p);
  return p;
}

void dma_free_coherent(struct device*, size_t, void* vaddr, dma_addr_t) {
  if (!vaddr) return;
  auto& a = Kernel::get().arena();
  if (!a.contains(vaddr) || !a.dma_pool().free(a.phys(vaddr))) bug("dma_free_coherent of an unknown buffer:", vaddr);
}

// The bus address is the physical address, so no mapping state is kept and the unmap calls have
// nothing to do.
dma_addr_t dma_map_single(struct device*, void* ptr, size_t, enum dma_data_direction) {
  return Kernel::get().arena().phys(ptr);
}
void dma_unmap_single(struct device*, dma_addr_t, size_t, enum dma_data_direction) {}

void sg_init_table(struct scatterlist* sg, unsigned int nents) { memset(sg, 0, sizeof(*sg) * nents); }

// Splits the address into frame and offset: physical 0x12345 with 4 KiB pages gives page 0x12 and
// offset 0x345. buflen may run past the page, as nothing here splits it.
void sg_set_buf(struct scatterlist* sg, const void* buf, unsigned int buflen) {
  uint64_t phys = virt_to_phys(buf);
  sg->page = pfn_to_page(phys >> PAGE_SHIFT);
  sg->offset = static_cast<unsigned>(phys & (PAGE_SIZE - 1));
  sg->length = buflen;
}

void* sg_virt(struct scatterlist* sg) { return static_cast<char*>(page_address(sg->page)) + sg->offset; }

// Rebuilds the address that sg_set_buf split: (0x12 << 12) + 0x345 = 0x12345. Entries are not
// merged, so the count returned equals nents.
int dma_map_sg(struct device*, struct scatterlist* sg, int nents, enum dma_data_direction) {
  for (int i = 0; i < nents; ++i) {
    sg[i].dma_address = (static_cast<uint64_t>(pfn_of(sg[i].page)) << PAGE_SHIFT) + sg[i].offset;
    sg[i].dma_length = sg[i].length;
  }
  return nents;
}
void dma_unmap_sg(struct device*, struct scatterlist*, int, enum dma_data_direction) {}
