// Pool 0 (LPRAM) and the allocation entry points by pool number: waiting,
// refused sizes and frees, aligned blocks, the adapter call-outs, the memory
// report, MEM_Move and the image layout queries.
#include <atomic>
#include <cstring>
#include <vector>

#include "kernel/timer.h"
#include "support/eventually.h"
#include "pools_fixture.h"
#include "resource/rom_layout.h"

namespace {

using pooltest::kShramTop;
using pooltest::Pools;

// Takes every small block of pool 0; returns them.
std::vector<void*> exhaust_lpram() {
  std::vector<void*> held;
  while (void* p = __mem_alloc(MEM_POOL_LPRAM, 0, 16)) held.push_back(p);
  return held;
}

TEST_F(Pools, LpramWithoutWaitGivesNullWhenExhausted) {
  auto held = exhaust_lpram();
  EXPECT_EQ(held.size(), OS_POOL_BLOCKS);
  EXPECT_EQ(__mem_alloc(MEM_POOL_LPRAM, 0, 16), nullptr);
  __mem_free(MEM_POOL_LPRAM, held.back());
  EXPECT_NE(__mem_alloc(MEM_POOL_LPRAM, 0, 16), nullptr);
}

// Before start-up completes as after it, a waiting allocation sleeps a tick
// between tries, with the global lock released: it neither spins nor keeps
// the lock that the free it waits for needs.
TEST_F(Pools, LpramWaitBeforeStartupSleepsATickBetweenTries) {
  ASSERT_EQ(startup_complete, 0);
  auto held = exhaust_lpram();
  const std::string failed = "zknrd: OS_byte_alloc: 16 alloc failed";
  const size_t failures = kernel_->klog().count(failed);
  constexpr size_t kTries = 5;
  std::atomic<bool> freed{false};
  std::thread freer([&] {
    // Frees once the allocation has failed a few times: how long that takes
    // in real time does not matter, only the ticks between the tries.
    zktest::eventually(*kernel_, [&] { return kernel_->klog().count(failed) >= failures + kTries; });
    __mem_free(MEM_POOL_LPRAM, held.back());  // takes the global lock
    freed = true;
  });
  unsigned long start = jiffies;
  u32 stalls = alloc_mem_stall_cnt;
  OS_int_global_disable();
  void* p = __mem_alloc(MEM_POOL_LPRAM, 1, 16);
  EXPECT_EQ(OS_interrupt_status_get(), 0u);  // the caller holds the lock again
  OS_int_global_enable();
  unsigned long ticks = jiffies - start;
  freer.join();
  const size_t tries = kernel_->klog().count(failed) - failures;
  EXPECT_NE(p, nullptr);
  EXPECT_TRUE(freed);
  EXPECT_EQ(alloc_mem_stall_cnt, stalls + 1);
  EXPECT_GE(tries, kTries);
  EXPECT_GE(ticks + 1, tries);  // a tick between tries: never two in one tick
  EXPECT_LE(tries, ticks + 2);  // and never a spin
}

struct TimerAlloc {
  std::atomic<bool> done{false};
  void* result = reinterpret_cast<void*>(1);
};
TimerAlloc timer_alloc;

void alloc_in_timer(unsigned long) {
  timer_alloc.result = __mem_alloc(MEM_POOL_LPRAM, 1, 16);
  timer_alloc.done = true;
}

// Where it may not sleep (timer or interrupt context), a waiting allocation
// gives up after a bounded number of tries instead of spinning for ever.
TEST_F(Pools, LpramWaitWhereSleepIsForbiddenGivesUp) {
  auto held = exhaust_lpram();
  timer_list t;
  setup_timer(&t, alloc_in_timer, 0);
  mod_timer(&t, jiffies + 1);
  ASSERT_TRUE(eventually([] { return timer_alloc.done.load(); }));
  EXPECT_EQ(timer_alloc.result, nullptr);
}

TEST_F(Pools, MallocOfZeroBytesIsALockup) {
  EXPECT_EQ(lockup_of([] { __mem_alloc(MEM_POOL_LPRAM, 1, 0); }), 162u);
  EXPECT_TRUE(klog_has("FAILED: malloc(0) from 0x"));
  EXPECT_TRUE(klog_has("LOCKUP: function=__mem_alloc, file=resource/mem"));
}

TEST_F(Pools, FreeingWhatPoolZeroNeverGaveIsALockup) {
  void* p = __mem_alloc(MEM_POOL_LPRAM, 0, 64);
  EXPECT_EQ(lockup_of([p] { __mem_free(MEM_POOL_LPRAM, static_cast<u8*>(p) + 8); }), 162u);
  EXPECT_TRUE(klog_has("LOCKUP: function=__mem_free, file=resource/mem"));
}

TEST_F(Pools, AlignedBlocksAreAlignedAndFreeTheirRawBlock) {
  struct Case {
    u32 asked, used;
    bool reported;
  };
  for (Case c : {Case{12, 8, true}, Case{0, 8, true}, Case{8, 8, false}, Case{64, 64, false}, Case{4096, 4096, false}}) {
    SCOPED_TRACE(c.asked);
    uint64_t seq = kernel_->klog().next_seq();
    u32 live = dmo_count;
    for (u32 pool : {MEM_POOL_LPRAM, MEM_POOL_SHRAM}) {
      u32 shram = SHRAM_Avail();
      auto* p = static_cast<u8*>(mem_alloc_aligned(pool, 1, 100, c.asked));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.used, 0u);
      auto* raw = static_cast<u8*>(reinterpret_cast<void**>(p)[-1]);
      EXPECT_GE(p, raw + 9);
      EXPECT_LE(p, raw + 8 + c.used);
      std::memset(p, 0xAB, 100);
      mem_free_aligned(pool, p);
      EXPECT_EQ(SHRAM_Avail(), shram);
    }
    EXPECT_EQ(dmo_count, live);
    bool said = false;
    for (const auto& l : console_since(seq))
      said |= l.find("INFO: mem_alloc_aligned: Wrong alignment requested size=0x64") == 0;
    EXPECT_EQ(said, c.reported);
  }
}

TEST_F(Pools, AdapterCallOutsByKind) {
  u32 live = dmo_count;
  void* plain = PAL_CO_AllocMemory(0x100, 64);  // only the low 8 bits of the kind count
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(dmo_count, live + 1);
  void* dma = PAL_CO_AllocMemory(1, 64);
  auto d = reinterpret_cast<uintptr_t>(dma);
  EXPECT_GE(d, reinterpret_cast<uintptr_t>(SHRAM_START) + 0x1000);
  EXPECT_LT(d, reinterpret_cast<uintptr_t>(SHRAM_START) + kShramTop);
  EXPECT_EQ(PAL_CO_AllocMemory(2, 64), nullptr);
  EXPECT_EQ(PAL_CO_MemConvert(dma), dma);
  PAL_CO_FreeMemory(2, plain);  // frees nothing
  EXPECT_EQ(dmo_count, live + 1);
  PAL_CO_FreeMemory(0, plain);
  PAL_CO_FreeMemory(1, dma);
  EXPECT_EQ(dmo_count, live);
  EXPECT_EQ(SHRAM_Avail(), 0x7FF000u);
}

TEST_F(Pools, AdapterDmaMemoryRefusedIsALockup) {
  EXPECT_EQ(lockup_of([] { PAL_CO_AllocMemory(1, 0x800000); }), 162u);
}

TEST_F(Pools, MemoryReportAfterStartup) {
  uint64_t seq = kernel_->klog().next_seq();
  MEM_Info();
  auto lines = console_since(seq);
  std::vector<std::string> want = {
      "*** Memory info ***",
      "Pool        Size       Used      Avail Used%",
      "----- ---------- ---------- ---------- -----",
      "LREQ        1036          8       1028    0%",
      "PREQ        1127          0       1127    0%",
      "Shared Memory Avail 8384512 bytes",
      "XRRAM   58720256          0   58720256    0% largest=  58720256 (bytes)",
      "XRRAM     114688          0     114688    0% largest=    114688 (sectors)",
  };
  ASSERT_EQ(lines.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
  EXPECT_EQ(lines.back().rfind("deferred_free_lpram_head = 0x", 0), 0u);
}

TEST_F(Pools, StartupPrintsTheRequestCounts) {
  EXPECT_TRUE(klog_has("Physical Requests supported  =     1127"));
  EXPECT_TRUE(klog_has("Logical Requests supported   =     1036"));
  EXPECT_TRUE(klog_has("Command Lists supported      =     1025"));
}

TEST_F(Pools, MemMoveCopiesExactlyTheCount) {
  struct Case {
    u32 dst_off, src_off, count;
  };
  alignas(8) u8 src[300], dst[300];
  for (u32 i = 0; i < sizeof src; ++i) src[i] = static_cast<u8>(i * 7 + 1);
  for (Case c : {Case{0, 0, 256}, Case{0, 0, 255}, Case{1, 0, 64}, Case{0, 3, 64}, Case{4, 8, 0}}) {
    std::memset(dst, 0xEE, sizeof dst);
    MEM_Move(1, dst + c.dst_off, src + c.src_off, c.count);
    EXPECT_EQ(std::memcmp(dst + c.dst_off, src + c.src_off, c.count), 0);
    EXPECT_EQ(dst[c.dst_off + c.count], 0xEE);
  }
}

TEST_F(Pools, MemMoveTestFindsEveryPoolInOrder) {
  u32 shram = SHRAM_Avail(), xrram = XRRAM_Avail(), live = dmo_count;
  uint64_t seq = kernel_->klog().next_seq();
  MEM_Move_Test();
  std::string all;
  for (const auto& l : console_since(seq)) all += l + "\n";
  EXPECT_NE(all.find("Memory_Move_Test results:\n"), std::string::npos);
  EXPECT_NE(all.find(" ----Dest=XRRAM---- "), std::string::npos);
  int rows = 0;
  for (const auto& l : console_since(seq)) {
    if (l.rfind("Src=", 0) != 0) continue;
    ++rows;
    EXPECT_EQ(l.find_first_of("S*", 10), std::string::npos) << l;  // every copy arrives in order
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(all.find("WARNING"), std::string::npos);
  for (const char* pool : {"LPRAM", "SHRAM", "XRRAM"})
    EXPECT_NE(all.find(std::string("MMT: ") + pool + " memory pool addr 0x"), std::string::npos);
  EXPECT_NE(all.find("is LITTLE endian"), std::string::npos);
  EXPECT_EQ(SHRAM_Avail(), shram);
  EXPECT_EQ(XRRAM_Avail(), xrram);
  EXPECT_EQ(dmo_count, live);
}

TEST_F(Pools, ImageLayoutQueries) {
  int image = 0;
  RLOT_ADDR_FLASH_PIC_FW = &image;
  EXPECT_EQ(ROM_layout_initialize(), 0);
  EXPECT_EQ(ROM_layout_get_pointer(15), &image);
  for (u32 id : {0u, 16u, 17u}) EXPECT_EQ(ROM_layout_get_pointer(id), nullptr) << id;
  EXPECT_EQ(ROM_layout_get_size(15), 0xFFFFFFFFu);
  EXPECT_EQ(ROM_layout_get_size_for_image(0, 15), 0xFFFFFFFFu);
  EXPECT_EQ(ROM_layout_get_pointer_for_image(0, 15), nullptr);
  uint64_t seq = kernel_->klog().next_seq();
  ROM_layout_dump_table();
  std::vector<std::string> want = {"", "ROM Layout Offset Table:", "   ID    Offset      Length",
                                   "  ---  ----------  ----------", ""};
  EXPECT_EQ(console_since(seq), want);
}

}  // namespace
