// The SAS adapter comes up on its IOC: the console lines a user sees, the
// controller's SAS address as the host reads it, the queue depths the IOC
// is told, the configuration pages, and the boots on an IOC that fails.
#include <cstring>

#include "sas_fixture.h"
#include "zk_nrd/zknrd_scan.h"

namespace {

using sastest::SasTest;
using State = zksim::SasIoc::State;
namespace mpi = zksim::mpi;

class SasBoards : public SasTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SasBoards, ComeUpOperationalWithTheirVersionAndAddress) {
  ASSERT_EQ(boot(sas_machine(GetParam())), 0);
  ASSERT_TRUE(sim().controller_probed());
  EXPECT_TRUE(klog_has("PAL Shim Init: LSI_SAS2-2.81.43.34"));
  EXPECT_TRUE(klog_has("PAL Shim Init: NUMA Enabled"));  // four host vectors
  EXPECT_TRUE(klog_has("PAL Shim Init: completed"));
  EXPECT_TRUE(klog_has("PL Rev: 11.46.01.100"));
  EXPECT_EQ(PALRoot[0].state, 0);
  EXPECT_STREQ(PALRoot[0].bios_revision, "07.24.01.00");
  EXPECT_EQ(PALRoot[0].hba_revision, 2);

  std::string m = run("machine");
  EXPECT_NE(m.find("ioc state operational fault 0x0000"), std::string::npos) << m;
  EXPECT_NE(m.find("ioc firmware 11.46.01.100"), std::string::npos) << m;
  EXPECT_NE(m.find("ioc resets hard 0 message_unit 0"), std::string::npos) << m;
  // The reply queues the IOC is told are the four laid out, not its 16.
  EXPECT_NE(m.find("ioc init count 1 reply_post 1056 reply_free 544 vectors 4 frame 128"), std::string::npos) << m;
  EXPECT_EQ(adapter()->reply_queues, 4u);

  // The host read the controller's address from SENSE_SUBSYS bytes 36-43.
  ASSERT_TRUE(boot_commands_done());
  EXPECT_EQ(sas_ctlr_ids[0], ioc().config().sas_address);
  EXPECT_FALSE(klog_has("controller did not provide legitimate SAS WWID"));
}

INSTANTIATE_TEST_SUITE_P(Sas, SasBoards, ::testing::Values("sas", "sas-blade"),
                         [](const auto& info) { return std::string(info.param) == "sas" ? "sas" : "sas_blade"; });

// Depths from the IOC's facts: the credit is capped at 512, and a post-queue
// limit below what the credit needs takes half the excess (in sixteens) off
// the credit; a credit of 7 or less, or a limit that leaves none, fails.
struct DepthCase {
  const char* name;
  uint16_t credit, max_depth;
  uint32_t post, free;  // 0: init fails with "IOCFacts failed"
};

class Depths : public SasTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(Depths, FollowTheFacts) {
  const DepthCase& c = GetParam();
  auto o = sas_machine();
  o.machine.sas.facts.request_credit = c.credit;
  o.machine.sas.facts.max_reply_post_depth = c.max_depth;
  ASSERT_EQ(boot(o), 0);
  auto s = ioc_status();
  if (c.post) {
    EXPECT_EQ(s.reply_post_depth, c.post);
    EXPECT_EQ(s.reply_free_depth, c.free);
    EXPECT_EQ(PALRoot[0].state, 0);
  } else {
    EXPECT_TRUE(klog_has("PAL Shim: IOCFacts failed"));
    EXPECT_EQ(s.ioc_inits, 0u);
    EXPECT_EQ(PALRoot[0].state, PAL_ADAPTER_FAILED);
    EXPECT_EQ(adapter()->last_error, LSI_ERR_IOC_FACTS);
  }
}

INSTANTIATE_TEST_SUITE_P(Sas, Depths,
                         ::testing::Values(DepthCase{"limit_1024", 519, 1024, 1024, 528},
                                           DepthCase{"limit_1056", 519, 1056, 1056, 544},
                                           DepthCase{"limit_65535", 519, 65535, 1056, 544},
                                           DepthCase{"credit_7", 7, 65535, 0, 0},
                                           DepthCase{"credit_8", 8, 65535, 48, 48},
                                           DepthCase{"limit_leaves_no_credit", 40, 16, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pages the bring-up reads and writes, as the IOC saw them.
class Pages : public SasTest {
 protected:
  size_t count(uint8_t type, uint8_t number, int action = -1) {
    size_t n = 0;
    for (const auto& a : ioc().config_log())
      if (a.type == type && a.number == number && (action < 0 || a.action == action)) ++n;
    return n;
  }
};

TEST_F(Pages, TaskSetFullHandlingIsEnabledOnlyWhenOffered) {
  ASSERT_EQ(boot(sas_machine()), 0);
  const zksim::SasIoc::ConfigAccess* write = nullptr;
  auto log = ioc().config_log();
  for (const auto& a : log)
    if (a.type == mpi::kPageIoUnit && a.number == 1 && a.action == mpi::kActionWriteCurrent) write = &a;
  ASSERT_NE(write, nullptr);
  ASSERT_GE(write->written.size(), 8u);
  EXPECT_EQ(write->written[4] & 0x20, 0);
  // Besides the GPIO writes of the backplane buses' resets (IO unit page 3).
  const size_t gpio = count(mpi::kPageIoUnit, 3, mpi::kActionWriteCurrent);
  EXPECT_EQ(ioc_status().pages_written - gpio, 1u);
  EXPECT_EQ(count(mpi::kPageManufacturing, 240), 0u);  // the host kind is never 1

  sim_.reset();
  auto o = sas_machine();
  o.machine.sas.facts.capabilities &= ~0x4u;
  ASSERT_EQ(boot(o), 0);
  EXPECT_EQ(count(mpi::kPageIoUnit, 1), 0u);
  EXPECT_EQ(ioc_status().pages_written - count(mpi::kPageIoUnit, 3, mpi::kActionWriteCurrent), 0u);
}

TEST_F(Pages, AreTakenFromTheIoc) {
  ASSERT_EQ(boot(sas_machine()), 0);
  LsiAdapterExtension* x = adapter();
  EXPECT_EQ(x->pci_device_id, 0x0701);
  EXPECT_EQ(x->subsystem_id, 0x3301);
  EXPECT_EQ(x->pci_slot, 3);
  EXPECT_EQ(std::memcmp(x->board_tracer, "ZKSIM0000000001A", 16), 0);
  // Entries whose first byte is 3: the entry number is the GPIO's index.
  EXPECT_EQ(x->i2c_reset_gpio[0], 1);
  EXPECT_EQ(x->i2c_reset_gpio[1], 2);
  EXPECT_EQ(x->i2c_reset_gpio_value[0], 5);
  EXPECT_EQ(x->i2c_reset_gpio_value[1], 6);
  EXPECT_EQ(x->ext_header[LSI_EXT_SAS_IO_UNIT_0].ExtPageLength, (16 + 12 * 8) / 4);
  EXPECT_NE(x->page_buffer[LSI_BUF_EXT_FIRST + static_cast<u32>(LSI_EXT_ENCLOSURE_0)], nullptr);
  EXPECT_LE(x->config_pool_used, LSI_CONFIG_POOL_BYTES);
}

// Manufacturing page 6 names more entries than it holds: only those inside
// the page count, not what an earlier page left in the pool behind it.
TEST_F(Pages, ManufacturingPage6IsReadNoFurtherThanItsLength) {
  sim_ = std::make_unique<zkhost::Simulator>(sas_machine());
  std::vector<uint8_t> mfg5(16 + 16 * 8, 0);
  mfg5[4] = 8;
  mfg5[24] = 3;  // bytes 24-31 look like a reset entry to a reader that overruns page 6
  mfg5[27] = 9;
  ioc().set_page(mpi::kPageManufacturing, 5, mfg5);
  std::vector<uint8_t> mfg6(24, 0);
  mfg6[4] = 8;   // eight entries claimed, one held
  mfg6[16] = 1;  // not a reset entry
  ioc().set_page(mpi::kPageManufacturing, 6, mfg6);
  ASSERT_EQ(sim().boot(), 0);
  EXPECT_EQ(adapter()->i2c_reset_gpio[0], 255);
  EXPECT_EQ(adapter()->i2c_reset_gpio[1], 255);
}

// Boots on an IOC that fails: the boot goes on without the adapter.
struct BootFault {
  const char* name;
  void (*set)(zksim::SasIocConfig&);
  std::vector<const char*> lines;
  uint32_t error;
};

class BootFaults : public SasTest, public ::testing::WithParamInterface<BootFault> {};

TEST_P(BootFaults, LeaveTheAdapterDisabled) {
  const BootFault& c = GetParam();
  auto o = sas_machine();
  c.set(o.machine.sas);
  ASSERT_EQ(boot(o), 0);
  // The waits outlast the host's start-up wait; firmware time moves on.
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has(c.lines.back()); }, 400000));
  size_t at = 0;
  auto lines = kernel().klog().tail(100000);
  for (const char* want : c.lines) {
    while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << want;
  }
  EXPECT_EQ(adapter()->last_error, c.error);
  EXPECT_EQ(PALRoot[0].state, PAL_ADAPTER_FAILED);
  EXPECT_TRUE(adapter()->disabled);
  EXPECT_EQ(adapter()->dma_alloc, nullptr);
  EXPECT_FALSE(klog_has("PAL Shim Init: completed"));
  // An IOC that was told the queues is reset before their memory goes.
  auto s = ioc_status();
  EXPECT_NE(s.state, State::Operational);
  if (s.ioc_inits) {
    EXPECT_EQ(s.message_unit_resets, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sas, BootFaults,
    ::testing::Values(
        BootFault{"no_event_change", [](zksim::SasIocConfig& c) { c.faults.no_event_change = true; },
                  {"wait_for_cv_start took more than 60 sec.", "PAL Shim: EnableEvents failed",
                   "PAL Shim: Port Enable failure"},
                  LSI_ERR_EVENT_ENABLE},
        BootFault{"ioc_init_refused", [](zksim::SasIocConfig& c) { c.faults.refuse_ioc_init = true; },
                  {"PAL Shim: IOCInit failed", "PAL Shim: Port Enable failure"},
                  LSI_ERR_IOC_INIT},
        BootFault{"port_enable_refused", [](zksim::SasIocConfig& c) { c.faults.refuse_port_enable = true; },
                  {"PAL Shim: Port Enable failure"},
                  LSI_ERR_PORT_ENABLE},
        BootFault{"no_initiator", [](zksim::SasIocConfig& c) { c.facts.protocol_flags = 0x0001; },
                  {"PAL Shim: IOCFacts failed"},
                  LSI_ERR_IOC_FACTS},
        BootFault{"never_ready", [](zksim::SasIocConfig& c) { c.faults.hold_reset = true; },
                  {"wait_for_cv_start took more than 60 sec.", "PAL Shim: F/W Ready timeout"},
                  LSI_ERR_READY_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// An IOC left operational, or with its doorbell in use, by an earlier
// driver is hard-reset once before its facts (whose event-replay
// capability is not known yet), then boots as usual.
class LeftBehind : public SasTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LeftBehind, IsHardResetOnceBeforeItsFacts) {
  auto o = sas_machine();
  (GetParam() ? o.machine.sas.faults.operational_at_load : o.machine.sas.faults.doorbell_used_at_load) = true;
  ASSERT_EQ(boot(o), 0);
  EXPECT_TRUE(klog_has("PAL Shim Init: completed"));
  auto s = ioc_status();
  EXPECT_EQ(s.hard_resets, 1u);
  EXPECT_EQ(s.message_unit_resets, 0u);
  EXPECT_EQ(s.state, State::Operational);
}

INSTANTIATE_TEST_SUITE_P(Sas, LeftBehind, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "operational" : "doorbell_used"; });

// Frames too small for the request header, or an IOC without a port, cannot
// be laid out: the facts are refused rather than wrapping the capacities.
TEST_F(SasTest, FactsThatCannotBeLaidOutAreRefused) {
  for (int c = 0; c < 2; ++c) {
    auto o = sas_machine();
    if (c == 0)
      o.machine.sas.facts.request_frame_dwords = 16;  // 64-byte frames
    else
      o.machine.sas.facts.number_of_ports = 0;
    ASSERT_EQ(boot(o), 0);
    EXPECT_TRUE(klog_has("PAL Shim: IOCFacts failed")) << c;
    EXPECT_EQ(PALRoot[0].state, PAL_ADAPTER_FAILED) << c;
    EXPECT_EQ(ioc_status().ioc_inits, 0u) << c;
    sim_.reset();
  }
}

// The host's vectors give the reply queues, but never more than the IOC
// takes: it would refuse an init that names more.
TEST_F(SasTest, ReplyQueuesAreBoundedByTheIocsVectors) {
  auto o = sas_machine();
  o.machine.sas.facts.max_msix_vectors = 2;
  ASSERT_EQ(boot(o), 0);
  EXPECT_EQ(PALRoot[0].state, 0);
  EXPECT_EQ(adapter()->reply_queues, 2u);
  EXPECT_EQ(ioc_status().host_msix_vectors, 2u);
}

}  // namespace

namespace {

TEST(VersionText, FourBytesMostSignificantFirstEachAtLeastTwoDigits) {
  struct {
    u32 version;
    const char* text;
  } cases[] = {{0x0B2E0164, "11.46.01.100"}, {0x02000300, "02.00.03.00"}, {0xFFFFFFFF, "255.255.255.255"}};
  for (const auto& c : cases) {
    char text[32];
    VersionToStr(c.version, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

}  // namespace

namespace {

// A request's vector picks its reply queue only when that queue is laid
// out: the IOC has no memory behind any other.
TEST(ScsiIoDescriptor, TheVectorIsCheckedAgainstTheQueuesLaidOut) {
  LsiAdapterExtension x{};
  x.multi_queue = 1;
  x.reply_queues = 4;
  x.max_msix = 16;
  struct {
    u32 vector;
    u32 index;
  } cases[] = {{0, 0}, {3, 3}, {4, 0}, {15, 0}, {255, 0}};
  for (const auto& c : cases) EXPECT_EQ(ScsiIoDescriptorLow(&x, 7, c.vector), 7u << 16 | c.index << 8) << c.vector;
  x.multi_queue = 0;
  x.reply_queues = 1;
  EXPECT_EQ(ScsiIoDescriptorLow(&x, 7, 0), 7u << 16);
}

}  // namespace
