// The resource record the host driver hands to the firmware at bring-up,
// on machines whose system firmware reserved memory in different ways.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "cli/uart.h"
#include "halapi/hal_api.h"
#include "halapi/hal_services.h"
#include "monitor/monitor.h"
#include "os/os.h"
#include "project_marlow/board_callouts.h"
#include "resource/mem.h"
#include "support/sim_fixture.h"
#include "zk_nrd/zknrd_pci.h"
#include "zk_nrd/zknrd_resources.h"

namespace {

using zktest::memory_machine;

// The 64-bit type keeps products such as 256 * MiB and address sums out of int arithmetic.
constexpr uint64_t MiB = 1ull << 20;

// Fixture for tests that load the module on a simulated machine and then read raid_resource_inf,
// the record filled during that load. Its helpers turn simulated physical addresses into the
// pointers the record is expected to hold.
class ResourceRecord : public zktest::SimTest {
 protected:
  using Adjust = std::function<void(zkhost::Simulator&)>;

  // Builds the machine, lets the test change it, then loads the module.
  int boot_with(const zkhost::SimOptions& o, const Adjust& adjust = {}) {
    // Set ahead of the load so that it already applies while the module boots.
    raidstack_sob_logging = 1;
    sim_ = std::make_unique<zkhost::Simulator>(o);
    // At this point the devices exist but the module has not looked at them, so a test can still
    // alter PCI resources here. Changes to the machine description must be made in the options
    // beforehand. The default Adjust is empty, tests false and is skipped.
    if (adjust) adjust(*sim_);
    return sim_->boot();
  }
  // Gives the host address backing a simulated physical address. Comparing a virt field with it
  // proves that the mapping reaches that very memory, and not just that it is non-zero.
  uint64_t ptr(uint64_t phys) { return reinterpret_cast<uint64_t>(kernel().arena().ptr(phys)); }
  pci_dev* cache_dev() { return sim().machine().cache_module()->kdev(); }
  const drvr_raid_resource_inf& hal() { return raid_resource_inf; }
};

// One expected entry of the region table. The type is 0 for plain memory, 2 for the first
// hand-over area and 3 for the second; virt is left out because it follows from phys.
struct Region {
  uint64_t phys;
  uint32_t size;
  uint32_t type;
};

void expect_regions(const drvr_raid_resource_inf& r, const std::vector<Region>& want,
                    const std::function<uint64_t(uint64_t)>& ptr) {
  // A wrong count ends this helper before the loop indexes entries that were not filled. It does
  // not end the calling test, whose later checks still run.
  ASSERT_EQ(r.region_count, want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.regions[i].phys, want[i].phys);
    EXPECT_EQ(r.regions[i].size, want[i].size);
    EXPECT_EQ(r.regions[i].type, want[i].type);
    EXPECT_EQ(r.regions[i].virt, ptr(want[i].phys));
  }
}

// ---------------------------------------------------------------------------
// The transfer buffer

struct XferCase {
  const char* name;
  // Edits the description of the default machine, which already has a 64 MiB area at 1 GiB; an
  // empty function therefore tests that area as it stands.
  std::function<void(zksim::MachineDesc&)> machine;
  uint64_t phys;
  uint32_t size;
  // These two flags are not opposites. An area that is found but too small, like the 32 MiB one,
  // is neither reported missing nor taken from SMBIOS, so both are false.
  bool reported_missing;
  bool from_smbios;
  friend void PrintTo(const XferCase& c, std::ostream* os) { *os << c.name; }
};

class TransferBuffer : public ResourceRecord, public ::testing::WithParamInterface<XferCase> {};

TEST_P(TransferBuffer, SmbiosAreaOfAtLeast64MiBOrTheFixedDefault) {
  const XferCase& c = GetParam();
  auto o = memory_machine();
  c.machine(o.machine);
  ASSERT_EQ(boot_with(o), 0);
  // The transfer buffer must be entry 0, so the table needs at least one entry before that slot is
  // read.
  ASSERT_GE(hal().region_count, 1);
  const drvr_region& x = hal().regions[0];
  EXPECT_EQ(x.phys, c.phys);
  EXPECT_EQ(x.size, c.size);
  EXPECT_EQ(x.type, DRVR_REGION_MEMORY);
  EXPECT_EQ(x.virt, ptr(c.phys));
  EXPECT_EQ(klog_has("xfer buffer is not available!!!"), c.reported_missing);
  char line[160];
  snprintf(line, sizeof line,
           "ZkDebugPrint: drvr_get_raid_resource_info: mem_phys_addr is 0x%llx after setting to locxfb of 0x%llx",
           static_cast<unsigned long long>(c.phys), static_cast<unsigned long long>(c.phys));
  EXPECT_EQ(klog_has(line), c.from_smbios);
  // The firmware carved its shared and transfer pools out of it.
  EXPECT_EQ(reinterpret_cast<uint64_t>(SHRAM_START), x.virt);
  // The transfer pool gets what is left after 8 MiB: 56 MiB of a 64 MiB buffer, 120 MiB of a 128
  // MiB one.
  EXPECT_EQ(XRRAM_SZ, c.size - 8 * MiB);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, TransferBuffer,
    ::testing::Values(
        XferCase{"missing", [](zksim::MachineDesc& d) { d.xfer_in_smbios = false; }, 0x40000000, 64 * MiB, true,
                 false},
        XferCase{"of_64MiB_at_1GiB_used", [](zksim::MachineDesc&) {}, 0x40000000, 64 * MiB, false, true},
        XferCase{"of_32MiB_ignored",
                 [](zksim::MachineDesc& d) {
                   // The address differs from the default 0x40000000 on purpose: getting the
                   // default back shows that the small area was dropped as a whole, address
                   // included.
                   d.xfer_phys = 0x48000000;
                   d.xfer_size = 32 * MiB;
                 },
                 0x40000000, 64 * MiB, false, false},
        XferCase{"of_128MiB_used",
                 [](zksim::MachineDesc& d) {
                   d.xfer_phys = 0x48000000;
                   d.xfer_size = 128 * MiB;
                 },
                 0x48000000, 128 * MiB, false, true},
        XferCase{"of_64MiB_in_KiB_used",
                 [](zksim::MachineDesc& d) {
                   // The size is stored as 0x10000 KiB and must come back as exactly 64 MiB, which
                   // is still enough to be accepted.
                   d.xfer_phys = 0x48000000;
                   d.xfer_size = 64 * MiB;
                   d.xfer_size_in_kib = true;
                 },
                 0x48000000, 64 * MiB, false, true},
        XferCase{"whose_KiB_size_wraps_missing",
                 [](zksim::MachineDesc& d) {
                   // 4 GiB is 0x400000 KiB; times 1024 that is 2^32, which leaves 0 in 32 bits. A
                   // zero size counts as no area, so this ends like the missing case, message
                   // included.
                   d.xfer_size = 4ull << 30;
                   d.xfer_size_in_kib = true;
                 },
                 0x40000000, 64 * MiB, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourceRecord, UnmappableTransferBufferStopsTheBringUp) {
  // SMBIOS names 256 MiB that run past the end of memory.
  auto o = memory_machine();
  // 0xF8000000 plus 256 MiB ends at 0x108000000, beyond the 4 GiB of address space the RAM lies
  // in. The size passes the 64 MiB minimum, so the mapping is what fails, and there is no fall
  // back to the default area.
  o.machine.xfer_phys = 0xF8000000;
  o.machine.xfer_size = 256 * MiB;
  // The steps of boot_with are repeated here because it calls boot() on the test's own thread,
  // which would then be parked too.
  raidstack_sob_logging = 1;
  sim_ = std::make_unique<zkhost::Simulator>(o);
  // The lockup parks the loading thread for good.
  std::thread([s = sim_.get()] { s->boot(); }).detach();
  // The wait is bounded, so a bring-up that fails to lock up ends as a test failure and not as a
  // hang.
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_NE(kernel().fatal().message().find("code=0xA0"), std::string::npos);
  EXPECT_TRUE(klog_has("zknrd: drvr_get_raid_resource_info: Could not ioremap the transfer buffer at 0xf8000000"));
  EXPECT_TRUE(klog_has("FAILED: HAL API Initialization no shared memory!"));
  EXPECT_EQ(hal().region_count, 0);
}

// ---------------------------------------------------------------------------
// The region table

struct RegionCase {
  const char* name;
  std::function<void(zksim::MachineDesc&)> machine;
  std::vector<Region> regions;
  uint32_t flags;
  friend void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }
};

constexpr uint64_t kArea1 = 0x80000, kArea2 = 0x90000;

class RegionTable : public ResourceRecord, public ::testing::WithParamInterface<RegionCase> {};

// The expected order is transfer buffer, RAID cache area if mapped, first hand-over area, second
// hand-over area. An area left out leaves no gap: the later entries move up.
TEST_P(RegionTable, ListsTheAreasInOrder) {
  const RegionCase& c = GetParam();
  auto o = memory_machine();
  c.machine(o.machine);
  ASSERT_EQ(boot_with(o), 0);
  expect_regions(hal(), c.regions, [this](uint64_t p) { return ptr(p); });
  // The whole flags word is compared, so a stray extra flag fails the test as well.
  EXPECT_EQ(hal().flags, c.flags);
}

// Both hand-over areas have a length check of their own. The first is accepted at 0x1000 bytes and
// skipped at 0x8000, the second accepted at 0xA0 and skipped at 0x100. Skipping one does not
// affect the other or the result of the load.
INSTANTIATE_TEST_SUITE_P(
    Machines, RegionTable,
    ::testing::Values(
        RegionCase{"handover_areas",
                   [](zksim::MachineDesc&) {},
                   {{0x40000000, 64 << 20, 0}, {kArea1, 0x1000, 2}, {kArea2, 0xA0, 3}},
                   DRVR_FLAG_NO_RAC},
        RegionCase{"raid_cache_area",
                   [](zksim::MachineDesc& d) { d.rac = true; },
                   {{0x40000000, 64 << 20, 0}, {0x50000000, 16 << 20, 0}, {kArea1, 0x1000, 2}, {kArea2, 0xA0, 3}},
                   0},
        RegionCase{"unmappable_raid_cache_area_left_out",
                   [](zksim::MachineDesc& d) {
                     // Unlike the transfer buffer, this area is optional: when it cannot be mapped
                     // the load still succeeds, and the record has the same regions and flags as
                     // on a machine without one.
                     d.rac = true;
                     d.rac_phys = 0xFFF00000;  // runs past the end of memory
                   },
                   {{0x40000000, 64 << 20, 0}, {kArea1, 0x1000, 2}, {kArea2, 0xA0, 3}},
                   DRVR_FLAG_NO_RAC},
        RegionCase{"first_area_of_0x8000_skipped",
                   [](zksim::MachineDesc& d) { d.handover.area1_len = 0x8000; },
                   {{0x40000000, 64 << 20, 0}, {kArea2, 0xA0, 3}},
                   DRVR_FLAG_NO_RAC},
        RegionCase{"second_area_of_0x100_skipped",
                   [](zksim::MachineDesc& d) { d.handover.area2_len = 0x100; },
                   {{0x40000000, 64 << 20, 0}, {kArea1, 0x1000, 2}},
                   DRVR_FLAG_NO_RAC},
        RegionCase{"no_handover_header",
                   [](zksim::MachineDesc& d) { d.handover.present = false; },
                   {{0x40000000, 64 << 20, 0}},
                   DRVR_FLAG_NO_RAC}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourceRecord, HandOverAreasReachTheFirmwareByKind) {
  ASSERT_EQ(boot_with(memory_machine()), 0);
  u32 count = 0;
  hal_mem_info info{};
  // The index follows the region table, where 0 is the transfer buffer, so 1 and 2 are the
  // hand-over areas. Region type 2 comes out as flag 0x10 and type 3 as 0x20.
  ASSERT_EQ(HAL_API_RAM_GetMemInfo(1, &count, &info), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(info.flags, 0x10u);
  EXPECT_EQ(info.base, ptr(kArea1));
  EXPECT_EQ(info.extra, 0x1000u) << "the area's length in bytes";
  EXPECT_EQ(periodic_sampling_host_address, kernel().arena().ptr(kArea1));
  ASSERT_EQ(HAL_API_RAM_GetMemInfo(2, &count, &info), 0);
  EXPECT_EQ(info.flags, 0x20u);
  // 0xA0 is 160 bytes, which is 0 in whole KiB, so the length of such an area has to be taken from
  // extra.
  EXPECT_EQ(info.size_kib, 0u);
  EXPECT_EQ(info.extra, 0xA0u) << "the sensor table's area, shorter than a KiB";
  // With three regions, index 3 is the first one out of range and must return an error.
  EXPECT_NE(HAL_API_RAM_GetMemInfo(3, &count, &info), 0);
}

TEST_F(ResourceRecord, RegionTableTranslatesBothWays) {
  ASSERT_EQ(boot_with(memory_machine()), 0);
  for (u32 i = 0; i < hal().region_count; ++i) {
    const drvr_region& r = hal().regions[i];
    SCOPED_TRACE(i);
    auto* first = reinterpret_cast<u8*>(r.virt);
    EXPECT_EQ(OS_phys_to_virt(r.phys), first);
    // The last byte of a region still belongs to it. For the transfer buffer that is 0x43FFFFFF,
    // while 0x44000000 is already outside.
    EXPECT_EQ(OS_phys_to_virt(r.phys + r.size - 1), first + r.size - 1);
    EXPECT_EQ(OS_virt_to_phys(first + r.size - 1), r.phys + r.size - 1);
  }
  // One past the transfer buffer, and memory of no region.
  EXPECT_EQ(OS_phys_to_virt(0x40000000 + 64 * MiB), nullptr);
  // A count of one also shows that the lookups in the loop above logged no miss.
  EXPECT_EQ(kernel().klog().count("nrd: OS_phys_to_virt: No match found for phys_addr 0x"), 1u);
  int outside = 0;
  // A local variable lies on the test's stack, outside the mapped regions; the lookup answers 0
  // for it.
  EXPECT_EQ(OS_virt_to_phys(&outside), 0u);
  EXPECT_EQ(kernel().klog().count("nrd: OS_virt_to_phys: No match found for virt_addr 0x"), 1u);
}

// ---------------------------------------------------------------------------
// The cache module's memory window

struct CacheCase {
  const char* name;
  uint64_t memory;
  uint64_t claimed;  // the BAR's size as its resource reports it (0: as built)
  uint32_t length, mapped;
  friend void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }
};

// Two separate limits apply to the window: the recorded length stops at 512 MiB and the mapped
// length at 4 MiB. Code using the mapping must go by the mapped length.
class CacheWindow : public ResourceRecord, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheWindow, RecordedUpTo512MiBMappedUpTo4MiB) {
  const CacheCase& c = GetParam();
  auto o = memory_machine("sas", true);
  o.machine.cache_memory = c.memory;
  ASSERT_EQ(boot_with(o,
                      [&](zkhost::Simulator& s) {
                        pci_dev* d = s.machine().cache_module()->kdev();
                        // A resource's end is inclusive, hence the minus one. This enlarges what
                        // the BAR claims without changing the memory the module was built with.
                        if (c.claimed) d->resource[0].end = d->resource[0].start + c.claimed - 1;
                      }),
            0);
  EXPECT_TRUE(klog_has("zknrd: Write Cache: 64bit memory BAR"));
  EXPECT_EQ(hal().cache_window_base, cache_dev()->resource[0].start);
  EXPECT_EQ(hal().cache_window_length, c.length);
  EXPECT_EQ(hal().cache_window_mapped_length, c.mapped);
  EXPECT_EQ(hal().cache_window_mapping, ptr(cache_dev()->resource[0].start));
  EXPECT_EQ(hal().cache_reg_window, ptr(cache_dev()->resource[2].start));
  // Bytes 2 and 3 of PCI configuration space hold the device ID, low byte first.
  EXPECT_EQ(hal().cache_config_space[2] | (hal().cache_config_space[3] << 8), cache_dev()->device);
  // Masked because the same word can carry other flags, such as DRVR_FLAG_NO_RAC.
  EXPECT_EQ(hal().flags & DRVR_FLAG_CACHE_MODULE, DRVR_FLAG_CACHE_MODULE);
  EXPECT_TRUE(sw_raid_feature_flags & SW_RAID_MODULE_PRESENT);
  EXPECT_TRUE(klog_has("drvr_get_raid_resource_info: setting cache_hba_number to 1, mem_virt_addr is 0x"));
}

// 2 MiB is below both limits and passes unchanged; 512 MiB is cut for the mapping alone; a claimed
// 1 GiB is cut to 512 MiB in the record and 4 MiB in the mapping.
INSTANTIATE_TEST_SUITE_P(Sizes, CacheWindow,
                         ::testing::Values(CacheCase{"of_512MiB", 512 * MiB, 0, 512 * MiB, 4 * MiB},
                                           CacheCase{"of_2MiB", 2 * MiB, 0, 2 * MiB, 2 * MiB},
                                           CacheCase{"of_1GiB", 512 * MiB, 1ull << 30, 512 * MiB, 4 * MiB}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourceRecord, ThirtyTwoBitWindowTakesItsBaseFromTheFirstResource) {
  auto o = memory_machine("sas", true);
  ASSERT_EQ(boot_with(o, [](zkhost::Simulator& s) {
              // Cleared type bits are the PCI encoding of a 32-bit memory BAR, so the otherwise
              // 64-bit window takes the other path.
              s.machine().cache_module()->kdev()->resource[0].flags &= ~PCI_BASE_ADDRESS_MEM_TYPE_MASK;
            }),
            0);
  EXPECT_TRUE(klog_has("zknrd: Write Cache: 32bit memory BAR"));
  EXPECT_EQ(hal().cache_window_base, cache_dev()->resource[0].start);
  EXPECT_EQ(hal().cache_window_mapped_length, 4 * MiB);
}

struct PlatformCase {
  const char* name;
  void (*machine)(zksim::MachineDesc&);
  friend void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.name; }
};

// The module is fitted in these cases, but SMBIOS does not vouch for it. A clear support bit and
// an absent record must have the same effect.
class UnsupportedCacheModule : public ResourceRecord, public ::testing::WithParamInterface<PlatformCase> {};

TEST_P(UnsupportedCacheModule, IsNotMarkedPresent) {
  auto o = memory_machine("sas", true);
  o.machine.cache_memory = zktest::kFullModule;
  GetParam().machine(o.machine);
  ASSERT_EQ(boot_with(o), 0);
  EXPECT_EQ(hal().flags & DRVR_FLAG_CACHE_MODULE, 0u);
  EXPECT_EQ(hal().cache_window_length, 512 * MiB);  // the window is still handed over
  EXPECT_FALSE(sw_raid_feature_flags & SW_RAID_MODULE_PRESENT);
}

INSTANTIATE_TEST_SUITE_P(Platforms, UnsupportedCacheModule,
                         ::testing::Values(PlatformCase{"bit_clear",
                                                        [](zksim::MachineDesc& d) { d.smbios_cache_supported = false; }},
                                           PlatformCase{"no_record",
                                                        [](zksim::MachineDesc& d) { d.smbios_record_db = false; }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourceRecord, UnmappableCacheWindowSwitchesTheModuleOff) {
  auto o = memory_machine("sas", true);
  ASSERT_EQ(boot_with(o,
                      [](zkhost::Simulator& s) {
                        // The resource is moved after the machine is built, so the device is still
                        // found and the failure comes at the mapping step.
                        resource& r = s.machine().cache_module()->kdev()->resource[0];
                        r.start = 0x100000000ull;  // above the RAM
                        r.end = r.start + 512 * MiB - 1;
                      }),
            0);
  EXPECT_TRUE(klog_has("zknrd: drvr_get_raid_resource_info: Could not ioremap write cache, deactivating."));
  EXPECT_EQ(found_cache_adapter, 0u);
  EXPECT_EQ(hal().flags & DRVR_FLAG_CACHE_MODULE, 0u);
  // In contrast to an unsupported module, whose window is still handed over, nothing of this
  // window remains in the record.
  EXPECT_EQ(hal().cache_window_length, 0u);
  EXPECT_EQ(hal().cache_window_mapping, 0u);
}

TEST_F(ResourceRecord, InvalidCacheBaseKeepsNothingSoTheNextCallStartsAgain) {
  auto o = memory_machine("sas", true);
  ASSERT_EQ(boot_with(o, [](zkhost::Simulator& s) {
              // With both type bits set the BAR is neither 32-bit nor 64-bit, so no base can be
              // worked out. The load itself still returns 0.
              s.machine().cache_module()->kdev()->resource[0].flags |= PCI_BASE_ADDRESS_MEM_TYPE_MASK;
            }),
            0);
  EXPECT_EQ(kernel().klog().count("zknrd: base address is invalid"), 1u);
  EXPECT_EQ(hal().region_count, 3);  // what was filled before the window
  EXPECT_EQ(hal().cache_window_length, 0u);
  drvr_raid_resource_inf again;
  drvr_get_raid_resource_info(&again);
  // The second message proves that the BAR was examined again. Had the incomplete record been
  // kept, this call would have copied it and the count would have stayed at 1.
  EXPECT_EQ(kernel().klog().count("zknrd: base address is invalid"), 2u);
}

// ---------------------------------------------------------------------------
// The drive adapter's slot and the kept record

TEST_F(ResourceRecord, DriveAdapterSlotAndItsParameterRecord) {
  ASSERT_EQ(boot_with(memory_machine("ahci")), 0);
  pci_dev* dev = sim().machine().controller().kdev();
  const drvr_adapter_resources& a = hal().adapters[0];
  EXPECT_EQ(hal().adapter_count, 1);
  EXPECT_EQ(a.board_id, sim().machine().board().board_id());
  // Memory BARs are packed from index 0, so the controller's BAR 5 appears as entry 0 and the
  // count is 1. PAL_CO_GetMemBARVirtAddr uses the same packed index, which is why index 1 gives
  // null below.
  EXPECT_EQ(a.bar_count, 1u);
  EXPECT_EQ(a.bar_phys[0], dev->resource[5].start);  // the ABAR
  EXPECT_EQ(a.reg_window, ptr(dev->resource[5].start));
  EXPECT_EQ(a.bar_virt[0], a.reg_window);
  EXPECT_EQ(a.config_space[0] | (a.config_space[1] << 8), 0x8086);
  // Offset 0x2e is the subsystem device ID in a standard PCI header, again low byte first.
  EXPECT_EQ(a.config_space[0x2e] | (a.config_space[0x2f] << 8), dev->subsystem_device);
  const uint8_t zero[sizeof(drvr_adapter_resources)] = {};
  // The slot after the one adapter must stay zero in every byte.
  EXPECT_EQ(memcmp(&hal().adapters[1], zero, sizeof zero), 0);
  // The adapter's parameter record carries the same facts.
  EXPECT_EQ(g_PAL_params[0].bar_virt[0], a.reg_window);
  EXPECT_EQ(g_PAL_params[0].subsystem_id, a.board_id);
  EXPECT_EQ(reinterpret_cast<uint64_t>(PAL_CO_GetMemBARVirtAddr(0, 0)), a.reg_window);
  EXPECT_EQ(PAL_CO_GetMemBARVirtAddr(0, 1), nullptr);
  EXPECT_EQ(a.msix_vectors, 0);  // no MSI-X on this board
  EXPECT_FALSE(klog_has("msix vectors"));
}

TEST_F(ResourceRecord, OnlyTheFirstCallerSeesTheMsixCount) {
  ASSERT_EQ(boot_with(memory_machine("sas")), 0);
  pci_dev* dev = sim().machine().controller().kdev();
  EXPECT_EQ(hal().adapters[0].bar_phys[0], dev->resource[1].start);  // the first memory BAR
  // The count is the smaller of the two numbers, min(16, 4) = 4.
  EXPECT_EQ(hal().adapters[0].msix_vectors, 4);  // a 16-entry table, 4 processors
  EXPECT_EQ(g_PAL_params[0].param, 4);
  EXPECT_TRUE(klog_has("zknrd: using 4 msix vectors"));

  // A later call copies the kept record without reading SMBIOS again.
  memset(kernel().arena().ptr(0xF0000), 0, 0x10000);
  drvr_raid_resource_inf again;
  drvr_get_raid_resource_info(&again);
  EXPECT_FALSE(klog_has("Counld not find SMBIOS pointer in memory"));
  EXPECT_EQ(again.adapters[0].msix_vectors, 0);
  // The vector count is the one field expected to differ; once it is copied over, the byte
  // comparison covers the rest of the record.
  again.adapters[0].msix_vectors = hal().adapters[0].msix_vectors;
  EXPECT_EQ(memcmp(&again, &hal(), sizeof again), 0);
  // Still one message after two calls: the later call did not set up the vectors again.
  EXPECT_EQ(kernel().klog().count("zknrd: using 4 msix vectors"), 1u);
}

}  // namespace
