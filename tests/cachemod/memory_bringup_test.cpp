// The cache module's memory bring-up: where the cache's data and metadata
// go, the DDR controller's programming, the module memory test, and the
// region queries.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/hal_dma_engine.h"
#include "resource/mem.h"
#include "support/cache_fixture.h"

namespace {

using zktest::cache_machine;
using zktest::CacheModuleTest;

// Boots simulated machines that differ in module size, presence, controller programming and
// injected faults, then checks where the cache's memory ended up. The outcome shows in a few
// globals: memory_module is 1 when the module's memory is in use and 2 when it is not, and
// cache_meta_start then points into the module's window or at the host region, rc_ram_start.
// Faults are set in the hook of boot_with, because the bring-up meets them during the load. Later
// tests run the bring-up a second time and query regions and sizes on a booted machine.
class MemoryBringup : public CacheModuleTest {
 protected:
  // Lower-case digits without leading zeros, since the result is searched for as text in the log
  // and in the machine report.
  static std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
  }
  uint64_t module_bus() { return sim().machine().cache_module()->bar_phys(0); }
  // The controller's log as (offset, value) of its writes, without those
  // of its error registers (0x200-0x2FF), which every bring-up programs.
  std::vector<std::pair<uint32_t, uint64_t>> mc_writes() {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (const auto& w : asic().mc_writes())
      if (!w.read && (w.offset < 0x200 || w.offset >= 0x300)) out.emplace_back(w.offset, w.value);
    return out;
  }
  // Tests in which the module's memory is turned down need this option: the metadata then goes to
  // the host's RAID cache region, which they expect to exist.
  static zkhost::SimOptions with_rac(zkhost::SimOptions o) {
    o.machine.rac = true;
    return o;
  }
};

TEST_F(MemoryBringup, TheDefaultBoardPutsTheCacheInTheModulesMemory) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  std::string bus = hex(module_bus());
  for (const std::string& l :
       {std::string("Initializing XRRAM, DMA/XOR Engine, FBWC..."), std::string("Found 512 MB of cache memory."),
        "wcxc_ram_start = " + bus, std::string("wcxc_ram_size  = 0x20000000"),
        std::string("Fenwick MC init...   Done"), std::string("PASSED: HAL_API_RAM_Init"),
        std::string("HAL_DMA_Test: DMARegBase 0x"), std::string("PASSED: DMAXOR Initialization"),
        std::string("DEBUG ASSERT: sw_raid_feature_flags.flag.fWriteCacheSupported == TRUE")})
    EXPECT_TRUE(klog_has(l)) << l;
  EXPECT_FALSE(klog_has("MC not in Done state"));
  EXPECT_FALSE(klog_has("Cache Mem Host Access Test Failed"));
  EXPECT_FALSE(klog_has("Cache Mem DMA Access Test Failed"));
  // The size is decimal here and hexadecimal in the log: 536870912 = 0x20000000 = 512 MiB.
  EXPECT_NE(run("machine").find("cache-memory bus " + bus + " size 536870912"), std::string::npos);
  EXPECT_EQ(wcxc_ram_start, module_bus());
  EXPECT_EQ(memory_module, 1u);
  // The metadata address is the processor's mapping of the window, while wcxc_ram_start above is
  // the bus address of the module's memory.
  EXPECT_EQ(cache_meta_start, reinterpret_cast<u8*>(raid_resource_inf.cache_window_mapping));
  EXPECT_EQ(cache_meta_size, raid_resource_inf.cache_window_mapped_length);
  EXPECT_EQ(board_type, 2u);
  u16 want = SW_RAID_BACKED_MEMORY | SW_RAID_WRITE_CACHE_SUPPORTED | SW_RAID_WRITE_CACHE_DETECTED;
  EXPECT_EQ(sw_raid_feature_flags & want, want);
  // The option ROM programmed the controller: the firmware writes nothing.
  EXPECT_TRUE(mc_writes().empty());
  // The result is in MiB, and it is 0 when the module's memory is not used, as in the 256 MiB
  // test.
  EXPECT_EQ(get_backup_ram_size(), 512u);
}

TEST_F(MemoryBringup, OnAProgrammedBoardTheFirmwareProgramsTheController) {
  zkhost::SimOptions o = cache_machine();
  // This moves the programming of the controller from the option ROM to the firmware, so the log
  // that was empty in the default boot now holds the whole sequence.
  o.machine.cache_controller_by_firmware = true;
  ASSERT_EQ(boot_with(o), 0);
  // Compared as a whole, so order and repeats count: 0x658 is written twice, with 0x520 before the
  // write to 0x800 and 0x510 after it. The writes to 0x800 and 0x150 are the ones followed by a
  // poll, which the StuckControllers tests time.
  std::vector<std::pair<uint32_t, uint64_t>> want = {
      {0x408, 0xFE008000}, {0x40C, 0x07770007}, {0x410, 0x1FE00000}, {0x414, 0x07000000}, {0x600, 0x13D1E4F5},
      {0x604, 0x60114500}, {0x608, 0xFA445766}, {0x610, 0x08020005}, {0x614, 0x01A800CE}, {0x628, 0xC85},
      {0x668, 0x408},      {0x670, 0},          {0x660, 3},          {0x658, 0x520},      {0x650, 3},
      {0x800, 0xFFCF},     {0x658, 0x510},      {0x618, 0x800F0186}, {0x62C, 0x800},      {0x158, 0},
      {0x160, 0x1FFFFFE0}, {0x150, 0x0D}};
  EXPECT_EQ(mc_writes(), want);
  EXPECT_TRUE(klog_has("Fenwick Scratch Revision=0x1000000"));
  EXPECT_TRUE(klog_has("MITE ECC init passed: elapsed ticks="));
  EXPECT_FALSE(klog_has("Mem Ctlr init failed"));
  EXPECT_TRUE(klog_has("PASSED: HAL_API_RAM_Init"));
  EXPECT_EQ(board_type, 1u);
  EXPECT_EQ(memory_module, 1u);
}

// A controller that never gets ready, and an ECC initialisation that never
// ends: each poll gives up after its number of ticks (its own waits move
// the time) and the bring-up goes on.
struct StuckController {
  const char* name;
  // Chooses the fault to set and also the register whose reads are timed: 0x650 when true, 0x150
  // when false.
  bool never_ready;
  uint32_t from;  // the write the wait follows
  const char* line;
  // The number of 10 ms ticks after which the poll gives up: 100 is one second, 1000 is ten.
  long ticks;
};

class StuckControllers : public MemoryBringup, public ::testing::WithParamInterface<StuckController> {};

TEST_P(StuckControllers, GiveUpAfterTheirTicks) {
  const StuckController& c = GetParam();
  zkhost::SimOptions o = cache_machine();
  o.machine.cache_controller_by_firmware = true;
  ASSERT_EQ(boot_with(o,
                      [&](zksim::Machine& m) {
                        // Set before the load, since both polls run during the bring-up and would
                        // be over once boot_with returns.
                        auto& f = m.cache_registers()->mc_faults();
                        (c.never_ready ? f.never_ready : f.ecc_never_ends) = true;
                      }),
            0);
  EXPECT_TRUE(klog_has(c.line));
  EXPECT_TRUE(klog_has("PASSED: HAL_API_RAM_Init"));
  // From the write that starts the wait to the last poll of it.
  auto log = asic().mc_writes();
  // -1 stands for "not seen yet"; log times count from 0 up.
  int64_t start = -1, last = -1;
  uint32_t polled = c.never_ready ? 0x650 : 0x150;
  // Reads of the polled register before the starting write do not count, hence the test of start.
  // The direction matters too: 0x650 and 0x150 are also written during programming, and 0x150 is
  // both the starting write and the polled register in the ecc case.
  for (const auto& w : log) {
    if (!w.read && w.offset == c.from) start = w.at_ns;
    if (w.read && w.offset == polled && start >= 0) last = w.at_ns;
  }
  ASSERT_GE(start, 0);
  // Times are in nanoseconds: 1'000'000'000 / 10'000'000 = 100 ticks. The division drops a part
  // tick and the wait may begin between two ticks, so one tick either way is accepted. If no poll
  // was logged, last is still -1 and the lower bound fails.
  long ticks = static_cast<long>((last - start) / 10'000'000);
  EXPECT_GE(ticks, c.ticks - 1);
  EXPECT_LE(ticks, c.ticks + 1);
}

// The name of each case becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StuckControllers,
                         ::testing::Values(StuckController{"state", true, 0x800, "Mem Ctlr init failed", 100},
                                           StuckController{"ecc", false, 0x150, "MITE ECC init failed", 1000}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(MemoryBringup, AModuleOf256MiBGivesNoModuleRegion) {
  zkhost::SimOptions o = with_rac(cache_machine());
  // Half the default size. The module is present and answers, but its memory is not taken into
  // use, so the results are those of a host-only cache.
  o.machine.cache_memory = 256ull << 20;
  ASSERT_EQ(boot_with(o), 0);
  EXPECT_FALSE(klog_has("MB of cache memory"));
  EXPECT_TRUE(klog_has("wcxc_ram_size  = 0x00000000"));
  EXPECT_EQ(memory_module, 2u);
  EXPECT_EQ(wcxc_ram_size, 0u);
  // The cache's metadata goes to the host's RAID cache region.
  ASSERT_NE(rc_ram_start, nullptr);
  EXPECT_EQ(cache_meta_start, rc_ram_start);
  EXPECT_EQ(rc_ram_size, 16u << 20);
  u32 count = 0;
  hal_mem_info info;
  // Indexes 0 to region_count - 1 are the machine's own regions and region_count is the cache's.
  // That makes region_count + 1 in all, and the first index past them returns 1.
  EXPECT_EQ(HAL_API_RAM_GetMemInfo(raid_resource_inf.region_count, &count, &info), 0);
  EXPECT_EQ(count, raid_resource_inf.region_count + 1u);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(HAL_API_RAM_GetMemInfo(count, &count, &info), 1);
  EXPECT_EQ(get_backup_ram_size(), 0u);
}

TEST_F(MemoryBringup, WithoutAModuleTheBringUpFailsAndTheCacheUsesHostMemory) {
  ASSERT_EQ(boot_with(with_rac(zktest::memory_machine())), 0);
  EXPECT_TRUE(klog_has("FAILED: HAL_API_RAM_Init  status=0x2."));
  EXPECT_TRUE(klog_has("FAILED: DMAXOR Controller Initialization (rtn=0x00000003)"));
  EXPECT_FALSE(klog_has("HAL_DMA_Test"));
  // The engine is part of the module, so without one it never becomes ready and its test is not
  // run.
  EXPECT_EQ(HAL_DMA_engine_ready(), 0);
  EXPECT_EQ(memory_module, 2u);
  EXPECT_EQ(cache_meta_start, rc_ram_start);
  EXPECT_NE(rc_ram_start, nullptr);
}

// A module whose serial-presence data do not answer is taken for no
// module: its memory is not used and the metadata stays in host memory.
TEST_F(MemoryBringup, AModuleWithoutSerialPresenceDataIsNotUsed) {
  // Only the serial-presence device is silenced; the module's registers and memory are still
  // there. The bring-up has to decide from the missing answer alone, before it uses the memory.
  ASSERT_EQ(boot_with(with_rac(cache_machine()),
                      [](zksim::Machine& m) { m.i2c_device(0, 0xAA)->faults().absent = true; }),
            0);
  EXPECT_TRUE(klog_has("HAL_API_RAM_Init: IO Cache module is not detected."));
  EXPECT_TRUE(klog_has("FAILED: HAL_API_RAM_Init  status=0x2."));
  EXPECT_EQ(memory_module, 2u);
  EXPECT_EQ(wcxc_ram_size, 0u);
  EXPECT_EQ(cache_meta_start, rc_ram_start);
}

TEST_F(MemoryBringup, AMiscopyingEngineFailsTheMemoryTest) {
  // The engine itself initialises and passes; only the data it copies are wrong. The memory test
  // is what notices, and it costs the module's memory but not the start-up.
  ASSERT_EQ(boot_with(with_rac(cache_machine()),
                      [](zksim::Machine& m) { m.cache_registers()->with_dma([](zksim::DmaEngine& e) { e.faults().miscopy = 1; }); }),
            0);
  EXPECT_TRUE(klog_has("Cache Mem DMA Access Test Failed!!!"));
  EXPECT_TRUE(klog_has("PASSED: DMAXOR Initialization"));
  EXPECT_EQ(memory_module, 2u);
  EXPECT_EQ(wcxc_ram_size, 0u);
  EXPECT_EQ(cache_meta_start, rc_ram_start);
  // The line may already be in the log or may still be on its way, so the log is looked at first
  // and waited on only if needed.
  EXPECT_TRUE(klog_has("Start Up Complete") || eventually([&] { return klog_has("Start Up Complete"); }));
}

TEST_F(MemoryBringup, ABringUpAgainKeepsTheHostRegionAndTheEngine) {
  ASSERT_EQ(boot_with(with_rac(cache_machine())), 0);
  // Kept to show that the second bring-up reuses the host region rather than allocating another.
  u8* rc = rc_ram_start;
  uint64_t seq = mark();
  // The argument 1 asks for a bring-up again, which the log confirms with "Re-initializing"; the
  // engine's own test is not repeated.
  EXPECT_EQ(XOR_Init_Marlow(1), 0);
  EXPECT_TRUE(has_since(seq, "Re-initializing XRRAM, DMA/XOR Engine, FBWC..."));
  EXPECT_FALSE(has_since(seq, "HAL_DMA_Test"));
  EXPECT_EQ(rc_ram_start, rc);
  EXPECT_EQ(memory_module, 1u);
  // The engine goes on in step with its queue.
  auto* buf = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, 64));
  // Several moves in a row, because an engine and a queue that disagreed about their position
  // after the second bring-up need not show it on the first.
  for (int i = 0; i < 3; ++i) {
    hal_status_record r{};
    r.sequence_count = 1;
    // The record is a local that is checked right after the call, which relies on DMA_WAIT.
    EXPECT_EQ(HAL_API_DMA_SimpleMove(DMA_SRC_MODULE | DMA_WAIT, wcxc_ram_start, reinterpret_cast<uintptr_t>(buf), 16,
                                     as_dma_record(&r)),
              0);
    EXPECT_EQ(r.status, 0);
  }
  __mem_free(MEM_POOL_SHRAM, buf);
}

TEST_F(MemoryBringup, RegionsAndSizes) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  u32 count = 0;
  hal_mem_info info;
  // The module's region comes after the machine's own, so its index equals their count.
  u32 last = raid_resource_inf.region_count;
  ASSERT_EQ(HAL_API_RAM_GetMemInfo(last, &count, &info), 0);
  EXPECT_EQ(count, last + 1);
  EXPECT_EQ(info.flags, static_cast<u32>(HAL_MEM_MODULE | HAL_MEM_BACKED));
  // The size is in KiB: 512 * 1024 = 524288, which is 512 MiB.
  EXPECT_EQ(info.size_kib, 512u * 1024);
  EXPECT_EQ(info.phys, module_bus());
  EXPECT_EQ(info.width, 32);
  EXPECT_EQ(info.speed, 800);
  ASSERT_EQ(HAL_API_RAM_GetMemInfo(0, &count, &info), 0);
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.flags, 0u);

  struct Backup {
    u32 offset, end;
    int rc;
    u32 size;
    const char* line;
  };
  // The order of the cases matters, as backup_size carries over. The first is refused and leaves
  // 0, the second sets 4 << 20 bytes, and the third is refused for its offset and leaves the
  // second's size standing.
  for (const Backup& b : {Backup{0, 3, 1, 0, "end address 0x3 is not on a quad block boundary (2MB)"},
                          Backup{0, 4, 0, 4u << 20, nullptr}, Backup{2, 4, 1, 4u << 20, "offset 0x2 is not supported"}}) {
    uint64_t seq = mark();
    EXPECT_EQ(HAL_API_FBWC_Flash_SetCacheRegionForBackup(b.offset, b.end), b.rc) << b.end;
    EXPECT_EQ(backup_size, b.size);
    if (b.line) {
      EXPECT_TRUE(has_since(seq, b.line)) << b.line;
    }
  }
  // The function reports success although it does nothing but log that it is unsupported.
  EXPECT_EQ(HAL_API_FBWC_Flash_EnablePreservation(), 0);
  EXPECT_TRUE(klog_has("HAL_API_FBWC_Flash_EnablePreservation: Unsupported function."));

  // The module's size from its serial-presence data.
  struct Spd {
    // Byte 4 gives the density, byte 7 the device width and ranks, byte 8 the bus width. Byte 7 =
    // 0x09 splits into dev_width 1 and mem_ranks 1; with 0x01 the rank field is 0 and the size
    // halves from 2048 to 1024 MiB.
    uint8_t byte4, byte7, byte8;
    u32 mib;
    const char* line;
  };
  auto* spd = static_cast<zksim::I2cMemory*>(sim().machine().i2c_device(0, 0xAA));
  ASSERT_NE(spd, nullptr);
  for (const Spd& s : {Spd{2, 0x09, 3, 2048, "DDR SPD: 2048 MiB (bus width=0x3, density=0x2, dev_width=0x1, mem_ranks=0x1)"},
                       Spd{2, 0x01, 3, 1024, "DDR SPD: 1024 MiB"},
                       Spd{7, 0x01, 3, 0, "Unknown DDR module size in SPD memory_density=0x7"}}) {
    asic().with_i2c([&](zksim::I2cEngine&) {
      spd->data()[4] = s.byte4;
      spd->data()[7] = s.byte7;
      spd->data()[8] = s.byte8;
    });
    uint64_t seq = mark();
    // The size is read from the device on each call, so the bytes just changed take effect at
    // once. An unknown density gives 0 rather than a guess.
    EXPECT_EQ(get_DIMM_size(), s.mib);
    EXPECT_TRUE(has_since(seq, s.line)) << s.line;
  }
}

}  // namespace
