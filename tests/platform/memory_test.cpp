// Simulated RAM: translations, the module heap, vmalloc, vmap, DMA and
// register windows.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/dma.h"
#include "kernel/io.h"
#include "kernel/slab.h"
#include "zkplat/kernel.h"

namespace {

// Exercises the simulated memory through the kernel's own allocation and mapping calls, with a
// fresh kernel for each scenario. An address goes from an allocator to its physical form or page
// pointer and back, and is then compared with the original or looked at through a second mapping.
// Tests that need a heap with a set limit call create_heap on the arena before allocating, and
// refusals are armed by call name through faults(). Death tests build their kernel inside the
// statement, so it exists only in the child process.
TEST(Arena, TranslatesBothWays) {
  zkplat::Kernel k;
  void* p = kmalloc(100, GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  phys_addr_t pa = virt_to_phys(p);
  EXPECT_GE(pa, zkplat::memmap::kHeapBase);
  EXPECT_LT(pa, 0x100000000ull);
  EXPECT_EQ(phys_to_virt(pa), p);
  EXPECT_EQ(vmk_MA2VA(vmk_VA2MA(p)), p);
  kfree(p);
}

// Three kinds of foreign address are offered: a stack variable, the physical address exactly at 4
// GiB (the first above the bound checked in the test before), and a stack variable passed off as a
// page. The differing message patterns show that each is stopped by its own check.
TEST(Arena, RefusesAddressesOutsideIt) {
  EXPECT_DEATH(
      {
        zkplat::Kernel k;
        int local = 0;
        (void)virt_to_phys(&local);
      },
      "not in the simulated RAM");
  EXPECT_DEATH(
      {
        zkplat::Kernel k;
        (void)phys_to_virt(0x100000000ull);
      },
      "outside the simulated RAM");
  EXPECT_DEATH(
      {
        zkplat::Kernel k;
        long not_a_page = 0;
        (void)page_to_pfn(reinterpret_cast<page*>(&not_a_page));
      },
      "not a page of the RAM");
}

// The limit is 1 MiB, or 1024 KiB. One block of 600 KiB fits, a second would bring the total to
// 1200 KiB and must give null rather than end the process.
TEST(Heap, RefusesPastItsMaximum) {
  zkplat::Kernel k;
  k.arena().create_heap(256 << 10, 1 << 20);
  void* a = kmalloc(600 << 10, GFP_KERNEL);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kmalloc(600 << 10, GFP_KERNEL), nullptr);
  kfree(a);
  // This fits only if kfree gave the first block's room back.
  void* b = kzalloc(600 << 10, GFP_KERNEL);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(b)[1000], 0);
  kfree(b);
}

TEST(Heap, InjectedFailures) {
  zkplat::Kernel k;
  k.faults().arm("kmalloc", 1, 1);  // the second call fails
  void* a = kmalloc(16, GFP_KERNEL);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(kmalloc(16, GFP_KERNEL), nullptr);
  void* c = kmalloc(16, GFP_KERNEL);
  EXPECT_NE(c, nullptr);
  kfree(a);
  kfree(c);
  // Armed without counts, the fault hits the very next call.
  k.faults().arm("vmalloc");
  EXPECT_EQ(vmalloc(4096), nullptr);
}

// The pointer lies inside a live block but is not its start, so kfree must not accept it.
TEST(Heap, FreeingAnUnknownPointerIsABug) {
  EXPECT_DEATH(
      {
        zkplat::Kernel k;
        char* p = static_cast<char*>(kmalloc(64, GFP_KERNEL));
        kfree(p + 8);
      },
      "kfree");
}

#if defined(ZK_SANITIZE)
// Valid indexes are 0 to 63, so 64 is the first byte past the block. The volatile pointer keeps
// the otherwise useless store from being optimised away.
TEST(Heap, OverrunsIntoRedZonesAreCaught) {
  EXPECT_DEATH(
      {
        zkplat::Kernel k;
        volatile char* p = static_cast<char*>(kmalloc(64, GFP_KERNEL));
        p[64] = 1;
      },
      "AddressSanitizer");
}

// A block that reaches into memory no block used before: all of it is
// usable and the bytes just outside it are not, whether it starts there,
// starts in memory opened earlier, or ends inside an eight-byte granule.
TEST(Heap, BlocksThatOpenNewMemoryKeepTheirRedZones) {
  struct Case {
    const char* name;
    // This earlier block is never freed, so the block under test cannot start where it does.
    size_t first;  // bytes allocated before (0: none)
    size_t size;
    bool vmalloc;
  };
  // 61 is 7 * 8 + 5, so the first block ends five bytes into a granule. The sizes ending in + 3
  // and + 5 do the same, while + 8 ends exactly on a granule boundary.
  const Case cases[] = {
      {"the heap's first block, ending inside a granule", 0, 61, false},
      {"a block from opened into new memory", 700 << 10, (1 << 20) + 3, false},
      {"a large virtual block", 0, (3 << 20) + 5, true},
      {"a virtual block from opened into new memory", 4096, (2 << 20) + 8, true},
  };
  // Shared by the live run and both death statements, so that each sees the same layout in its own
  // new kernel.
  auto take = [](const Case& c) {
    auto get = [&](size_t n) { return c.vmalloc ? vmalloc(n) : kmalloc(n, GFP_KERNEL); };
    if (c.first) get(c.first);
    return static_cast<volatile char*>(get(c.size));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      zkplat::Kernel k;
      volatile char* p = take(c);
      ASSERT_NE(p, nullptr);
      // A stride just under 4096 touches every page at a shifting offset; the last byte is written
      // separately because the stride need not land on it.
      for (size_t i = 0; i < c.size; i += 4093) p[i] = 1;
      p[c.size - 1] = 1;
    }
    EXPECT_DEATH(
        {
          zkplat::Kernel k;
          take(c)[c.size] = 1;
        },
        "AddressSanitizer");
    // The byte just before the block checks the red zone on its lower side.
    EXPECT_DEATH(
        {
          zkplat::Kernel k;
          take(c)[-1] = 1;
        },
        "AddressSanitizer");
  }
}
#endif

TEST(Vmalloc, LargeZeroedAllocations) {
  zkplat::Kernel k;
  // 39,321,600 bytes are 9600 pages of 4096, so the last valid index is 39,321,599.
  auto* p = static_cast<unsigned char*>(__vmalloc(39'321'600, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(virt_to_phys(p) % PAGE_SIZE, 0u);
  EXPECT_EQ(p[39'321'599], 0);
  vfree(p);
}

// Ranges open as allocations reach into them: memory handed out again is
// cleared for a zeroed allocation (only memory never handed out is left as
// it is), a re-created heap counts what the earlier one used, and a touch
// past everything handed out faults.
TEST(Vmalloc, ZeroedAllocationsOfUsedMemoryAreCleared) {
  zkplat::Kernel k;
  auto* a = static_cast<unsigned char*>(vmalloc(3 << 20));
  ASSERT_NE(a, nullptr);
  // A non-zero fill, so that any byte left uncleared shows up below.
  memset(a, 0xA5, 3 << 20);
  vfree(a);
  // Part of it used before, the rest new.
  auto* b = static_cast<unsigned char*>(__vmalloc(5 << 20, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL));
  // Without the same start address the zero checks would not be looking at the dirtied bytes.
  ASSERT_EQ(b, a);
  for (size_t i = 0; i < (5u << 20); i += 4093) ASSERT_EQ(b[i], 0) << i;
  // The last dirtied byte is checked by itself: the loop visits 768 * 4093 = 3,143,424 and then
  // 3,147,517, stepping over 3,145,727.
  EXPECT_EQ(b[(3 << 20) - 1], 0);
  vfree(b);

  k.arena().create_heap(1 << 20, 4 << 20);
  auto* h = static_cast<unsigned char*>(kmalloc(2 << 20, GFP_KERNEL));
  ASSERT_NE(h, nullptr);
  memset(h, 0x5A, 2 << 20);
  kfree(h);
  k.arena().create_heap(1 << 20, 4 << 20);
  // 3 MiB from a heap whose predecessor dirtied 2 MiB, so the border between used and new memory
  // falls inside this block.
  auto* z = static_cast<unsigned char*>(kzalloc(3 << 20, GFP_KERNEL));
  ASSERT_EQ(z, h);
  for (size_t i = 0; i < (3u << 20); i += 4093) ASSERT_EQ(z[i], 0) << i;
  kfree(z);
}

// The empty pattern accepts any output; only the death of the process counts.
TEST(Vmalloc, TouchingPastEverythingHandedOutFaults) {
  EXPECT_DEATH(
      {
        zkplat::Kernel k;
        auto* p = static_cast<volatile unsigned char*>(vmalloc(4096));
        p[64 << 20] = 1;
      },
      "");
}

TEST(Vmap, MapsScatteredPagesContiguously) {
  zkplat::Kernel k;
  auto* a = static_cast<char*>(vmalloc(3 * PAGE_SIZE));
  ASSERT_NE(a, nullptr);
  // The third page comes first and the first page second, so the mapping cannot pass by merely
  // following the block's own layout.
  page* pages[2] = {virt_to_page(a + 2 * PAGE_SIZE), virt_to_page(a)};
  auto* v = static_cast<char*>(vmap(pages, 2, VM_MAP, PAGE_KERNEL));
  ASSERT_NE(v, nullptr);
  strcpy(a + 2 * PAGE_SIZE, "third page");
  strcpy(a, "first page");
  EXPECT_STREQ(v, "third page");
  EXPECT_STREQ(v + PAGE_SIZE, "first page");
  // Offset 6 is the 'p' of "page", after the six characters of "first ". The change made through
  // the mapping must show in the original.
  v[PAGE_SIZE + 6] = 'P';
  EXPECT_STREQ(a, "first Page");
  EXPECT_EQ(virt_to_phys(v + PAGE_SIZE + 5), virt_to_phys(a + 5));
  // Only the mapping goes here; the pages still belong to the vmalloc block until vfree.
  vunmap(v);
  vfree(a);
}

TEST(Dma, CoherentBuffersAndMappingsCarryPhysicalAddresses) {
  zkplat::Kernel k;
  dma_addr_t h = 0;
  void* p = dma_alloc_coherent(nullptr, 8192, &h, GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(h, virt_to_phys(p));
  EXPECT_TRUE(k.arena().dma_ok(h, 8192));
  // One byte past the 8192 allocated must already be refused.
  EXPECT_FALSE(k.arena().dma_ok(h, 8193));
  EXPECT_EQ(dma_map_single(nullptr, p, 100, DMA_TO_DEVICE), h);
  scatterlist sg[2];
  sg_init_table(sg, 2);
  sg_set_buf(&sg[0], p, 100);
  // Offset 5000 lies beyond the first 4096 bytes, so the entry's address must carry its offset
  // within the whole buffer.
  sg_set_buf(&sg[1], static_cast<char*>(p) + 5000, 200);
  EXPECT_EQ(dma_map_sg(nullptr, sg, 2, DMA_FROM_DEVICE), 2);
  EXPECT_EQ(sg_dma_address(&sg[1]), h + 5000);
  EXPECT_EQ(sg_dma_len(&sg[1]), 200u);
  EXPECT_EQ(sg_virt(&sg[1]), static_cast<char*>(p) + 5000);
  dma_free_coherent(nullptr, 8192, p, h);
  EXPECT_FALSE(k.arena().dma_ok(h, 16));
}

TEST(Ioremap, MapsRamAndRefusesWhenInjected) {
  zkplat::Kernel k;
  k.arena().reserve(0x60000000, 1 << 20, "test area");
  auto* p = static_cast<uint32_t*>(ioremap_nocache(0x60000000, 4096));
  ASSERT_NE(p, nullptr);
  writel(0x12345678, p);
  EXPECT_EQ(readl(p), 0x12345678u);
  // Reading through the ordinary RAM address shows that the window and the RAM are the same bytes.
  EXPECT_EQ(*static_cast<uint32_t*>(phys_to_virt(0x60000000)), 0x12345678u);
  iounmap(p);
  k.faults().arm("ioremap");
  EXPECT_EQ(ioremap(0x60000000, 4096), nullptr);
}

}  // namespace
