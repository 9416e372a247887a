// The board call-outs of the drive-adapter layer and the diagnostics
// hand-over: on booted machines where the firmware state matters, on a bare
// kernel where only the call-out is exercised.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "core/internal_command.h"
#include "encl/encl_services.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "i2c/nvram_images.h"
#include "halapi/hal_api.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_services.h"
#include "halapi/hal_timer.h"
#include "kernel/sched.h"
#include "os/os.h"
#include "pal/pal.h"
#include "pal/palmgr.h"
#include "project_marlow/board_callouts.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "scsi/sense.h"
#include "support/sim_fixture.h"
#include "zkboard/board_catalogue.h"

namespace {

using zktest::memory_machine;

// Runs fn on a kernel thread of its own, so that a lockup parks that thread
// and not the test's; waits for the fatal stop.
bool locks_up(zkplat::Kernel& k, std::function<void()> fn) {
  // Never deleted: a function that locks up leaves its thread parked inside this object, so it
  // must not live on the stack of a caller that goes on.
  auto* call = new std::function<void()>(std::move(fn));  // outlives the parked thread
  task_struct* t = kthread_create(
      [](void* p) -> int {
        (*static_cast<std::function<void()>*>(p))();
        return 0;
      },
      call, "callout");
  wake_up_process(t);
  // The answer is whether the fatal stop was seen. A function that returns normally just ends its
  // thread, so the wait runs out and the result is false.
  return zktest::eventually(k, [&k] { return k.fatal().happened(); }, 60000);
}

// Fixture for the call-outs that need state left by a real boot. The plain TEST cases make a bare
// kernel instead and set the few globals they need themselves.
class BoardCallouts : public zktest::SimTest {
 protected:
  int boot_logged(const zkhost::SimOptions& o) {
    // Set ahead of boot, because some tests look in the kernel log for lines that boot itself
    // writes.
    raidstack_sob_logging = 1;
    return boot(o);
  }
  size_t klog_count(const std::string& s) { return kernel().klog().count(s); }
};

// ---------------------------------------------------------------------------
// Adapter kind

TEST(GetPalInit, MapsEveryDriveAdapterBoardOfTheCatalogue) {
  int boards = 0;
  for (const zkboard::BoardInfo& b : zkboard::kBoards) {
    if (b.kind == zkboard::BoardKind::Cache) continue;
    SCOPED_TRACE(b.key);
    ++boards;
    g_PAL_params[0].subsystem_id = b.board_id();
    // The adapter kind and the feature flags are put back before each board, so a value left by
    // the board before cannot satisfy the checks below.
    PALRoot[0].kind = PAL_ADAPTER_NONE;
    sw_raid_feature_flags = 0;
    PALInitOp op = get_pal_init(0);
    if (b.kind == zkboard::BoardKind::Sas) {
      EXPECT_EQ(op, &PALInit);
      EXPECT_EQ(PALRoot[0].kind, PAL_ADAPTER_SAS);
      EXPECT_EQ(sw_raid_feature_flags, SW_RAID_SAS_BOARD);
    } else {
      EXPECT_EQ(op, &PALInit_AHCI);
      EXPECT_EQ(PALRoot[0].kind, PAL_ADAPTER_AHCI);
      EXPECT_EQ(sw_raid_feature_flags, 0);
    }
  }
  // Shows that the loop did not pass by skipping boards. A drive-adapter board added to the
  // catalogue, or one taken out, changes this number.
  EXPECT_EQ(boards, 5);
}

struct UnknownBoard {
  const char* name;
  u32 board_id;
  // GoogleTest finds this by argument-dependent lookup and prints a failing case by its name
  // instead of as raw bytes.
  friend void PrintTo(const UnknownBoard& c, std::ostream* os) { *os << c.name; }
};

// No machine is booted here: each case ends its kernel in a fatal stop, so each makes one of its
// own.
class GetPalInitLockup : public ::testing::TestWithParam<UnknownBoard> {};

TEST_P(GetPalInitLockup, AnyOtherBoardStopsWith207) {
  zkplat::Kernel k;
  raidstack_sob_logging = 1;
  g_PAL_params[0].subsystem_id = GetParam().board_id;
  ASSERT_TRUE(locks_up(k, [] { get_pal_init(0); }));
  // 0xCF is 207 in decimal (12 * 16 + 15), the code in the test's name.
  EXPECT_NE(k.fatal().message().find("code=0xCF"), std::string::npos);
  EXPECT_TRUE(k.klog().contains("LOCKUP: function=get_pal_init, file=project_marlow/start, line=1013"));
}

INSTANTIATE_TEST_SUITE_P(Boards, GetPalInitLockup,
                         ::testing::Values(UnknownBoard{"unknown", 0x12341EA7},
                                           UnknownBoard{"cache_module", zkboard::cache_module_board().board_id()},
                                           UnknownBoard{"none", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardCallouts, BootedBoardSelectsItsAdapterFromItsParameterRecord) {
  ASSERT_EQ(boot_logged(memory_machine("sas-blade")), 0);
  // The test sets no board identity of its own, so the answer rests on what boot put in the
  // parameter record.
  EXPECT_EQ(get_pal_init(0), &PALInit);
  EXPECT_EQ(PALRoot[0].kind, PAL_ADAPTER_SAS);
  // Tested as a bit, not for equality as on the bare globals above, so other flags set during boot
  // do not matter.
  EXPECT_TRUE(sw_raid_feature_flags & SW_RAID_SAS_BOARD);
}

// ---------------------------------------------------------------------------
// Device table, port mode, parameter byte

TEST_F(BoardCallouts, PalCoInitAllocatesAndClearsTheDeviceTable) {
  ASSERT_EQ(boot_logged(memory_machine("sas")), 0);
  PALRoot[0].adapter_number = 0;
  PAL_CO_Init(&PALRoot[0]);
  // 29440 bytes over 32 entries is 920 bytes an entry. A change of either the entry count or the
  // record size shows up here.
  EXPECT_TRUE(klog_has("PAL_CO_Init: tbl_entries = 32 size = 29440"));
  ASSERT_NE(PALMGR.PALDeviceInfo, nullptr);
  EXPECT_EQ(PALMGR.port_mode, 3);
  EXPECT_EQ(PALRoot[0].param, g_PAL_params[0].param);
  // The line above only shows that the two fields agree, which they would also do if both were 0;
  // this one pins the value.
  EXPECT_EQ(PALRoot[0].param, 4);  // the adapter's MSI-X vectors
  // Called again, it clears the table it has instead of taking another.
  auto* table = reinterpret_cast<u8*>(PALMGR.PALDeviceInfo);
  // The table is filled with a non-zero pattern so that clearing can be seen. The second call must
  // then keep the same pointer and leave every byte 0, which rules out both a new allocation and
  // an early return.
  memset(table, 0xA5, PAL_DEVICE_TABLE_ENTRIES * PAL_DEVICE_RECORD_SIZE);
  PAL_CO_Init(&PALRoot[0]);
  EXPECT_EQ(reinterpret_cast<u8*>(PALMGR.PALDeviceInfo), table);
  std::vector<u8> zero(PAL_DEVICE_TABLE_ENTRIES * PAL_DEVICE_RECORD_SIZE);
  EXPECT_EQ(memcmp(table, zero.data(), zero.size()), 0);
}

TEST(PalCoInit, NoMemoryForTheDeviceTableStopsWith207) {
  zkplat::Kernel k;
  raidstack_sob_logging = 1;
  // Both allocators are made to fail, so the table cannot come from the other one when the first
  // refuses.
  k.faults().arm("kmalloc", -1);
  k.faults().arm("vmalloc", -1);
  ASSERT_TRUE(locks_up(k, [] { PAL_CO_Init(&PALRoot[0]); }));
  EXPECT_NE(k.fatal().message().find("code=0xCF"), std::string::npos);
  EXPECT_TRUE(k.klog().contains(" Cannot allocate enough memory for PALDeviceInfo !!!"));
  EXPECT_TRUE(k.klog().contains("LOCKUP: function=PAL_CO_Init, file=project_marlow/start, line=726"));
}

TEST_F(BoardCallouts, SensorSamplingControlComesFromTheHandoverHeader) {
  // The machine is built by hand and not through boot_logged, because the header has to be written
  // after its memory exists and before the firmware boots.
  sim_ = std::make_unique<zkhost::Simulator>(memory_machine());
  auto* header = static_cast<u8*>(kernel().arena().ptr(0x40000000));
  // The bytes rise by one from offset 62, so a copy that starts at the wrong place shows. Offset
  // 64 holds 0x32, and the 16 bytes expected run from 0x32 to 0x41; a start at 62 would give 0x30
  // first.
  for (int i = 0; i < 20; ++i) header[62 + i] = static_cast<u8>(0x30 + i);
  ASSERT_EQ(sim_->boot(), 0);
  u8 buf[20];
  // The four bytes past the 16 expected keep this filler unless the call writes too far.
  memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(PAL_CO_GetOCSDControlInfo(buf), 0);
  EXPECT_EQ(memcmp(buf, header + 64, 16), 0);
  EXPECT_EQ(buf[16], 0xEE);  // 16 bytes only
}

// ---------------------------------------------------------------------------
// Connector tables

class CatalogueConnectors : public BoardCallouts, public ::testing::WithParamInterface<const char*> {};

TEST_P(CatalogueConnectors, BoardMapFillsTheInternalTable) {
  ASSERT_EQ(boot_logged(memory_machine(GetParam())), 0);
  const zkboard::BoardInfo& b = sim().machine().board();
  PAL_CO_BoardConnPortInit();
  ASSERT_EQ(PALMGR.OEIntConnCount, b.connector_count);
  EXPECT_EQ(PALMGR.OEExtConnCount, 0);
  u32 phys = 0;
  for (u32 i = 0; i < b.connector_count; ++i) {
    SCOPED_TRACE(i);
    const PALConnector& c = PALMGR.OEIntConn[i];
    EXPECT_EQ(c.index, i);
    EXPECT_EQ(c.box, 31);
    // The two characters of the name are packed with the first in the high byte: "1I" is 0x3149.
    EXPECT_EQ(c.name, (b.connectors[i].name[0] << 8) | b.connectors[i].name[1]);
    EXPECT_EQ(c.phy_mask, b.connectors[i].phy_mask);
    phys += static_cast<u32>(__builtin_popcount(c.phy_mask));
  }
  // The phys are counted from the masks the firmware stored, then held against both its own total
  // and the catalogue's, so a mask lost or cut fails one of the two.
  EXPECT_EQ(PALMGR.num_phys, phys);
  EXPECT_EQ(phys, b.phys);
  EXPECT_EQ(PALMGR.ExtPhyMask, 0u);
  EXPECT_FALSE(klog_has("Phy maps contain more phys"));
}

INSTANTIATE_TEST_SUITE_P(Boards, CatalogueConnectors, ::testing::Values("sas", "sas-blade", "ahci"),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in a parameter
                           // name, so "sas-blade" becomes "sas_blade".
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// A connector map laid out as the board description lays it out.
struct Map {
  std::vector<u8> bytes = std::vector<u8>(CONNECTOR_MAP_SIZE);  // exactly the map, so overreads show
  // Internal names take bytes 2 to 17 and their masks bytes 20 to 51; external names take 52 to 67
  // and their masks 68 to 99. That is room for eight connectors of each sort, and add does not
  // check it, so a test must not add a ninth.
  Map& internal(const char* name, u32 mask) { return add(0, 2, 20, name, mask); }
  Map& external(const char* name, u32 mask) { return add(1, 52, 68, name, mask); }
  Map& add(int count_at, int names_at, int masks_at, const char* name, u32 mask) {
    // The old count is the new connector's index. A second internal connector gets index 1, its
    // name at bytes 4 and 5 and its mask at bytes 24 to 27, and the count byte becomes 2.
    u8 i = bytes[count_at]++;
    bytes[names_at + 2 * i] = static_cast<u8>(name[0]);
    bytes[names_at + 2 * i + 1] = static_cast<u8>(name[1]);
    memcpy(&bytes[masks_at + 4 * i], &mask, 4);
    return *this;
  }
};

TEST(ConnectorMap, NoMapLeavesBothCountsZero) {
  zkplat::Kernel k;
  // Counts as an earlier map would leave them: without a map they must be reset, not just left
  // alone.
  PALMGR.OEIntConnCount = 3;
  PALMGR.OEExtConnCount = 2;
  PALMGR.num_phys = 12;
  PAL_CO_ConnPortInitFromMap(nullptr, 0);
  EXPECT_EQ(PALMGR.OEIntConnCount, 0);
  EXPECT_EQ(PALMGR.OEExtConnCount, 0);
  EXPECT_EQ(PALMGR.num_phys, 0);
  // A board the catalogue does not know has no map.
  u8 map[CONNECTOR_MAP_SIZE];
  EXPECT_FALSE(board_connector_map(0x12341EA7, map));
  EXPECT_FALSE(board_connector_map(zkboard::cache_module_board().board_id(), map));
}

TEST(ConnectorMap, ThirtyPhysAreCutTo24WithOneError) {
  zkplat::Kernel k;
  raidstack_sob_logging = 1;
  Map m;
  // Three masks of eight phys and one of six make 30. The fourth connector is still listed; only
  // the phy total stops at 24, and the error is logged once rather than for each phy over.
  m.internal("1I", 0xFF).internal("2I", 0xFF00).internal("3I", 0xFF0000).internal("4I", 0x3F000000);
  PAL_CO_ConnPortInitFromMap(m.bytes.data(), 0);
  EXPECT_EQ(PALMGR.OEIntConnCount, 4);
  EXPECT_EQ(PALMGR.num_phys, 24);
  EXPECT_EQ(k.klog().count("ERROR: Phy maps contain more phys than PALMGR allows"), 1u);
}

TEST(ConnectorMap, ExternalConnectorsFeedTheExternalPhyMaskUnlessOptional) {
  zkplat::Kernel k;
  Map m;
  m.internal("1I", 0x0F).external("1E", 0xF00).external("2E", 0xF000);
  // Bit 1 of the second argument stands for external connector 1, which is 2E. Four phys on each
  // of the three connectors give 12 in all.
  PAL_CO_ConnPortInitFromMap(m.bytes.data(), 0x02);  // the board calls 2E optional
  EXPECT_EQ(PALMGR.OEExtConnCount, 2);
  EXPECT_EQ(PALMGR.OEExtConn[1].name, ('2' << 8) | 'E');
  EXPECT_EQ(PALMGR.OEExtConn[1].phy_mask, 0xF000u);
  EXPECT_EQ(PALMGR.OEExtConn[1].box, 31);
  EXPECT_EQ(PALMGR.ExtPhyMask, 0xFF00u);  // without the flag, optional ones count
  EXPECT_EQ(PALMGR.num_phys, 12);

  // Cleared so that the mask after the second call comes from that call alone. With 2E skipped, 1E
  // leaves 0x0F00 and the total is 4 + 4 = 8 phys.
  PALMGR.ExtPhyMask = 0;
  PALMGR.map_flags = PAL_MAP_SKIP_OPTIONAL_EXTERNAL;
  PAL_CO_ConnPortInitFromMap(m.bytes.data(), 0x02);
  EXPECT_EQ(PALMGR.ExtPhyMask, 0x0F00u);
  EXPECT_EQ(PALMGR.num_phys, 8);
  EXPECT_EQ(PALMGR.OEExtConn[1].phy_mask, 0xF000u);  // still listed
}

TEST(ConnectorMap, CountsBeyondTheMapAreCutToItsEightConnectors) {
  zkplat::Kernel k;
  Map m;
  // Each connector has one phy of its own, internal ones on bits 0 to 7 and external ones on bits
  // 8 to 15, so a connector dropped or counted twice changes the mask or the total of 16.
  for (int i = 0; i < 8; ++i) m.internal("xI", 1u << i).external("xE", 1u << (8 + i));
  // The counts are overwritten after the eight real entries are in: one is far too large, the
  // other just one over the limit.
  m.bytes[0] = 200;
  m.bytes[1] = 9;
  PAL_CO_ConnPortInitFromMap(m.bytes.data(), 0);
  EXPECT_EQ(PALMGR.OEIntConnCount, 8);
  EXPECT_EQ(PALMGR.OEExtConnCount, 8);
  EXPECT_EQ(PALMGR.ExtPhyMask, 0xFF00u);
  EXPECT_EQ(PALMGR.num_phys, 16);
}

// ---------------------------------------------------------------------------
// Diagnostics hand-over

TEST_F(BoardCallouts, DiagInitFillsTheTableAndInstallsTheEntry) {
  ASSERT_EQ(boot_logged(memory_machine()), 0);
  // Turns a pointer to a function or to data into the 64-bit form the table holds.
  auto fn = [](auto* f) { return reinterpret_cast<u64>(f); };
  // Every filled slot; the others stay 0.
  const std::vector<std::pair<u32, u64>> slots = {
      {0, fn(HAL_API_DMA_SimpleMove)},
      {1, fn(HAL_API_DMA_MulticastMove)},
      {2, fn(HAL_API_DMA_PatternFill)},
      {3, fn(HAL_API_DMA_PatternCheck)},
      {4, fn(XOR_ZeroFill)},
      {5, fn(XOR_ZeroCheck)},
      {6, fn(HAL_API_DMA_LFSRFill)},
      {7, fn(HAL_API_DMA_LFSRCheck)},
      {8, fn(HAL_API_DMA_LFSRFillInv)},
      {9, fn(HAL_API_DMA_LFSRCheckInv)},
      {10, fn(HAL_API_I2C_GetDeviceParams)},
      {11, fn(HAL_API_I2C_Read)},
      {12, fn(HAL_API_I2C_Write)},
      {13, fn(HAL_API_Batt_GetStatus)},
      {14, fn(get_battery_type)},
      {15, fn(HAL_API_Batt_Set)},
      {16, fn(HAL_API_LEDs_Write)},
      {17, fn(HAL_API_GPIO_Read)},
      {19, fn(HAL_API_Timer_ReadLPTimer)},
      {21, asic_version},
      {22, fn(OS_interrupt_status_get)},
      {24, fn(MEM_Init)},
      {25, fn(__mem_alloc)},
      {26, fn(__mem_free)},
      {27, fn(MEM_Info)},
      {28, fn(MEM_Avail)},
      {29, fn(MEM_Largest)},
      {30, fn(MEM_Move)},
      {31, fn(MEM_SGHostCopy)},
      {32, fn(MEM_SGHostMulticast)},
      {33, fn(UART_Print)},
      {34, fn(OS_interrupt_control)},
      {37, fn(build_sense_data)},
      {38, memory_module},
      {39, wcxc_ram_start},
      {40, wcxc_ram_size},
      {41, fn(cache_meta_start)},
      {42, 1},  // drive adapters
      {43, 15},
      {44, fn(sendsgpio_virtualsmp_request)},
      {45, fn(OS_sleep)},
      {46, fn(internal_command)},
      {47, fn(HAL_CO_LockUp)},
      {48, fn(XRRAM_Alloc)},
      {49, fn(XRRAM_Free)},
      {52, fn(OS_queue_create)},
      {53, fn(OS_thread_create)},
      {54, fn(PALRoot[0].adapter_ext)},
      {55, PALRoot[0].host_context},  // the adapter's parameter record's first word
      {56, fn(&PALMGR)},
      {57, fn(drive_params)},
      {58, fn(sas_enclosure)},
      {59, fn(&corrected_ecc_messages)},
      {60, fn(wwid_number)},
      {61, fn(alloc_physical_request)},
      {62, fn(free_physical_request)},
      {63, fn(PALRoot)},
      {66, fn(HAL_API_Bridge_GetInfo)},
  };
  // Starts as all zeros, so a slot not listed above (18, 20 or 23, say) is expected to be 0.
  // Filling another slot in the firmware means adding it to the list.
  std::vector<u64> want(DIAG_PTR_SLOTS);
  for (auto [slot, value] : slots) want[slot] = value;
  for (u32 slot = 0; slot < DIAG_PTR_SLOTS; ++slot) EXPECT_EQ(DiagPtrs[slot], want[slot]) << "slot " << slot;
  // The list takes this value and the one for slot 57 from the same variables the firmware reads,
  // so a wrong or null variable would still match. These two lines check the values themselves.
  EXPECT_EQ(DiagPtrs[38], 2u);  // no cache-module memory
  EXPECT_NE(DiagPtrs[57], 0u);
  EXPECT_EQ(DiagMain, &diag_main);
  EXPECT_TRUE(klog_has("DIAG_Init: starting"));
  EXPECT_TRUE(klog_has("Diagnostic Pointers Initialized"));
  EXPECT_TRUE(klog_has("Diagnostic download address = 0x827e8000"));
  EXPECT_TRUE(klog_has("Diag_Init: setting diag_main pointer"));
}

logical_request* seen_request;
u64* seen_table;
u32 capture(logical_request* r, u64* t) {
  seen_request = r;
  seen_table = t;
  return 0;  // completes later
}

TEST_F(BoardCallouts, PassThroughRefreshesTheTableAndCallsTheDiagnostics) {
  ASSERT_EQ(boot_logged(memory_machine()), 0);
  // Boot has installed diag_main, which is replaced here. Slot 0 is cleared next, so that only a
  // refresh of the table can bring its entry back.
  DiagMain = capture;
  DiagPtrs[0] = 0;
  alignas(64) static u8 request[16384];
  auto* lreq = reinterpret_cast<logical_request*>(request);
  // The 0 that capture returns must come back unchanged, as it tells the caller that the request
  // is still under way.
  EXPECT_EQ(bmic_diags_pass_thru_special(lreq), 0u);
  EXPECT_EQ(seen_request, lreq);
  EXPECT_EQ(seen_table, DiagPtrs);
  EXPECT_EQ(DiagPtrs[0], reinterpret_cast<u64>(HAL_API_DMA_SimpleMove));
  // One line is from boot and one from the refresh. Had the refresh installed the entry again,
  // capture would have been replaced.
  EXPECT_EQ(klog_count("DIAG_Init: starting"), 2u);
  EXPECT_EQ(klog_count("Diagnostic Pointers Initialized"), 1u);  // the refresh installs nothing
}

TEST(DiagHandover, PassThroughWithoutDiagnosticsFailsTheRequest) {
  zkplat::Kernel k;
  alignas(64) static u8 request[16384];
  // Nothing has booted on this bare kernel, so no entry is installed. The table is filled all the
  // same, as slot 0 shows below, and the request is reported as finished instead of left waiting.
  ASSERT_EQ(DiagMain, nullptr);
  EXPECT_EQ(bmic_diags_pass_thru_special(reinterpret_cast<logical_request*>(request)), 1u);  // finished
  EXPECT_EQ(DiagMain, nullptr);
  EXPECT_EQ(DiagPtrs[0], reinterpret_cast<u64>(HAL_API_DMA_SimpleMove));
}

TEST(DiagHandover, AdapterValuesArriveAfterTheAdaptersStart) {
  zkplat::Kernel k;
  // Only the address of this variable is used, as a value that is easy to recognise in the table.
  int ext;
  PALRoot[0].adapter_ext = &ext;
  PALRoot[0].host_context = 0x1234;
  DIAG_Init_after_PAL_Init();
  // DIAG_Init fills the table again, so this shows that it does not wipe the two adapter slots set
  // by the call before.
  DIAG_Init(0);  // a refresh keeps them
  EXPECT_EQ(DiagPtrs[DIAG_SLOT_ADAPTER_VALUE_1], reinterpret_cast<u64>(&ext));
  EXPECT_EQ(DiagPtrs[DIAG_SLOT_ADAPTER_VALUE_2], 0x1234u);
}

// ---------------------------------------------------------------------------
// I2C re-initialisation

TEST_F(BoardCallouts, I2cInitReadsTheNonVolatileMemoriesAgain) {
  ASSERT_EQ(boot_logged(memory_machine("ahci", true)), 0);
  std::vector<uint8_t> image(LOCAL_NVRAM_SIZE);
  image[332] = 0x5A;
  std::vector<uint8_t> device = zksim::make_local_nvram(image);
  // The device is changed after boot has already read it, so 0x5A can reach the flags and the
  // local copy only through a new read.
  memcpy(sim().machine().nvram_image(I2C_LOCAL_NVRAM), device.data(), device.size());
  // Cleared so that the 1 checked below is set by this call and not left over from boot.
  i2c_init_complete = 0;
  EXPECT_EQ(I2C_Init(), 0);
  EXPECT_EQ(i2c_init_complete, 1);
  EXPECT_EQ(powerup_nvram_flags, 0x5A);
  EXPECT_EQ(local_nvram_contents[332], 0x5A);
  EXPECT_FALSE(klog_has("NVRAM not accessible"));
}

}  // namespace
