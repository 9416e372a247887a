// Rapid parity initialisation as the host asks for it: a RAID 5 made with
// `create ... rpi` over drives that held older data is written with zeros on
// every member and ends OK with its event; a second unit on the same drives
// waits its turn, reporting all its blocks still to write; a machine
// stopped in the middle resumes from the checkpoint the configuration
// holds, never past a command still in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bkgnd/rpi.h"
#include "cli/uart.h"
#include "media/medium.h"
#include "ris/ris.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/background_system.h"

namespace {

class Rpi : public zktest::BackgroundSystemTest {
 protected:
  bool wait_for(const std::string& text, int seconds = 3600) {
    return zktest::eventually(kernel(), [&] { return klog_has(text); }, int64_t(seconds) * 1000);
  }
  size_t count(const std::string& text) { return kernel().klog().count(text); }
  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : kernel().klog().tail(100000))
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Old data over the first `blocks` of the drives, as an earlier volume
  // left it.
  void old_data(int drives, uint64_t blocks) {
    std::vector<uint8_t> junk(512 * 2048);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 7 + 1);
    for (int d = 0; d < drives; ++d)
      for (uint64_t at = 0; at < blocks; at += 2048) sim().machine().medium_on_port(d)->write(at, 2048, junk.data());
  }
  // The drive's blocks [start, start + blocks) are all zero.
  bool zero(int drive, uint64_t start, uint64_t blocks) {
    std::vector<uint8_t> data(512 * 2048);
    for (uint64_t at = start; at < start + blocks; at += 2048) {
      uint32_t n = uint32_t(std::min<uint64_t>(2048, start + blocks - at));
      sim().machine().medium_on_port(drive)->read(at, n, data.data());
      if (std::any_of(data.begin(), data.begin() + n * 512, [](uint8_t b) { return b != 0; })) return false;
    }
    return true;
  }
  // The blocks left the `volumes` line reports for U00, or -1.
  long long left(const std::string& volumes) {
    size_t at = volumes.find("rpi left ");
    return at == std::string::npos ? -1 : std::stoll(volumes.substr(at + 9));
  }
  // The current block of an "RPI start on D000 for U00" line.
  static unsigned long current_of(const std::string& line) {
    return std::stoul(line.substr(line.find("current=0x") + 10, 8), nullptr, 16);
  }
};

TEST_F(Rpi, ZeroesEveryMemberOverOldDataAndEndsOk) {
  ASSERT_NO_FATAL_FAILURE(boot_machine(zktest::volume_machine(3, 96ull << 20, zkplat::Clock::kJump)));
  old_data(3, 65536);
  for (int d = 0; d < 3; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " 100"), "ok\n");
  std::string made = run("create 5 0,1,2 64M 128 rpi");
  ASSERT_NE(made.find("created U00"), std::string::npos) << made;
  for (const char* d : {"D000", "D001", "D002"})
    EXPECT_TRUE(klog_has(std::string("RPI start on ") + d +
                         " for U00, start=0x00000000, current=0x00000000, end=0x00010000"))
        << d;
  EXPECT_TRUE(klog_has("RPI for unit U00 has been started"));

  std::string first = run("volumes");
  EXPECT_NE(first.find("state RPI_ONGOING"), std::string::npos) << first;
  long long l1 = left(first), l2 = l1;
  for (int i = 0; i < 200 && l2 == l1; ++i) {
    run("sleep 0.2");
    l2 = left(run("volumes"));
  }
  EXPECT_GT(l1, 0);
  EXPECT_LT(l2, l1) << "the blocks left fall";

  ASSERT_TRUE(wait_for("RPI for unit U00 has been completed"));
  EXPECT_EQ(count("RPI for unit U00 has been completed"), 1u);
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return run("volumes").find("state OK") != std::string::npos; }))
      << run("volumes");
  EXPECT_NE(events().find("Parity/consistency initialization complete, logical drive 0"), std::string::npos);
  const logical_data* ld = get_logical_data(0);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->srf & 0x81, 0x01) << "initialised, no longer under way";
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(zero(d, 0, 65536)) << "D" << d;
  for (int d = 0; d < 3; ++d) EXPECT_EQ(RPI_info[d].unit, RPI_NO_UNIT);
}

TEST_F(Rpi, ASecondUnitOnTheSameDrivesWaitsForTheFirst) {
  ASSERT_NO_FATAL_FAILURE(boot_machine(zktest::volume_machine(3, 96ull << 20, zkplat::Clock::kJump)));
  old_data(3, 32768);
  ASSERT_EQ(run("latency 0 300"), "ok\n");
  ASSERT_NE(run("create 5 0,1,2 16M 128 rpi").find("created U00"), std::string::npos);
  std::string second = run("create 5 0,1,2 16M 128 rpi");
  ASSERT_NE(second.find("created U01"), std::string::npos) << second;
  EXPECT_TRUE(klog_has("U01 is capable of RPI but it contains D000 which is currently undergoing RPI for another unit"));
  EXPECT_TRUE(klog_has("RPI start for unit U01 has been queued"));
  std::string both = run("volumes");
  EXPECT_NE(both.find("state RPI_ONGOING"), std::string::npos) << both;
  EXPECT_NE(both.find("state RPI_PENDING"), std::string::npos) << both;
  // The waiting unit has all its blocks still to write (8 MiB per member),
  // not none: it does not look finished.
  size_t u01 = both.find("U01 ");
  ASSERT_NE(u01, std::string::npos) << both;
  EXPECT_EQ(left(both.substr(u01)), 16384) << both;
  EXPECT_FALSE(klog_has("RPI start on D000 for U01"));
  // The console printers.
  RPI_show_status();
  EXPECT_TRUE(klog_has("    U00: blocks_left=0x"));
  EXPECT_TRUE(klog_has("    U01: Queued for RPI"));
  char show[] = "show", rpi[] = "rpi", drive0[] = "0", big[] = "255";
  char* words[] = {show, rpi, drive0};
  cli_show_RPI_info(3, words, nullptr);
  EXPECT_TRUE(klog_has("volume      = 0"));
  EXPECT_TRUE(klog_has("queue depth = 1"));
  EXPECT_TRUE(klog_has("write_same_capable = FALSE"));
  EXPECT_TRUE(klog_has("end_block   = 0x4000"));
  words[2] = big;
  cli_show_RPI_info(3, words, nullptr);
  EXPECT_TRUE(klog_has("Invalid drive specified D255 (MAX D254)"));
  cli_show_RPI_info(2, words, nullptr);
  EXPECT_TRUE(klog_has("Usage:  show rpi <drive #>"));

  ASSERT_TRUE(wait_for("RPI for unit U01 has been completed"));
  auto done0 = lines_with("RPI for unit U00 has been completed");
  auto start1 = lines_with("RPI start on D000 for U01, start=0x00004000, current=0x00004000, end=0x00008000");
  ASSERT_EQ(done0.size(), 1u);
  ASSERT_EQ(start1.size(), 1u);
  // The second starts only once the first is done.
  auto all = kernel().klog().tail(100000);
  auto at = [&](const std::string& l) { return std::find(all.begin(), all.end(), l) - all.begin(); };
  EXPECT_LT(at(done0[0]), at(start1[0]));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] {
    std::string v = run("volumes");
    return v.find("RPI_") == std::string::npos && v.find("state OK") != std::string::npos;
  })) << run("volumes");
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(zero(d, 0, 32768)) << "D" << d;
}

// A stop during a slowed initialisation: after more than 300 s and one
// command past the start the checkpoint is stored and the next boot resumes
// from it (never beyond what the drives had finished); before that the next
// boot starts at the beginning. Either way the data areas end zero.
class RpiRestart : public Rpi, public testing::WithParamInterface<int> {
 protected:
  zktest::TempDir dir_{"zknrd-rpi"};
};

TEST_P(RpiRestart, ResumesFromTheCheckpoint) {
  const int seconds = GetParam();
  // 96 commands of 2,048 blocks per member, each taking 4 s.
  constexpr uint64_t kPerDrive = 196608;
  auto machine = [&] {
    zkhost::SimOptions o = zktest::volume_machine(3, 160ull << 20, zkplat::Clock::kJump);
    o.machine.data_dir = dir_.path();
    return o;
  };
  unsigned long reached = 0;
  earlier_run([&] {
    ASSERT_NO_FATAL_FAILURE(boot_machine(machine()));
    old_data(3, kPerDrive);
    for (int d = 0; d < 3; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " 4000"), "ok\n");
    ASSERT_NE(run("create 5 0,1,2 192M 128 rpi").find("created U00"), std::string::npos);
    ASSERT_EQ(run("skip " + std::to_string(seconds)), "ok\n");
    reached = static_cast<unsigned long>(std::min({RPI_info[0].current, RPI_info[1].current, RPI_info[2].current}));
    EXPECT_FALSE(klog_has("RPI for unit U00 has been completed"));
  });
  ASSERT_NO_FATAL_FAILURE(boot_machine(machine()));
  auto starts = lines_with("RPI start on D000 for U00, start=0x00000000, current=0x");
  ASSERT_EQ(starts.size(), 1u);
  unsigned long resumed = current_of(starts[0]);
  if (seconds > 300) {
    EXPECT_GT(resumed, 2048u) << starts[0];
    EXPECT_LE(resumed, reached) << starts[0];
  } else {
    EXPECT_EQ(resumed, 0u) << starts[0];
  }
  ASSERT_TRUE(wait_for("RPI for unit U00 has been completed"));
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(zero(d, 0, kPerDrive)) << "D" << d;
}

INSTANTIATE_TEST_SUITE_P(Stops, RpiRestart, testing::Values(200, 350),
                         [](const testing::TestParamInfo<int>& i) { return "after" + std::to_string(i.param) + "s"; });

}  // namespace
