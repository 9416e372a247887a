// Commands from the management processor through the polled mailbox, with
// the model of the management processor on a small machine: the interval,
// the round trip, and a mailbox held, answered without room or named for
// another slot.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/uart.h"
#include "halapi/ciss.h"
#include "machine/machine.h"
#include "monitor/sampling.h"
#include "os/os.h"
#include "resource/logical_request.h"
#include "support/sim_fixture.h"

namespace {

class Mailbox : public zktest::SimTest {
 protected:
  void boot_with_interval(uint16_t interval) {
    zkhost::SimOptions o = zktest::memory_machine("ahci");
    o.machine.drives = 2;
    o.machine.management = true;
    o.machine.mgmt_interval = interval;
    raidstack_sob_logging = 1;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_count("Configuring Orlin periodic sampling:") == 1; }));
  }
  zksim::ManagementProcessor& mp() { return *sim().machine().management(); }
  size_t klog_count(const std::string& text) { return kernel().klog().count(text); }
  u32 word28() { return HAL_cfg_table->PeriodicSamplingCaps; }
  u32 word29() { return HAL_cfg_table->PeriodicSamplingHost; }
};

TEST(SamplingInterval, WordToTicks) {
  EXPECT_EQ(periodic_sampling_ticks(0), 0u);
  EXPECT_EQ(periodic_sampling_ticks(1), 1u);
  EXPECT_EQ(periodic_sampling_ticks(2), 1u);  // not 0: polling goes on
  EXPECT_EQ(periodic_sampling_ticks(256), 100u);
  EXPECT_EQ(periodic_sampling_ticks(640), 250u);
  EXPECT_EQ(periodic_sampling_ticks(0x400280), 250u);  // the section bits are not the interval
}

// The configuration table says whether the controller polls, and at what
// interval, whatever the interval word was before.
TEST_F(Mailbox, IntervalsAndTheConfigurationTable) {
  boot_with_interval(0);
  EXPECT_EQ(word28(), PS_CFG_OFF);
  EXPECT_EQ(ps.orlin_command_fetch_interval, 0u);
  struct Case {
    u32 word, ticks, table28;
  };
  for (const Case& c : {Case{1, 1, PS_CFG_FETCHING}, Case{2, 1, PS_CFG_FETCHING}, Case{256, 100, PS_CFG_FETCHING},
                        Case{640, 250, PS_CFG_FETCHING}, Case{0, 0, PS_CFG_OFF}}) {
    SCOPED_TRACE(c.word);
    periodic_sampling_configure(c.word | 0x400000, nullptr);
    EXPECT_EQ(ps.orlin_command_fetch_interval, c.ticks);
    EXPECT_EQ(word28(), c.table28);
    EXPECT_EQ(word29(), c.word);
  }
  EXPECT_EQ(klog_count("Orlin command polling interval=2.500 seconds, hostaddr=0x"), 1u);
  EXPECT_EQ(klog_count("Orlin command polling interval=0.000 seconds"), 1u);
  EXPECT_EQ(ps.bkgnd_sampling_control & 0x400000, 0x400000u);
}

// The option ROM's word starts polling; a command sent is fetched, run and
// answered, and the mailbox comes back to the management processor.
TEST_F(Mailbox, CommandIsFetchedRunAndAnswered) {
  boot_with_interval(640);
  // Holding the machine: firmware time moves only in the test's own waits,
  // never between two of its steps.
  zkplat::KernelEntry in;
  EXPECT_TRUE(zktest::eventually(kernel(), [&] {
    return klog_count("Orlin command polling interval=2.500 seconds, hostaddr=0x") == 1;
  }));
  EXPECT_EQ(word28(), PS_CFG_FETCHING);
  EXPECT_EQ(word29(), 640u);
  ASSERT_EQ(run("mgmt send"), "sent\n");
  kernel().skip(5000);
  auto s = mp().status();
  EXPECT_EQ(s.owner, zksim::ManagementProcessor::kId);
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.answered, 1u);
  EXPECT_EQ(s.last_status, 0u);
  EXPECT_EQ(s.black_box, 4036u) << "the first part of the item dictionary";
  EXPECT_EQ(s.last_reply, 8u + 4 * 4 + 4036);
  // The command's own interval left polling as it was.
  EXPECT_EQ(ps.orlin_command_fetch_interval, 250u);
  EXPECT_EQ(klog_count("Orlin command polling interval="), 1u);
  EXPECT_EQ(ps.orlin_command_outstanding, 0u);
  EXPECT_EQ(ps.is_owner, 0u);
  // A command from the host leaves the set-up as it is.
  run("sampling 0x10000");
  EXPECT_EQ(ps.orlin_command_fetch_interval, 250u);
  EXPECT_EQ(word28(), PS_CFG_FETCHING);
  // One command every 5 seconds, each answered: the dictionaries go on.
  ASSERT_EQ(run("mgmt every 5"), "ok\n");
  kernel().skip(19000);  // commands at 5, 10 and 15 s, each answered within an interval
  ASSERT_EQ(run("mgmt every 0"), "ok\n");
  s = mp().status();
  EXPECT_EQ(s.sent, 4u);
  EXPECT_EQ(s.answered, 4u);
  EXPECT_EQ(s.black_box, 2692u) << "the group dictionary";
}

// An ownership word naming another slot is never taken for this one.
TEST_F(Mailbox, AnotherSlotIsNeverFetched) {
  boot_with_interval(256);
  run("mgmt slot 3");
  ASSERT_EQ(run("mgmt send"), "sent\n");
  kernel().skip(5000);
  auto s = mp().status();
  EXPECT_EQ(s.owner, 3u);
  EXPECT_EQ(s.answered, 0u);
  EXPECT_EQ(ps.is_owner, 0u);
  EXPECT_EQ(ps.orlin_command_outstanding, 0u);
  EXPECT_EQ(ps.ownership & 0xFFFF, 3u) << "the word was read";
}

// No room for the answer: one alert however often the command runs, the
// mailbox stays with the controller; with room again the answer goes back
// and the attempts are reported.
TEST_F(Mailbox, AnswerWithoutRoomAlertsOnceThenReturns) {
  boot_with_interval(256);
  // Holding the machine: firmware time moves only in the test's own waits,
  // never between two of its steps.
  zkplat::KernelEntry in;
  run("mgmt errlen 0");
  ASSERT_EQ(run("mgmt send"), "sent\n");
  kernel().skip(10000);
  EXPECT_EQ(klog_count("Problem returning shared memory ownership to Orlin, host address=0x"), 1u);
  EXPECT_EQ(klog_count("XferLen=0, cmd=0x1A"), 1u);
  EXPECT_EQ(mp().status().answered, 0u);
  EXPECT_EQ(mp().status().owner, 0u) << "still the controller's";
  run("mgmt errlen 16");
  kernel().skip(5000);
  EXPECT_EQ(klog_count("Returning ownership of shared memory to Orlin after "), 1u);
  auto s = mp().status();
  EXPECT_EQ(s.answered, 1u);
  EXPECT_EQ(s.owner, zksim::ManagementProcessor::kId);
  // The command ran again once an interval, not at every pass.
  std::string line;
  for (const std::string& l : kernel().klog().tail(20000))
    if (l.find("Returning ownership of shared memory to Orlin after ") != std::string::npos) line = l;
  size_t at = line.find(" after ");
  ASSERT_NE(at, std::string::npos);
  unsigned attempts = std::stoul(line.substr(at + 7));
  EXPECT_GE(attempts, 5u);
  EXPECT_LE(attempts, 16u);
}

// What a command whose answer could not go back took out of the black box
// is not lost: the first answer that goes back carries it, and the next
// command goes on from there.
TEST_F(Mailbox, UnansweredCommandKeepsItsBlackBox) {
  boot_with_interval(256);
  zkplat::KernelEntry in;
  // The first descriptor of a reply's black box (its item code).
  auto first_item = [&] {
    std::vector<uint8_t> r = mp().last_reply();
    const size_t box = 8 + 4 * 4;  // after the four empty sections
    return r.size() > box + 6 ? int(r[box + 4 + 2]) : -1;
  };
  run("mgmt errlen 0");
  ASSERT_EQ(run("mgmt send"), "sent\n");
  kernel().skip(10000);
  ASSERT_EQ(mp().status().answered, 0u);
  EXPECT_GE(ps_return_failures, 5u) << "the command ran again and again";
  run("mgmt errlen 16");
  kernel().skip(5000);
  auto s = mp().status();
  ASSERT_EQ(s.answered, 1u);
  EXPECT_EQ(s.black_box, 4036u);
  EXPECT_EQ(first_item(), 0x01) << "the item dictionary from its start";
  ASSERT_EQ(run("mgmt send"), "sent\n");
  kernel().skip(5000);
  s = mp().status();
  ASSERT_EQ(s.answered, 2u);
  EXPECT_EQ(s.black_box, 4036u);
  EXPECT_EQ(first_item(), 0x2D) << "the dictionary's second part";
}

// Another owner holding the mailbox past two minutes gets one alert, and
// its release is reported.
TEST_F(Mailbox, LongHoldByAnotherOwner) {
  boot_with_interval(256);
  run("mgmt hold 130");
  kernel().skip(130000);
  kernel().skip(2000);
  EXPECT_EQ(klog_count("Ownership of shared memory with Orlin has been held for "), 1u);
  EXPECT_EQ(klog_count("Ownership of shared memory with Orlin has finally been released after "), 1u);
  EXPECT_EQ(klog_count("new owner = 0xFF"), 1u);
}

// A sampling command whose record carries no mailbox address switches
// fetching off.
TEST_F(Mailbox, InvalidMailboxAddressStopsFetching) {
  boot_with_interval(256);
  ASSERT_NE(ps.orlin_cmd_parent, nullptr);
  auto request = std::make_unique<logical_request>();
  request->parent = ps.orlin_cmd_parent;
  {
    OS_global_lock_guard g;
    ps.orlin_command_outstanding = 1;  // as while its command runs
    ps.orlin_cmd_parent->cl_addr_low = 3;
    ps.orlin_cmd_parent->cl_addr_high = 0;
  }
  periodic_sampling_configure(0x400100, request.get());
  EXPECT_EQ(klog_count("PSC: Invalid host address (0x000000000), disabling Orlin cmd fetching..."), 1u);
  EXPECT_EQ(word28(), PS_CFG_OFF);
  EXPECT_EQ(word29(), 0u);
  EXPECT_EQ(ps.orlin_command_fetch_interval, 0u);
  EXPECT_EQ(ps.periodic_sampling_control, 0u);
  EXPECT_EQ(klog_count("Orlin command polling interval=0.000 seconds"), 1u);
  OS_global_lock_guard g;
  ps.orlin_command_outstanding = 0;
}

}  // namespace
