// The SAS adapter's mends, each shown through a fault of the models: a
// media error in descriptor sense (a drive over 2^32 blocks), a target
// reset that keeps failing, more devices at boot than the device map
// holds, a SATA drive that will not identify, a flood of events that want
// an acknowledgement, and reply descriptors that are bad or for a SMID
// that is not out.
#include <algorithm>
#include <set>

#include "sas_drives_fixture.h"
#include "support/volume_system.h"

namespace sasdrives {
namespace {

class AdapterFaults : public SasDrivesTest {
 protected:
  // Boots the machine and makes a RAID 5 volume over bays 0-3 (drives 8-11).
  void start_with_volume(const zkhost::SimOptions& o, const std::string& before = "") {
    ASSERT_NO_FATAL_FAILURE(start(o));
    if (!before.empty()) {
      ASSERT_NO_FATAL_FAILURE(first_.make(sim(), "0", "8,9,10,11", 64, before));
    }
    ASSERT_NO_FATAL_FAILURE(volume_.make(sim(), "5", "8,9,10,11", 128, "8M"));
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    at_ = volume_.address();
  }
  size_t tm_count(const std::string& prefix) {
    auto log = ioc().tm_log();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  zktest::HostVolume first_, volume_;
  std::string at_;
};

// An unreadable block is regenerated and rewritten where the drive said it
// was: in fixed sense, and in descriptor sense (a drive over 2^32 blocks,
// the block's address past the first 18 sense bytes).
class MediaErrorSense : public AdapterFaults, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(MediaErrorSense, TheRewriteLandsOnTheFailingBlock) {
  const uint64_t size = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_with_volume(machine({}, 4, size)));
  auto* disk = dynamic_cast<zksim::SasDisk*>(ioc().target(1).get());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->descriptor_sense(), size / 512 > (1ull << 32));
  EXPECT_EQ(run("write " + at_ + " 0 1024 9"), "wrote 1024 blocks\n");
  const logical_data* u = volume_.ld();
  // Low bits in every byte of the address.
  uint64_t lba = u->drive_offset + 0x4D;
  ASSERT_EQ(run("inject 9 " + std::to_string(lba) + " 1 read"), "ok\n");
  EXPECT_EQ(run("check " + at_ + " 128 128 9"), "check ok 128 blocks\n");
  EXPECT_TRUE(klog_has("KCQ=3:11:00"));
  auto rewrites = disk->rewrites();
  EXPECT_NE(std::find(rewrites.begin(), rewrites.end(), lba), rewrites.end());
}

INSTANTIATE_TEST_SUITE_P(Sense, MediaErrorSense, ::testing::Values(48ull << 20, 3ull << 40));

TEST_F(AdapterFaults, AFailingTargetResetIsRetriedTwiceThenTheDriveFails) {
  ASSERT_NO_FATAL_FAILURE(start_with_volume(machine()));
  EXPECT_EQ(run("write " + at_ + " 0 1024 5"), "wrote 1024 blocks\n");
  uint16_t h = ioc().bay_status(1).handle;
  ASSERT_EQ(run("hang 9"), "ok\n");
  ASSERT_EQ(run("tm 9 fail"), "ok\n");
  EXPECT_EQ(run("check " + at_ + " 128 64 5"), "check ok 64 blocks\n");
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return tm_count("tm 3 " + hex(h)) >= 3; }));
  run("skip 10");
  EXPECT_EQ(tm_count("tm 3 " + hex(h)), 3u);
  // The reset-failed event fails the drive (reason 0x38).
  EXPECT_NE(run("drives").find("D009 absent member"), std::string::npos) << run("drives");
  EXPECT_TRUE(klog_has("Fail device: D009 PR=0x00000000 - reason code 0x38"));
  EXPECT_EQ(run("check " + at_ + " 0 1024 5"), "check ok 1024 blocks\n");
}

TEST_F(AdapterFaults, MoreDevicesAtBootThanTheMapHoldsResetTheIocOnce) {
  zkhost::SimOptions o = machine();
  // Eight bays and the expander: the map holds the expander and four drives.
  o.machine.sas.facts.max_targets = 12;
  ASSERT_NO_FATAL_FAILURE(start(o));
  // One more start (a message-unit reset: the IOC replays its events),
  // then the four that do not fit are named.
  zksim::SasIoc::Status st = ioc().status();
  EXPECT_EQ(st.message_unit_resets + st.hard_resets, 1u);
  EXPECT_EQ(klog_count("PAL Shim: Add Device Map Table full"), 4u);
  EXPECT_EQ(adapter()->map_size, 12u);
  for (int b = 0; b < 8; ++b) EXPECT_EQ(map_index(b) >= 0, b < 4) << b;
}

// A SATA drive's identify data give its address; after five failed tries
// the address of its page is kept.
struct IdentifyCase {
  int failures;
  bool hashed;
};
class FailingIdentify : public AdapterFaults, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(FailingIdentify, TheDriveKeepsAnAddress) {
  ASSERT_NO_FATAL_FAILURE(start(machine({6}, 8)));
  ASSERT_EQ(run("link 14 down"), "ok\n");
  run("skip 12");
  ASSERT_TRUE(ioc().fail_with(6, 0x0004 /* internal error */, 0, GetParam().failures));
  ASSERT_EQ(run("link 14 up"), "ok\n");
  run("skip 12");
  zksim::SasIoc::BayStatus s = ioc().bay_status(6);
  int index = map_index(6);
  ASSERT_GE(index, 0);
  EXPECT_EQ(klog_has("PAL Shim: ATA Identify failed 5 retries (DevHandle " + hex(s.handle).substr(2) + ")"),
            !GetParam().hashed);
  if (GetParam().hashed)
    EXPECT_NE(adapter()->map[index].sas_address, s.address);
  else
    EXPECT_EQ(adapter()->map[index].sas_address, s.address);
}

INSTANTIATE_TEST_SUITE_P(Tries, FailingIdentify,
                         ::testing::Values(IdentifyCase{4, true}, IdentifyCase{5, false}, IdentifyCase{9, false}));

TEST_F(AdapterFaults, AFloodOfEventsWantingAcksEndsInARecoveryAndIoGoesOn) {
  zkhost::SimOptions o = machine();
  o.machine.sas.facts.request_credit = 40;
  ASSERT_NO_FATAL_FAILURE(start_with_volume(o));
  EXPECT_EQ(run("write " + at_ + " 0 1024 3"), "wrote 1024 blocks\n");
  uint64_t resets = ioc().status().hard_resets;
  ioc().withhold_event_acks(true);
  for (int i = 0; i < 45; ++i) ioc().send_event(0x0F /* SAS discovery */, true);
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("PAL Shim: EventAck no credits"); }));
  ioc().withhold_event_acks(false);
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return ioc().status().hard_resets > resets && adapter()->recovery_state == 0; }));
  EXPECT_EQ(run("check " + at_ + " 0 1024 3"), "check ok 1024 blocks\n");
}

// Reply descriptors the adapter must not follow: each is printed and
// consumed, and I/O goes on.
TEST_F(AdapterFaults, BadReplyDescriptorsArePrintedAndConsumed) {
  ASSERT_NO_FATAL_FAILURE(start_with_volume(machine()));
  EXPECT_EQ(run("write " + at_ + " 0 512 4"), "wrote 512 blocks\n");
  const u32 credit = adapter()->credit;
  const uint64_t frame = adapter()->reply_free_queue[0];
  struct Bad {
    const char* what;
    uint64_t descriptor;
  } bad[] = {
      {"success for SMID 0", 0x0000ull},
      {"success beyond the reserved SMIDs", static_cast<uint64_t>(credit + 7) << 16},
      {"address reply to no reply frame", 0x1ull | 1ull << 16 | static_cast<uint64_t>(frame + 3) << 32},
  };
  for (const Bad& b : bad) {
    size_t before = klog_count("PAL Shim DPC: bad reply descriptor");
    ASSERT_TRUE(ioc().post_descriptor(0, b.descriptor)) << b.what;
    EXPECT_TRUE(zktest::eventually(kernel(), [&] { return klog_count("PAL Shim DPC: bad reply descriptor") > before; }))
        << b.what;
    EXPECT_EQ(run("check " + at_ + " 0 512 4"), "check ok 512 blocks\n") << b.what;
  }
}

// A success for a SMID that is not out completes nothing and leaves the
// free ring as it was: no SMID stands in it twice, to be handed to two
// requests.
TEST_F(AdapterFaults, ASuccessForASmidNotOutLeavesTheRingWhole) {
  ASSERT_NO_FATAL_FAILURE(start_with_volume(machine()));
  LsiAdapterExtension* x = adapter();
  auto ring_distinct = [&] {
    std::set<LsiRequestTracker*> seen(x->ring, x->ring + x->credit);
    return seen.size() == x->credit;
  };
  ASSERT_TRUE(ring_distinct());
  for (u32 smid : {1u, x->credit / 2, x->credit}) {
    ASSERT_TRUE(ioc().post_descriptor(0, static_cast<uint64_t>(smid) << 16));
    run("skip 1");
    EXPECT_TRUE(ring_distinct()) << smid;
  }
  EXPECT_EQ(run("write " + at_ + " 0 2048 6"), "wrote 2048 blocks\n");
  EXPECT_EQ(run("check " + at_ + " 0 2048 6"), "check ok 2048 blocks\n");
  EXPECT_TRUE(ring_distinct());
}

}  // namespace
}  // namespace sasdrives
