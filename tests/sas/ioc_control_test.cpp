// Keeping the IOC healthy: the watchdog finds a fault, a restart or an IOC
// held in reset and recovers; events that need an acknowledgement; the
// adapter's stop at unload.
#include <atomic>
#include <thread>

#include "sas_fixture.h"

namespace {

using sastest::SasTest;
using State = zksim::SasIoc::State;

class IocControl : public SasTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(sas_machine()), 0);
    ASSERT_TRUE(boot_commands_done());
  }
};

TEST_F(IocControl, AFaultIsHardResetAndRecovered) {
  uint32_t pool = adapter()->config_pool_used;
  u8* tracer_buffer = adapter()->page_buffer[LSI_BUF_MFG_0];
  EXPECT_EQ(run("ioc fault 0x2622"), "ok\n");
  skip_seconds(2);
  EXPECT_TRUE(klog_has("PAL Shim: F/W Fault - Code 2622"));
  skip_seconds(5);
  ASSERT_TRUE(operational());
  auto s = ioc_status();
  EXPECT_EQ(s.hard_resets, 1u);
  EXPECT_EQ(s.ioc_inits, 2u);
  EXPECT_EQ(s.reply_post_depth, 1056u);
  // The page pass of the recovery carved nothing new.
  EXPECT_EQ(adapter()->config_pool_used, pool);
  EXPECT_EQ(adapter()->page_buffer[LSI_BUF_MFG_0], tracer_buffer);
  // Interrupts are on again: the mask's reply bit is clear.
  EXPECT_EQ(s.host_interrupt_mask & 0x8u, 0u);
  EXPECT_NE(run("machine").find("ioc resets hard 1"), std::string::npos);
}

TEST_F(IocControl, ARestartRecoversWithoutAHardReset) {
  EXPECT_EQ(run("ioc restart"), "ok\n");
  skip_seconds(5);
  ASSERT_TRUE(operational());
  auto s = ioc_status();
  EXPECT_EQ(s.hard_resets, 0u);
  EXPECT_EQ(s.restarts, 1u);
  EXPECT_EQ(s.ioc_inits, 2u);
  EXPECT_FALSE(klog_has("PAL Shim: F/W Fault"));
}

// Held in reset, the IOC never gets READY: every 30 s (300 passes of
// 100 ms) the recovery says so and resets it again, at once, until the
// IOC is let go.
TEST_F(IocControl, AnIocHeldInResetIsRetriedEveryThirtySeconds) {
  // Idle time stands still: only the skips move firmware time, so the
  // retries counted are those of the seconds skipped, however long this
  // thread is kept from running between them.
  kernel().clock().set_scale(zkplat::Clock::kMinScale);
  EXPECT_EQ(run("ioc hold-reset on"), "ok\n");
  EXPECT_EQ(run("ioc fault 0x1234"), "ok\n");
  skip_seconds(2);
  EXPECT_TRUE(klog_has("PAL Shim: F/W Fault - Code 1234"));
  EXPECT_EQ(klog_count("PAL Shim: Recovery - F/W Ready timeout"), 0u);
  skip_seconds(31);
  EXPECT_EQ(klog_count("PAL Shim: Recovery - F/W Ready timeout"), 1u);
  skip_seconds(30);
  EXPECT_EQ(klog_count("PAL Shim: Recovery - F/W Ready timeout"), 2u);
  EXPECT_EQ(ioc_status().state, State::Reset);
  EXPECT_EQ(ioc_status().hard_resets, 3u);
  EXPECT_EQ(run("ioc hold-reset off"), "ok\n");
  skip_seconds(5);
  ASSERT_TRUE(operational());
  EXPECT_EQ(ioc_status().hard_resets, 3u);
  kernel().clock().set_scale(zkplat::Clock::kJump);
}

TEST_F(IocControl, CommandsAreChecked) {
  for (const char* bad : {"ioc", "ioc fault", "ioc fault 0x10000", "ioc fault x", "ioc hold-reset", "ioc hold-reset 1",
                          "ioc restart now"})
    EXPECT_EQ(run(bad).rfind("error: ", 0), 0u) << bad;
  EXPECT_EQ(ioc_status().state, State::Operational);
}

// An acknowledgement borrows a regular SMID with no request behind it: a
// recovery while it is out gives the SMID back and completes nothing.
TEST_F(IocControl, AnUnansweredEventAckIsReturnedByARecovery) {
  ioc().withhold_event_acks(true);
  ASSERT_TRUE(ioc().send_event(0x01, true));
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return ioc_status().event_acks == 1; }));
  LsiAdapterExtension* x = adapter();
  u32 borrowed = 0;
  for (u32 s = 1; s <= x->credit; ++s) borrowed += (x->trackers[s].flags & LSI_TRACKER_EVENT_ACK) ? 1 : 0;
  EXPECT_EQ(borrowed, 1u);
  run("ioc fault 0x0001");
  skip_seconds(5);
  ASSERT_TRUE(operational());
  for (u32 s = 1; s <= x->credit; ++s) {
    EXPECT_EQ(x->trackers[s].owner, nullptr) << s;
    EXPECT_EQ(x->trackers[s].flags, 0) << s;
  }
  // Every regular SMID can be had again.
  for (u32 i = 0; i < x->credit; ++i) ASSERT_NE(TakeFreeSmid(x), nullptr) << i;
}

// At unload the adapter stops before the firmware's memory goes: its
// interrupts masked and its message unit reset; nothing of it runs after.
TEST_F(IocControl, TheUnloadStopsTheAdapterFirst) {
  std::ostringstream out;
  ASSERT_EQ(sim().shutdown(out), 0) << out.str();
  auto s = ioc_status();
  EXPECT_EQ(s.message_unit_resets, 1u);
  EXPECT_EQ(s.mask_at_message_unit_reset & 0x40000009u, 0x40000009u);
  EXPECT_EQ(s.state, State::Ready);
  kernel().skip(5000);
  auto later = ioc_status();
  EXPECT_EQ(later.register_reads, s.register_reads);  // no watchdog pass
  EXPECT_EQ(later.dma, s.dma);
  EXPECT_EQ(later.requests, s.requests);
}

}  // namespace

namespace {

using sastest::SasTest;
using State = zksim::SasIoc::State;

class DisableEnable : public SasTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(sas_machine()), 0);
    ASSERT_TRUE(boot_commands_done());
  }
};

TEST_F(DisableEnable, AnEnableBringsTheIocBackThroughAFullBringUp) {
  uint32_t pool = adapter()->config_pool_used;
  {
    zkplat::KernelEntry in_kernel;
    EXPECT_EQ(PAL_API_DisableAdapter(0, 0), 0u);
  }
  EXPECT_TRUE(adapter()->disabled);
  EXPECT_EQ(ioc_status().message_unit_resets, 1u);
  EXPECT_EQ(ioc_status().state, State::Ready);
  {
    zkplat::KernelEntry in_kernel;
    EXPECT_EQ(PAL_API_EnableAdapter(0, 0), 0u);
  }
  EXPECT_FALSE(adapter()->disabled);
  auto s = ioc_status();
  EXPECT_EQ(s.state, State::Operational);
  EXPECT_EQ(s.ioc_inits, 2u);
  EXPECT_EQ(s.host_interrupt_mask & 0x8u, 0u);
  EXPECT_EQ(adapter()->config_pool_used, pool);
  // The watchdog runs again: a fault is found and recovered.
  run("ioc fault 0x0042");
  skip_seconds(5);
  EXPECT_TRUE(klog_has("PAL Shim: F/W Fault - Code 0042"));
  EXPECT_TRUE(operational());
}

// An IOC that never gets READY does not hold an enable for ever: it gives
// up after the bring-up's 202 passes.
TEST_F(DisableEnable, AnEnableGivesUpOnAnIocThatNeverGetsReady) {
  {
    zkplat::KernelEntry in_kernel;
    EXPECT_EQ(PAL_API_DisableAdapter(0, 0), 0u);
  }
  run("ioc hold-reset on");
  run("ioc restart");
  {
    zkplat::KernelEntry in_kernel;
    EXPECT_EQ(PAL_API_EnableAdapter(0, 0), 1u);
  }
  EXPECT_EQ(ioc_status().ioc_inits, 1u);
  run("ioc hold-reset off");
  skip_seconds(5);
  EXPECT_TRUE(operational());
}

}  // namespace

namespace {

using sastest::SasTest;

class RequestPath : public SasTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(sas_machine()), 0);
    ASSERT_TRUE(boot_commands_done());
  }
};

// A frame comes with its SMID in its first 16 bits; none while a recovery
// runs.
TEST_F(RequestPath, FramesAreHandedOutOutsideARecovery) {
  LsiAdapterExtension* x = adapter();
  {
    zkplat::KernelEntry in_kernel;
    PAL_API_GetGlobalLock();
    auto* frame = static_cast<u8*>(LSI_shim_AllocRequest(&PALRoot[0], nullptr));
    PAL_API_ReleaseGlobalLock();
    ASSERT_NE(frame, nullptr);
    u16 smid = static_cast<u16>(frame[0] | frame[1] << 8);
    EXPECT_EQ(frame, SmidFrame(x, smid));
    EXPECT_GE(smid, 1);
    EXPECT_LE(smid, x->credit);
  }
  run("ioc hold-reset on");
  run("ioc restart");
  skip_seconds(2);
  ASSERT_NE(x->recovery_state, 0);
  {
    zkplat::KernelEntry in_kernel;
    EXPECT_EQ(LSI_shim_AllocRequest(&PALRoot[0], nullptr), nullptr);
  }
  EXPECT_TRUE(klog_has("PAL Shim AllocRequest returning NULL"));
  run("ioc hold-reset off");
  skip_seconds(2);
  EXPECT_TRUE(operational());
}

// Replies drained from the interrupt path and from polling waits at once:
// each is handled exactly once, and none is left behind.
TEST_F(RequestPath, ConcurrentPassesHandleEveryReplyOnce) {
  LsiAdapterExtension* x = adapter();
  constexpr int kEvents = 200;
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) {
      {
        zkplat::KernelEntry in_kernel;
        PollLSIshimDPC(x, 0);
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(ioc().send_event(0x01, true));
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return ioc_status().event_acks == kEvents; }));
  stop = true;
  poller.join();
  skip_seconds(1);
  EXPECT_EQ(ioc_status().event_acks, static_cast<uint64_t>(kEvents));
  EXPECT_EQ(ioc_status().replies, ioc_status().requests + kEvents);
  for (u32 s = 1; s <= x->credit; ++s) EXPECT_EQ(x->trackers[s].flags, 0) << s;
  EXPECT_FALSE(klog_has("PAL Shim DPC: Unknown reply type"));
}

}  // namespace

namespace {

using sastest::SasTest;

// A recovery step that fails resets the IOC again and starts over, until
// the IOC comes back.
struct RecoveryFault {
  const char* name;
  void (*set)(zksim::SasIocFaults&);
  const char* line;
  uint32_t error;
};

class RecoveryFaults : public SasTest, public ::testing::WithParamInterface<RecoveryFault> {};

TEST_P(RecoveryFaults, FallBackToAHardResetUntilTheIocComesBack) {
  ASSERT_EQ(boot(sas_machine()), 0);
  ASSERT_TRUE(boot_commands_done());
  zksim::SasIocFaults f = ioc().faults();
  GetParam().set(f);
  ioc().set_faults(f);
  run("ioc fault 0x0100");
  skip_seconds(3);
  EXPECT_TRUE(klog_has(GetParam().line));
  EXPECT_EQ(adapter()->last_error, GetParam().error);
  EXPECT_NE(adapter()->recovery_state, 0);
  uint64_t resets = ioc_status().hard_resets;
  EXPECT_GE(resets, 2u);
  ioc().set_faults(zksim::SasIocFaults{});
  skip_seconds(3);
  EXPECT_TRUE(operational());
}

INSTANTIATE_TEST_SUITE_P(
    Sas, RecoveryFaults,
    ::testing::Values(RecoveryFault{"init_refused", [](zksim::SasIocFaults& f) { f.refuse_ioc_init = true; },
                                    "PAL Shim: Recovery - Send IOCInit failed", LSI_ERR_RECOVERY_IOC_INIT},
                      RecoveryFault{"port_enable_refused", [](zksim::SasIocFaults& f) { f.refuse_port_enable = true; },
                                    "PAL Shim: Recovery - PortEnable Reply failed",
                                    LSI_ERR_RECOVERY_PORT_ENABLE_REPLY}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
