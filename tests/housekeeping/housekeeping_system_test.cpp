// Drive housekeeping as the host and the drives see it: the blink commands'
// buffers (short, legacy and extended forms) and the end of a blink; the
// drive test's write-back, and the drive it fails when a write fails; the
// self-test poll of a drive whose results cannot be read; a drive's
// temperature above its limit reported once; a solid-state drive's wear
// reported once per threshold.
#include <cstring>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "bkgnd/housekeeping.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "management_client.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "sata/sata_drive.h"
#include "support/eventually.h"
#include "support/background_system.h"
#include "zkplat/threads.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

class Housekeeping : public zktest::BackgroundSystemTest {
 protected:
  void start(uint32_t ssd_ports = 0) {
    zkhost::SimOptions o = zktest::volume_machine(3, 48ull << 20, zkplat::Clock::kJump);
    o.machine.solid_state_ports = ssd_ports;
    ASSERT_NO_FATAL_FAILURE(boot_machine(o));
  }
  Bytes sense_blink() {
    zkhost::BmicResult r = zkhost::bmic_command(sim(), {0x17, 0, 0, 0, {}, 308});
    EXPECT_TRUE(r.ok());
    return r.data;
  }
  bool blink(const Bytes& b) { return zkhost::bmic_command(sim(), {0x16, 0, 0, 0, b, 0}).ok(); }
  // Waits (firmware time, at most `firmware_ms`) for the blink to end.
  bool wait_for_blink_end(int firmware_ms = 30000) {
    return zktest::eventually(kernel(), [&] { return le32(sense_blink(), 0) == 0; }, firmware_ms);
  }
};

TEST_F(Housekeeping, BlinkSenseReportsTheRecordInTenthsAndEndsWithTheDuration) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(run("blink 0,2 50"), "blinking\n");
  Bytes s = sense_blink();
  ASSERT_EQ(s.size(), 308u);
  EXPECT_EQ(le16(s, 264), 276u);
  EXPECT_EQ(le16(s, 266), 32u);
  EXPECT_EQ(le32(s, 268), 308u);
  EXPECT_EQ(le32(s, 272), 276u);
  EXPECT_EQ(le32(s, 0), 50u) << "the duration in tenths";
  EXPECT_EQ(s[276], 1);
  EXPECT_EQ(s[278], 1);
  EXPECT_EQ(s[8], 1) << "the legacy bytes follow the per-drive bytes";
  EXPECT_EQ(s[277], 0);
  ASSERT_EQ(run("skip 6"), "ok\n");
  s = sense_blink();
  EXPECT_EQ(le32(s, 0), 0u);
  for (size_t d = 0; d < 32; ++d) EXPECT_EQ(s[276 + d], 0) << d;
}

// A blink that asks for drive reads and writes ends by itself after its
// duration, though the drives answer the test's commands at once.
TEST_F(Housekeeping, ABlinkWithDriveTestsEndsWithItsDuration) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NE(run("create 1 0,1 8M 128").find("created U00"), std::string::npos);
  ASSERT_EQ(run("blink 0,1 20 15"), "blinking\n");
  // Two seconds of blinking, with some firmware time to spare.
  EXPECT_TRUE(wait_for_blink_end(5000)) << "the blink did not end with its duration";
  EXPECT_EQ(sense_blink()[276], 0);
}

// The drive test's write-back reads a range of a unit's data and writes the
// same bytes back under the unit's stripe lock: the drive sees the writes
// and its data is as it was. The host sends nothing meanwhile. The unit
// takes the whole drive, so every block the test draws lies in it.
TEST_F(Housekeeping, TheDriveTestWritesBackTheDataItRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NE(run("create 1 0,1").find("created U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  zksim::SataDrive* d = sim().machine().sata_drive(0);
  ASSERT_NE(d, nullptr);
  // Test blocks are drawn below the capacity less 65,792 blocks.
  const uint64_t blocks = d->sectors() - 65792 + 256;
  Bytes pattern(blocks * 512);
  for (uint64_t b = 0; b < blocks; ++b) std::memset(pattern.data() + b * 512, static_cast<int>(b * 7 + 1), 512);
  ASSERT_TRUE(d->medium().write(0, blocks, pattern.data()).ok);
  const uint64_t writes = d->io_counts().writes;
  ASSERT_EQ(run("blink 0 2 8"), "blinking\n");
  ASSERT_TRUE(wait_for_blink_end());
  EXPECT_GT(d->io_counts().writes, writes) << "no write-back reached the drive";
  Bytes now(pattern.size());
  ASSERT_TRUE(d->medium().read(0, blocks, now.data()).ok);
  EXPECT_TRUE(now == pattern) << "the write-back changed the drive's data";
  EXPECT_EQ(kernel().klog().count("Fail device: D000"), 0u);
}

// A write-back the drive refuses fails the drive, with the drive test's
// reason (59).
TEST_F(Housekeeping, AFailedWriteBackFailsTheDrive) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NE(run("create 1 0,1").find("created U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  // The start-up pass over the drives' monitoring data saves it to the
  // drives: it ends before the drive refuses writes.
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return !mon_perf_needed && !mon_perf_running; }));
  zksim::FailRule writes;
  writes.direction = 2;  // from the host
  writes.count = -1;
  sim().machine().sata_drive(0)->fail(writes);
  ASSERT_EQ(run("blink 0 2 8"), "blinking\n");
  ASSERT_TRUE(wait_for_blink_end());
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return kernel().klog().contains("Fail device: D000"); }));
  EXPECT_TRUE(kernel().klog().contains("reason code 0x3B")) << "the drive test's own reason";
  EXPECT_NE(run("volumes").find("DEGRADED"), std::string::npos);
}

// A drive in a self-test is polled for its result; a drive whose self-test
// page cannot be read (these drives have none) is taken out of the poll and
// left running: the poll neither stops nor fails it.
TEST_F(Housekeeping, ADriveWhoseSelfTestCannotBeReadLeavesThePollRunning) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NE(run("create 1 0,1 8M 128").find("created U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    dst_start_time[1] = OS_time_get();
    dst_running[1] = 1;
  }
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return __atomic_load_n(&dst_running[1], __ATOMIC_SEQ_CST) == 0; }));
  EXPECT_FALSE(sim().machine().sata_drive(1)->standby()) << "the drive was stopped";
  EXPECT_EQ(pal_device(1)->DevState & 0x80, 0);
  EXPECT_EQ(kernel().klog().count("Fail device: D001"), 0u);
}

// The extended list is taken only when it fits the host's data and is at
// most 32 bytes; otherwise the legacy bytes are.
TEST_F(Housekeeping, BlinkTakesTheExtendedListOnlyWhenItFits) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    size_t bytes;
    uint32_t length;
    uint8_t expect_drive0;
  };
  for (Case c : {Case{300, 40, 1}, Case{300, 24, 3}, Case{290, 24, 1}}) {
    SCOPED_TRACE(c.bytes);
    SCOPED_TRACE(c.length);
    Bytes b(c.bytes, 0);
    b[0] = 100;
    b[8] = 1;                     // legacy: drive 0 blinks
    put16(b, 264, 276);           // extended list right after the legacy part
    put16(b, 266, c.length);
    b[276] = 3;                   // extended: drive 0 blinks and reads
    ASSERT_TRUE(blink(b));
    Bytes s = sense_blink();
    EXPECT_EQ(s[276], c.expect_drive0);
    ASSERT_TRUE(blink(Bytes(276, 0)));  // no duration, no test: ends it
  }
}

// A host buffer shorter than the legacy part: what was not sent reads zero,
// not whatever the last request left.
TEST_F(Housekeeping, AShortBlinkBufferLeavesTheRestZero) {
  ASSERT_NO_FATAL_FAILURE(start());
  Bytes full(276, 0);
  full[0] = 200;
  for (size_t d = 0; d < 32; ++d) full[8 + d] = 1;
  ASSERT_TRUE(blink(full));
  Bytes shorter(10, 0);
  shorter[0] = 100;
  shorter[8] = 1;
  ASSERT_TRUE(blink(shorter));
  Bytes s = sense_blink();
  EXPECT_EQ(le32(s, 0), 100u);
  EXPECT_EQ(s[276], 1);
  for (size_t d = 2; d < 32; ++d) EXPECT_EQ(s[276 + d], 0) << d;
}

// Once a configuration exists the background task's monitor pass walks the
// drives one step at a time, reading each one's temperature, and ends.
TEST_F(Housekeeping, TheMonitorPassReadsEveryDriveAndEnds) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (u32 d = 0; d < 3; ++d) EXPECT_EQ(drive_record(d)->last_overheated_check_time, 0u) << d;
  ASSERT_NE(run("create 1 0,1 8M 128").find("created U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  EXPECT_TRUE(zktest::eventually(kernel(), [] {
    for (u32 d = 0; d < 3; ++d)
      if (!__atomic_load_n(&drive_record(d)->last_overheated_check_time, __ATOMIC_SEQ_CST)) return false;
    return !__atomic_load_n(&mon_perf_running, __ATOMIC_SEQ_CST) && !__atomic_load_n(&mon_perf_needed, __ATOMIC_SEQ_CST);
  })) << "every drive, the one in no unit too";
  EXPECT_EQ(drive_record(2)->current_temp, 30);
}

TEST_F(Housekeeping, AnOverheatedDriveIsReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(run("drive 1 temp 70 55"), "ok\n");
  ASSERT_EQ(run("skip 3700"), "ok\n");
  EXPECT_EQ(kernel().klog().count("is overheated (temp=70C, limit=55C)"), 1u);
  EXPECT_EQ(kernel().klog().count("D001 (SN="), 1u);
  EXPECT_EQ(drive_record(1)->current_temp, 70);
  EXPECT_EQ(drive_record(1)->threshold_temp, 55);
  EXPECT_EQ(drive_record(1)->overheated, 1);
  EXPECT_EQ(kernel().klog().count("D000 (SN="), 0u) << "a drive at 30C is fine";
}

// A SATA solid-state drive predicting its failure: its wear attribute
// counts as worn out only at or below its (non-zero) threshold.
class WearOut : public Housekeeping, public testing::WithParamInterface<bool> {};

TEST_P(WearOut, TheWearAttributeCountsOnlyAtOrBelowItsThreshold) {
  const bool worn = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(1u << 1));
  zksim::SataDrive* d = sim().machine().sata_drive(1);
  ASSERT_NE(d, nullptr);
  d->set_smart_tripped(true);
  d->set_worn_out(worn);
  ASSERT_EQ(run("skip 3700"), "ok\n");  // the hourly temperature poll
  EXPECT_NE(drive_record(1)->last_overheated_check_time, 0u);
  EXPECT_EQ((drive_record(1)->ssd_gas_gauge_flags & 0x02) != 0, worn);
}

INSTANTIATE_TEST_SUITE_P(Attribute, WearOut, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "worn" : "healthy"; });

struct WearCase {
  unsigned usage;
  size_t at98, at95;
};
class SsdWear : public Housekeeping, public testing::WithParamInterface<WearCase> {};

TEST_P(SsdWear, EachThresholdIsReportedOnce) {
  const WearCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(1u << 1));
  EXPECT_EQ(drive_record(1)->ssd_gas_gauge_flags & 1, 1) << "the wear log makes the drive an SSD";
  EXPECT_EQ(drive_record(0)->ssd_gas_gauge_flags & 1, 0);
  ASSERT_EQ(run("drive 1 wear " + std::to_string(c.usage) + " 100"), "ok\n");
  // The host keeps a notify request waiting, as a management tool does:
  // the first check (30 minutes after the start) answers it, and the rest
  // of that check's events wait for the next request.
  ASSERT_EQ(run("skip 1700"), "ok\n");
  std::string all = run("events 200") + events();
  ASSERT_EQ(run("skip 1800"), "ok\n");
  all += events();
  EXPECT_EQ(occurrences(all, "SSD Wear Status: 2 percent threshold passed"), c.at98) << all;
  EXPECT_EQ(occurrences(all, "SSD Wear Status: 5 percent threshold passed"), c.at95) << all;
  EXPECT_EQ(drive_record(1)->ssd_percentage_used, c.usage);
  EXPECT_EQ(drive_record(1)->power_on_hours, 100);
}

INSTANTIATE_TEST_SUITE_P(Usage, SsdWear,
                         testing::Values(WearCase{9900, 1, 1}, WearCase{9600, 0, 1}, WearCase{9000, 0, 0}),
                         [](const testing::TestParamInfo<WearCase>& i) { return std::to_string(i.param.usage); });

}  // namespace
