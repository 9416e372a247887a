// The controller's probe on simulated machines: the order of the bring-up,
// the SCSI host it registers, the one drive adapter per system, the sizing
// of the command pool, and the failure paths, each ending in a clean unload.
#include <memory>

#include "halapi/hal_api.h"
#include "host_fixture.h"
#include "support/released.h"
#include "zk_nrd/zknrd_accessors.h"

namespace {

using hosttest::HostTest;
using zktest::expect_released;
using zktest::memory_machine;

// The board name chooses the simulated machine, and `cache` adds the cache module to it. gtest
// finds `PrintTo` by argument type, so a failing case is shown as "ahci with cache" and not as raw
// bytes.
struct BoardCase {
  const char* board;
  bool cache;
  friend void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.board << (c.cache ? " with cache" : ""); }
};

// HostTest is already a gtest fixture, so only the parameter interface is added; deriving from
// TestWithParam as well would bring in a second testing::Test base.
class Probe : public HostTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(Probe, BringsUpInOrderRegistersTheHostAndRemovesCleanly) {
  const BoardCase& c = GetParam();
  // With a start position of 0, rfind can only match at the very beginning, so this is a prefix
  // test.
  bool sas = std::string(c.board).rfind("sas", 0) == 0;
  ASSERT_EQ(boot_with(memory_machine(c.board, c.cache)), 0);

  // The expected log lines are collected in the order the bring-up must write them. The cache
  // controller, when there is one, comes before the drive adapter.
  std::vector<std::string> order;
  if (c.cache) order.push_back("zknrd_pci_init: Initialized cache controller");
  order.push_back(sas ? "zknrd_sas_adapter_pci_init: Initializing sas adpter pci info"
                      : "zknrd_pci_init: Calling zknrd_ahci_pci_init");
  // Max_SG_Elements is logged twice: first 0, then 255 on sas or 32 on ahci, so the table has to
  // be filled in between. The driver still settles on 32 elements for both boards.
  order.insert(order.end(),
               {"zknrd_init_two:  Calling raid_application_define", "Enter function raid_application_define()",
                "zknrd_init_two: h->cfgtable->Max_SG_Elements = 0",
                std::string("zknrd_init_two: h->cfgtable->Max_SG_Elements = ") + (sas ? "255" : "32"),
                "wait_for_cv_start: i=", "Created fw flash device zknrdctl, major",
                "set_config_data: max_commands: 256 maxsgentries 32", "Created character device zknrd0, major",
                "zknrd_register_controller passed",
                sas ? "<4>zknrd0: Registering SAS transport functions for controller."
                    : "<4>zknrd0: SAS transport functions are not supported for controller.",
                "registering poll handler", "zknrd_init_one: 0: init completed.",
                "Registered 4 multi-queues for vmware", "zknrd_init_one: Back from calling zknrd_procinit"});
  EXPECT_TRUE(in_order(order));
  // Counted apart from the order, so that a second start of the application in the same load fails
  // the test.
  EXPECT_EQ(klog_count("Calling raid_application_define"), 1u);
  EXPECT_EQ(klog_has("zknrd: using 4 msix vectors"), sas);

  ctlr_info* h = hba();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->max_commands, 256);
  EXPECT_EQ(h->maxsgentries, 32);
  EXPECT_EQ(h->chainsize, 0);
  // The pool is smaller than the 256 commands the controller accepts: 14 are held back, and 256 -
  // 14 = 242. The Sizing cases below trace the same sum for other tables.
  EXPECT_EQ(h->nr_cmds, 242);
  EXPECT_EQ(h->TMFSupportFlags, 0x303DFu);
  EXPECT_STREQ(h->product_name, sas ? "Q59xr" : "Q57xr");
  EXPECT_EQ(h->flags, sas ? 3u : 1u);
  EXPECT_EQ(static_cast<void*>(pci_get_drvdata(controller().kdev())), static_cast<void*>(h));
  EXPECT_EQ(found_cache_adapter, c.cache ? 1u : 0u);
  EXPECT_EQ(cache_pdev != nullptr, c.cache);
  // The cache handle is dereferenced only when the machine has the module. The address the driver
  // hands out must be the arena memory behind the module's BAR 2 itself, not a copy of it.
  if (c.cache) {
    EXPECT_EQ(cache_h_ptr->ctlr, 1u);
    EXPECT_EQ(get_cache_vaddr(), kernel().arena().ptr(sim().machine().cache_module()->bar_phys(2)));
  }

  Scsi_Host* s = shost();
  ASSERT_NE(s, nullptr);
  auto hosts = kernel().scsi().hosts();
  // Asserted rather than expected, because the next line indexes the list.
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0], s);
  // The SCSI layer is offered the size of the pool, 242, and not max_commands, so the host cannot
  // queue into the 14 commands held back.
  EXPECT_EQ(s->can_queue, 242);
  EXPECT_EQ(s->cmd_per_lun, 242);
  EXPECT_EQ(s->sg_tablesize, 32);
  // Counted in 512-byte sectors, so one request carries at most 1008 KiB on sas and 128 KiB on
  // ahci.
  EXPECT_EQ(s->max_sectors, sas ? 2016 : 256);
  EXPECT_EQ(s->max_channel, 3u);
  EXPECT_EQ(s->max_id, 22u);
  EXPECT_EQ(s->max_lun, 22u);
  EXPECT_EQ(s->max_cmd_len, 16);
  EXPECT_EQ(s->this_id, -1);
  EXPECT_EQ(s->irq, h->intr[0]);
  EXPECT_EQ(s->transportt != nullptr, sas);
  // Four queues are expected on both boards, although only sas logs the use of four MSI-X vectors.
  EXPECT_EQ(kernel().scsi().ioqueues(s).size(), 4u);
  EXPECT_EQ(get_disk_scsi_hostt(), &zknrd_driver_template);
  EXPECT_EQ(kernel().scsi().poll(s), 1);  // the poll handler reaches the firmware
  EXPECT_TRUE(kernel().chardevs().major_of("zknrd0").has_value());
  EXPECT_TRUE(kernel().chardevs().major_of("zknrdctl").has_value());

  // The unload comes before the remaining checks because they look at what it leaves behind. `h`
  // and `s` were read from the loaded driver and are not used past this point.
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_TRUE(kernel().scsi().hosts().empty());
  EXPECT_EQ(raid_application_loaded, 0u);
  expect_released(sim());
}

INSTANTIATE_TEST_SUITE_P(Boards, Probe,
                         ::testing::Values(BoardCase{"ahci", false}, BoardCase{"ahci", true}, BoardCase{"sas", false},
                                           BoardCase{"sas", true}),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in a case name, so
                           // the text of PrintTo, which has spaces, will not do here.
                           // BoardCase{"ahci", true} becomes "ahci_cache".
                           return std::string(info.param.board) + (info.param.cache ? "_cache" : "");
                         });

TEST_F(HostTest, ASecondDriveAdapterIsRefusedWithoutTouchingTheFirst) {
  // A SAS adapter beside the chipset's AHCI function: the driver matches
  // both, and the second one is refused.
  auto sas = std::make_unique<zkplat::PciFunction>("second", zkplat::PciIds{0x1EA7, 0x0701, 0x1EA7, 0x3301, 2});
  zkplat::BarSpec regs;
  regs.kind = zkplat::BarSpec::Kind::Memory;
  regs.size = 0x10000;
  sas->set_bar(1, regs);
  // The function is added from the set-up callback so that it is on the bus when the driver loads.
  // Refusing it does not fail the load, hence the 0.
  ASSERT_EQ(boot_with(memory_machine("ahci"), [&](zkhost::Simulator& s) { s.kernel().pci().add(*sas); }), 0);
  EXPECT_EQ(sas->kdev()->driver, nullptr);
  // The board id joins the last two 16-bit ids given above: 0x3301 in the high half and 0x1EA7 in
  // the low half make 0x33011ea7.
  EXPECT_TRUE(klog_has("zknrd_init_one: Found board id 0x33011ea7, which is being ignored as we have previously "
                       "found an HBA"));
  // One allocation for two matching functions: the refusal comes before a controller structure is
  // set up for the second, and, as checked below, before its regions are requested.
  EXPECT_EQ(klog_count("alloc_hba_structure: board_id"), 1u);
  EXPECT_EQ(hba()->board_id, sim().machine().board().board_id());
  EXPECT_EQ(zknrd_hba[1], nullptr);
  EXPECT_EQ(found_sas_adapter, 0u);
  EXPECT_FALSE(sas->regions_requested());

  // The same function probed again changes nothing either.
  EXPECT_EQ(zknrd_init_one(controller().kdev(), nullptr), -1);
  // The log spans the whole load, so the single start counted here is the one from boot and the
  // repeated probe added none.
  EXPECT_EQ(klog_count("Calling raid_application_define"), 1u);
  EXPECT_EQ(kernel().scsi().hosts().size(), 1u);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  expect_released(sim());
  // `sas` is a local and dies at the end of this body, while the fixture's simulator would live on
  // until the fixture is destroyed, with a bus that was given a function already gone.
  sim_.reset();  // before the added function goes
}

// A failed probe unmaps the AHCI register window it mapped; a later probe
// of the function in the same load maps it again and runs on it.
TEST_F(HostTest, AnAhciProbeAfterAFailedOneMapsTheRegisterWindowAgain) {
  // A failed probe does not fail the module load, so boot still answers 0; the failure shows in
  // the function being left without a driver.
  ASSERT_EQ(boot_with(memory_machine("ahci"),
                      [](zkhost::Simulator& s) { s.machine().controller().faults().refuse_msi_irq = true; }),
            0);
  ASSERT_EQ(controller().kdev()->driver, nullptr);
  EXPECT_TRUE(klog_has("zknrdUnable to get irq"));
  // Cleared before the second probe, which would otherwise fail for the same reason as the first.
  controller().faults().refuse_msi_irq = false;
  // The bus probing the function again.
  controller().kdev()->driver = &zknrd_pci_driver;
  ASSERT_EQ(zknrd_pci_driver.probe(controller().kdev(), zknrd_pci_driver.id_table), 0);
  // This line in the log would mean that the failed probe had left its mapping on record.
  EXPECT_FALSE(klog_has("already mapped the memory bar"));
  ASSERT_NE(hba(), nullptr);
  EXPECT_NE(hba()->vaddr, nullptr);
  EXPECT_EQ(raid_application_loaded, 1u);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  expect_released(sim());
}

// ---------------------------------------------------------------------------
// Sizing from the configuration table

struct SizeCase {
  // `commands` and `sg_elements` are what the table offers; the fields after them are what the
  // driver must make of it. The offer is unsigned and the result signed, which matters for counts
  // of 0x80000000 and up.
  const char* name;
  const char* board;
  u32 commands;
  u32 sg_elements;
  s32 max_commands;
  s32 nr_cmds;
  // True for the cases in which holding back 14 commands leaves none, so that the pool is raised
  // to 1 and the log says so.
  bool floor_message;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

// No machine is booted here: set_config_data is called directly on a hand-made table and
// controller.
class Sizing : public ::testing::TestWithParam<SizeCase> {};

TEST_P(Sizing, CommandsAndElementsFromTheTable) {
  const SizeCase& c = GetParam();
  // Built before the call, since the message checked at the end is read from this kernel's log.
  zkplat::Kernel kernel;
  ciss_cfg_tbl_struct table{};
  table.CmdsOutMax = c.commands;
  table.Max_SG_Elements = c.sg_elements;
  table.TMFSupportFlags = 0x303DF;
  ctlr_info h{};
  h.cfgtable = &table;
  // The key is used without a null check, so each case must name a board that exists.
  h.board_id = zkboard::find_board_key(c.board)->board_id();
  set_config_data(&h);
  EXPECT_EQ(h.max_commands, c.max_commands);
  // The same for all the rows, whether the table offers 0, 32, 64 or 255 elements.
  EXPECT_EQ(h.maxsgentries, 32);
  EXPECT_EQ(h.chainsize, 0);
  EXPECT_EQ(h.nr_cmds, c.nr_cmds);
  EXPECT_EQ(h.TMFSupportFlags, 0x303DFu);
  EXPECT_EQ(kernel.klog().contains("configuration table offers"), c.floor_message);
}

// An offer of 1024 is capped at 256 and gives 256 - 14 = 242; 100 stays below the cap and gives
// 86. Offers of 14 and 0 leave nothing and are raised to 1. 0x80000000 would be negative as a
// signed number, yet it must count as a large offer and be capped at 256.
INSTANTIATE_TEST_SUITE_P(
    Tables, Sizing,
    ::testing::Values(SizeCase{"sas_1024_commands_255_elements", "sas", 1024, 255, 256, 242, false},
                      SizeCase{"ahci_1024_commands_32_elements", "ahci", 1024, 32, 256, 242, false},
                      SizeCase{"sas_100_commands", "sas", 100, 64, 100, 86, false},
                      SizeCase{"exactly_the_reserve", "ahci", 14, 32, 14, 1, true},
                      SizeCase{"an_empty_table", "ahci", 0, 0, 0, 1, true},
                      SizeCase{"a_count_that_reads_negative", "sas", 0x80000000u, 255, 256, 242, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures: the probe answers -1 and gives everything back; a firmware it
// brought up is stopped again.

struct FailCase {
  // `arm` plants the fault through boot_with. Each of `lines` must appear in the log, in no
  // particular order. `firmware_came_up` tells whether the fault strikes after the application was
  // started, and so whether it must be stopped again.
  const char* name;
  const char* board;
  bool cache;
  std::function<void(zkhost::Simulator&)> arm;
  std::vector<const char*> lines;
  bool firmware_came_up;
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class ProbeFailure : public HostTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ProbeFailure, FailsAndGivesEverythingBack) {
  const FailCase& c = GetParam();
  ASSERT_EQ(boot_with(memory_machine(c.board, c.cache), c.arm), 0);
  for (const char* line : c.lines) EXPECT_TRUE(klog_has(line)) << line;
  EXPECT_EQ(controller().kdev()->driver, nullptr);
  // The start and the release are both compared with the same flag: a firmware that was started
  // must be freed, and one that never started must not be.
  EXPECT_EQ(klog_has("Calling raid_application_define"), c.firmware_came_up);
  EXPECT_EQ(klog_has("free_os_resources: Freeing dynamic memory"), c.firmware_came_up);
  EXPECT_EQ(raid_application_loaded, 0u);
  EXPECT_EQ(found_disk_adapter, 0u);
  EXPECT_EQ(found_cache_adapter, 0u);
  EXPECT_EQ(disk_h_ptr, nullptr);
  EXPECT_EQ(cache_h_ptr, nullptr);
  EXPECT_EQ(zknrd_transport_template, nullptr);  // the SAS transport too
  for (ctlr_info* slot : zknrd_hba) EXPECT_EQ(slot, nullptr);
  EXPECT_TRUE(kernel().scsi().hosts().empty());
  // Checked before the unload, unlike in the Probe test, so that the failed probe itself must have
  // given everything back and cannot leave it to the module's exit.
  expect_released(sim());
  EXPECT_EQ(run("quit"), "module unloaded\n");
}

// The first four rows fail after the firmware has started, at the pools, the control device and
// the SCSI host. The others fail during the PCI set-up, before it starts.
INSTANTIATE_TEST_SUITE_P(
    Faults, ProbeFailure,
    ::testing::Values(
        FailCase{"command_pool",
                 "ahci",
                 true,
                 [](zkhost::Simulator& s) { s.kernel().faults().arm("dma_alloc_coherent"); },
                 {"Unable to get memory for command lists.", "zknrd: Unable to get memory, exiting"},
                 true},
        FailCase{"pass_through_pool",
                 "sas",
                 false,
                 [](zkhost::Simulator& s) { s.kernel().faults().arm("dma_alloc_coherent", 1, 2); },
                 {"zknrd: Unable to get memory, exiting"},
                 true},
        FailCase{"control_device",
                 "ahci",
                 false,
                 [](zkhost::Simulator& s) { s.kernel().faults().arm("register_chrdev", 1, 1); },
                 {"<4>zknrd0: failed to register char device zknrd0", "zkahcisr: Unable to register scsi host"},
                 true},
        FailCase{"scsi_host",
                 "sas",
                 true,
                 [](zkhost::Simulator& s) { s.kernel().faults().arm("scsi_add_host"); },
                 {"zkahcisr: Unable to register scsi host"},
                 true},
        FailCase{"sas_register_window",
                 "sas",
                 false,
                 [](zkhost::Simulator& s) { s.kernel().faults().arm("ioremap"); },
                 {"zknrd_sas_adapter_pci_init: cannot map the register BAR of board id 0x33011ea7"},
                 false},
        FailCase{"sas_enable",
                 "sas",
                 true,
                 [](zkhost::Simulator& s) { s.machine().controller().faults().enable_device = true; },
                 {"zknrd_sas_adapter_pci_init: pci_enable_device failure on board 33011ea7"},
                 false},
        FailCase{"sas_regions",
                 "sas",
                 false,
                 [](zkhost::Simulator& s) { s.machine().controller().faults().request_regions = true; },
                 {"zknrd_sas_adapter_pci_init: pci_request_regions failure"},
                 false},
        FailCase{"sas_no_interrupt_at_all",
                 "sas",
                 false,
                 [](zkhost::Simulator& s) {
                   // Refusing MSI-X alone would only send the driver to the line interrupt, as the
                   // first expected message shows, so the line is refused too.
                   s.machine().controller().faults().refuse_all_msix = true;
                   s.machine().controller().faults().refuse_line_irq = true;
                 },
                 {"zknrd_sas_adapter_pci_init: Falling back to IOAPIC",
                  "zknrd_sas_adapter_pci_init: Unable to get irq"},
                 false},
        FailCase{"sas_no_dma_mask",
                 "sas",
                 false,
                 [](zkhost::Simulator& s) {
                   // Both mask widths are refused, so that no width is left to fall back on.
                   s.machine().controller().faults().dma_mask_64 = true;
                   s.machine().controller().faults().dma_mask_32 = true;
                 },
                 {"no suitable DMA available"},
                 false},
        FailCase{"ahci_abar",
                 "ahci",
                 false,
                 [](zkhost::Simulator& s) { s.kernel().faults().arm("ioremap"); },
                 {"zknrd0: Cannot map pci memory start[0x"},
                 false},
        FailCase{"ahci_no_interrupt",
                 "ahci",
                 true,
                 [](zkhost::Simulator& s) {
                   // Refuses the line interrupt as well as MSI; the remapping test above fails the
                   // AHCI probe by refusing MSI alone.
                   s.machine().controller().faults().refuse_msi_irq = true;
                   s.machine().controller().faults().refuse_line_irq = true;
                 },
                 {"zknrdUnable to get irq"},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same two faults end the probe on sas, in the sas_enable and sas_regions cases above. On ahci
// they are only logged, and the driver stays bound with its application loaded.
TEST_F(HostTest, AhciEnableAndRegionFailuresAreReportedAndTheSetUpGoesOn) {
  // The chipset function may be enabled and claimed by the system firmware.
  ASSERT_EQ(boot_with(memory_machine("ahci"),
                      [](zkhost::Simulator& s) {
                        s.machine().controller().faults().enable_device = true;
                        s.machine().controller().faults().request_regions = true;
                      }),
            0);
  EXPECT_TRUE(klog_has("zknrd_pci_init: pci_enable_device failure"));
  EXPECT_TRUE(klog_has("zknrd_pci_init: pci_request_regions failure"));
  EXPECT_NE(controller().kdev()->driver, nullptr);
  EXPECT_EQ(raid_application_loaded, 1u);
  EXPECT_EQ(run("quit"), "module unloaded\n");
}

}  // namespace
