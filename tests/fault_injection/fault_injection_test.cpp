// Faults the host asks the controller for, on a booted machine driven as a
// test tool drives it: the diagnostics option word, blocks made unreadable
// on a drive, and the timed fault injection fired by the heartbeat.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ahci/ahci_controller.h"
#include "core/drive_params.h"
#include "emulation/sg_tools.h"
#include "machine/machine.h"
#include "management_client.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "raid/layout.h"
#include "raid/stripe_lock.h"
#include "cli/uart.h"
#include "ris/ris.h"
#include "sata/sata_drive.h"
#include "support/volume_system.h"
#include "zkplat/threads.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FaultInjection : public zktest::VolumeSystemTest {
 protected:
  void SetUp() override {
    raidstack_sob_logging = 1;  // console lines reach the kernel log
    start(zktest::volume_machine(4));
  }

  // A controller read (BMIC 0x20) of `blocks` blocks of the drive, as a
  // tool reads a drive the host does not see (unit 0x80 + drive).
  zkhost::BmicResult drive_read(unsigned drive, uint32_t block, uint16_t blocks) {
    zkhost::PassthruCommand p;
    p.cdb = {0x26, uint8_t(0x80 + drive), uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8),
             uint8_t(block), 0x20, uint8_t(blocks >> 8), uint8_t(blocks), 0};
    p.in = blocks * 512u;
    return zkhost::passthru_command(sim(), p);
  }
  // The mark-bad buffer as a tool fills it.
  zkhost::BmicResult mark_bad(unsigned drive, uint64_t block, uint8_t bytes = 0, uint16_t count = 0,
                              bool high_word = false) {
    Bytes b(12, 0);
    b[0] = uint8_t(drive);
    b[1] = bytes;
    b[2] = uint8_t(count);
    b[3] = uint8_t(count >> 8);
    for (int i = 0; i < 8; ++i) b[4 + i] = uint8_t(block >> (8 * i));
    return zkhost::bmic_command(sim(), {0xF9, 0, high_word ? 0x01000000u : 0u, 0, b, 0});
  }
  uint64_t unreadable(int port) {
    auto* d = dynamic_cast<zksim::SataDrive*>(sim().machine().sata_device(port));
    return d ? d->uncorrectable_count() : 0;
  }
  bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  // The command's last line (the firmware's lines come before it).
  static std::string last_line(const std::string& out) {
    size_t end = out.size() && out.back() == '\n' ? out.size() - 1 : out.size();
    size_t at = out.rfind('\n', end ? end - 1 : 0);
    return out.substr(at == std::string::npos || at >= end ? 0 : at + 1);
  }

};

// Bit 17 of the option word opens a configured drive to direct reads: a
// RAID 1 member, refused before, then reads as its medium holds it.
TEST_F(FaultInjection, DiagsOptionsOpenAMemberToDirectReads) {
  make("1", "0,1", 128);
  ASSERT_TRUE(volume_.write(0, 64, 7u));
  const uint32_t first = uint32_t(unit_->drive_offset);

  std::vector<std::string> lines;
  zkhost::BmicResult r;
  lines = zkhost::firmware_lines_during(sim(), [&] { r = drive_read(0, first, 16); });
  EXPECT_EQ(r.command_status, 4u);
  bool bad_request = false;
  for (const auto& l : lines) bad_request = bad_request || l.rfind("BadReq:", 0) == 0;
  EXPECT_TRUE(bad_request);

  EXPECT_EQ(run("diags 0x20000"), "ok\n");
  EXPECT_EQ(run("diags"), "diags_options 0x00020000\n");
  r = drive_read(0, first, 16);
  ASSERT_TRUE(r.ok()) << r.command_status;
  EXPECT_EQ(r.data, volume_.media(0, first, 16));
  EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 512), Bytes(volume_.image().begin(), volume_.image().begin() + 512));
  EXPECT_EQ(run("diags 0"), "ok\n");
  EXPECT_EQ(drive_read(0, first, 1).command_status, 4u);
}

// One block of a drive in no unit: it reads as a medium error, its
// neighbours read, and the drive counts one unreadable block.
TEST_F(FaultInjection, MarkBadMakesOneBlockUnreadable) {
  EXPECT_EQ(last_line(run("mark-bad 2 1000")), "ok\n");
  zkhost::BmicResult r = drive_read(2, 1000, 1);
  EXPECT_EQ(r.command_status, 1u);
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[2] & 0x0F, 3);
  EXPECT_EQ(r.sense[12], 0x11);
  sgtool::Workdir dir;
  if (!sgtool::find_program("sg_decode_sense").empty() && dir.ok()) {
    std::vector<std::string> argv = {sgtool::find_program("sg_decode_sense")};
    for (uint8_t b : r.sense) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02x", b);
      argv.push_back(hex);
    }
    sgtool::Run decoded = sgtool::spawn(dir, argv);
    EXPECT_TRUE(has(decoded.out, "Medium Error")) << decoded.all();
    EXPECT_TRUE(has(decoded.out, "Unrecovered read error")) << decoded.all();
  }
  EXPECT_TRUE(drive_read(2, 999, 1).ok());
  EXPECT_TRUE(drive_read(2, 1001, 1).ok());
  EXPECT_TRUE(has(run("machine"), "port 2 unreadable 1\n"));
  EXPECT_EQ(unreadable(3), 0u);
}

TEST_F(FaultInjection, MarkBadRefusesWhatItCannotMark) {
  const uint64_t capacity = drive_params[3].capacity;
  struct Case {
    const char* what;
    unsigned drive;
    uint64_t block;
    uint8_t bytes;
    uint16_t count;
    bool high_word;
  } const refused[] = {
      {"drive 32", 32, 5, 0, 0, false},
      {"an absent drive", 5, 5, 0, 0, false},
      {"bytes and count above 1024", 3, 5, 255, 770, false},
      {"1000 bytes and count 25", 3, 5, 232, 793, false},  // 232 + 793 = 1025
      {"a block past the drive's end", 3, capacity, 0, 0, false},
      {"a high word that counts", 3, (1ull << 32) + 5, 0, 0, true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mark_bad(c.drive, c.block, c.bytes, c.count, c.high_word).command_status, 4u);
  }
  EXPECT_EQ(unreadable(3), 0u);
  // 1024 in all runs; without CDB byte 2 bit 0 the high word is dropped.
  EXPECT_TRUE(mark_bad(3, 5, 255, 769).ok());
  EXPECT_TRUE(mark_bad(3, (1ull << 32) + 6).ok());
  auto* d = dynamic_cast<zksim::SataDrive*>(sim().machine().sata_device(3));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->uncorrectable_count(), 2u);
  EXPECT_TRUE(d->uncorrectable(5));
  EXPECT_TRUE(d->uncorrectable(6));
}

// A mirror member's block marked bad: the host still reads what it wrote.
TEST_F(FaultInjection, MarkBadOnAMirrorMemberKeepsTheHostsData) {
  make("1", "0,1", 128);
  ASSERT_TRUE(volume_.write(0, 128, 11u));
  EXPECT_EQ(last_line(run("mark-bad 0 " + std::to_string(unit_->drive_offset + 40))), "ok\n");
  EXPECT_EQ(unreadable(0), 1u);
  EXPECT_TRUE(volume_.reads_back(0, 128));
  EXPECT_TRUE(volume_.reads_back(40, 1));
}

// A member's block whose stripe another request holds is left as it is.
TEST_F(FaultInjection, MarkBadLeavesALockedStripeAlone) {
  make("1", "0,1", 128);
  const uint64_t block = unit_->drive_offset + 300;
  const u64 stripe = map_physical_block_to_stripe_logical_block(block, unit_);
  const u64 row = map_physical_block_to_stripe_logical_block(unit_->drive_offset + unit_->distribution_factor, unit_);
  const u32 length = u32(row ? row : 1);
  {
    zkplat::KernelEntry in_kernel;
    OS_global_lock_guard g;
    lock_stripe_internal(stripe, length, 0, 1, nullptr);
  }
  EXPECT_EQ(mark_bad(0, block).command_status, 1u) << "status 0x04: failed";
  EXPECT_EQ(unreadable(0), 0u);
  {
    zkplat::KernelEntry in_kernel;
    OS_global_lock_guard g;
    unlock_stripe(stripe, length, 0, unit_);
  }
  EXPECT_TRUE(mark_bad(0, block).ok());
  EXPECT_EQ(unreadable(0), 1u);
}

// Drive resets on the timer: first within three heartbeat seconds, then
// every five (a delay of 1 is kept as 5), until the host switches it off.
// Each reset is timed by the tick at which the firmware says it.
TEST_F(FaultInjection, TimedDriveResetsFireOnTheHeartbeat) {
  std::mutex mu;
  std::vector<uint64_t> resets;
  kernel().klog().set_on_line([&](const std::string& line) {
    if (line.find("PALResetDevice: D001") == std::string::npos) return;
    std::lock_guard lk(mu);
    resets.push_back(kernel().clock().jiffies());
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return resets.size();
  };
  const int restarts_before = sim().machine().ahci()->status(1).st_restarts;
  uint64_t armed_before = kernel().clock().jiffies();
  EXPECT_EQ(last_line(run("inject-faults 3 1 0x2 drives 1")), "ok\n");
  uint64_t armed_after = kernel().clock().jiffies();
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return count() >= 3; }));
  EXPECT_EQ(last_line(run("inject-faults 0 5 0x2 drives 1")), "ok\n");
  size_t stopped = count();
  kernel().sleep(20000);
  kernel().klog().set_on_line(nullptr);
  EXPECT_EQ(count(), stopped) << "no reset after injection is off";
  ASSERT_GE(resets.size(), 3u);
  // The heartbeat's phase: the first firing comes in the third second, the
  // next ones five heartbeats apart. A heartbeat runs late when its thread
  // waited (a busy host holds the clock for a while only), so the spacing is
  // checked to the heartbeat, not to the tick.
  EXPECT_GT(resets[0], armed_before + 190);
  EXPECT_LE(resets[0], armed_after + 350);
  EXPECT_NEAR(double(resets[1] - resets[0]), 500, 50);
  EXPECT_NEAR(double(resets[2] - resets[1]), 500, 50);
  EXPECT_GT(sim().machine().ahci()->status(1).st_restarts, restarts_before);
  EXPECT_FALSE(klog_has("PALResetDevice: D000"));
}

TEST_F(FaultInjection, AnInjectedLockupStopsTheFirmware) {
  EXPECT_EQ(last_line(run("inject-faults 2 5 0x2 drives 1 lockup")), "ok\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return kernel().fatal().happened(); }, 60000));
  EXPECT_TRUE(klog_has("LOCKUP: code=0xE2"));
  EXPECT_TRUE(klog_has("  code=0xE2=LU_FAULT_INJECTION"));
  EXPECT_FALSE(klog_has("PALResetDevice: D001")) << "the lockup comes first";
  std::ostringstream bye;
  EXPECT_EQ(sim().shutdown(bye), 2);
}

// Random media errors: each firing marks one block of each selected drive
// (the background task marks them), within its capacity.
TEST_F(FaultInjection, RandomMediaErrorsMarkABlockOfEachDrivePerFiring) {
  EXPECT_EQ(last_line(run("inject-faults 1 5 0x100 drives 2,3")), "ok\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return unreadable(2) >= 2 && unreadable(3) >= 2; }, 60000))
      << unreadable(2) << " " << unreadable(3);
  EXPECT_EQ(last_line(run("inject-faults 0 0 0")), "ok\n");
  uint64_t two = unreadable(2), three = unreadable(3);
  EXPECT_LE(two > three ? two - three : three - two, 1u);
  EXPECT_EQ(kernel().klog().count("mark_bad_p: Drive=D002"), two);
  EXPECT_EQ(kernel().klog().count("mark_bad_p: Drive=D003"), three);
  EXPECT_EQ(unreadable(0), 0u);
  EXPECT_EQ(unreadable(1), 0u);
}

// Completion injection arms the drive set: the next completion on drive 1
// carries the stored outcome with a good driver status, so the host's read
// stays good, and the drive leaves the set.
TEST_F(FaultInjection, CompletionInjectionDisarmsAfterOneCompletion) {
  EXPECT_EQ(last_line(run("inject-faults 1 1000 0x4 drives 1 error 4 1 3 17 0")), "ok\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return fault_injection_drives == 2u; }));
  EXPECT_EQ(fault_injection_buffer[40], 3);
  EXPECT_EQ(fault_injection_buffer[41], 0x11);
  EXPECT_TRUE(drive_read(1, 100, 1).ok());
  EXPECT_EQ(fault_injection_drives, 0u);
  EXPECT_EQ(last_line(run("inject-faults 0 0 0")), "ok\n");
}

}  // namespace
