// A configuration copy whose expand list names a unit that holds no layout
// from before its expand (its pre-expand record unused, the copy's checksum
// right): the start says so, fails the unit rather than guess where its data
// lie, and takes the entry out of the list; the host's accept then takes
// the layout the unit has. An entry naming a unit not in use only goes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "cli/uart.h"
#include "support/ris_writer.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr auto npos = std::string::npos;

class ListedWithoutLayout : public zktest::SimTest {
 protected:
  zkhost::SimOptions machine() {
    zkhost::SimOptions o = zktest::memory_machine("ahci");
    o.machine.drives = 2;
    o.machine.data_dir = dir_.path();
    return o;
  }
  // Every drive's copy lists `unit` as expanding, its checksum made right
  // (64 MiB drives: the copy at block 2048 of the reserved area, the last
  // 65,536 blocks).
  void list_as_expanding(uint8_t unit) {
    using namespace ristest;
    constexpr off_t kCopy = (131072 - 65536 + 2048) * 512ll;
    for (int d = 0; d < 2; ++d) {
      std::vector<uint8_t> b(kFullSize);
      int fd = ::open((dir_.path() + "/drive" + std::to_string(d) + ".img").c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pread(fd, b.data(), b.size(), kCopy), ssize_t(b.size()));
      uint32_t size = rd32(&b[24]);
      ASSERT_GT(size, kUnitArea);
      ASSERT_LE(size, kFullSize);
      ASSERT_EQ(rd32(&b[4]), crc32_ieee(&b[8], size - 8)) << d;
      if (unit == 0) ASSERT_EQ(b[kUnitArea + kPreExpand + 4], kUnused);
      b[kArray + 0x330] = 1;
      b[kArray + 0x338] = unit;
      be32(&b[4], crc32_ieee(&b[8], size - 8));
      ASSERT_EQ(::pwrite(fd, b.data(), b.size(), kCopy), ssize_t(b.size()));
      ::close(fd);
    }
  }
  // A start whose load's console lines reach the kernel log.
  void start() {
    sim_ = std::make_unique<zkhost::Simulator>(machine());
    raidstack_sob_logging = 1;
    ASSERT_EQ(sim_->boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  void restart() {
    std::ostringstream bye;
    EXPECT_EQ(sim().shutdown(bye), 0) << bye.str();
    sim_.reset();
  }
  zktest::TempDir dir_{"zknrd-listed-without-layout"};
};

TEST_F(ListedWithoutLayout, TheUnitIsFailedWithItsReasonAndAcceptedWithTheLayoutItHas) {
  ASSERT_FALSE(dir_.path().empty());
  ASSERT_EQ(boot(machine()), 0);
  ASSERT_NE(run("create 1 0,1 16M").find("created U00"), npos);
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
  restart();
  list_as_expanding(0);
  ASSERT_FALSE(HasFatalFailure());

  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(klog_has("load_config: U00 failed: its expand is listed without the layout its data had before it"));
  std::string volumes = run("volumes");
  EXPECT_NE(volumes.find("U00 RAID 1 drives 0,1 blocks 32768 strip 128 state FAILED "), npos) << volumes;
  EXPECT_EQ(run("accept 0").substr(0, 13), "accepted U00\n");
  volumes = run("volumes");
  EXPECT_NE(volumes.find("U00 RAID 1 drives 0,1 blocks 32768 strip 128 state OK "), npos) << volumes;
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
  // The list saved without the entry: the next start finds the unit as
  // it was accepted.
  restart();
  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(klog_has("load_config: U00 failed"));
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
}

TEST_F(ListedWithoutLayout, AnEntryForAUnitNotInUseGoes) {
  ASSERT_FALSE(dir_.path().empty());
  ASSERT_EQ(boot(machine()), 0);
  ASSERT_NE(run("create 1 0,1 16M").find("created U00"), npos);
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
  restart();
  list_as_expanding(5);
  ASSERT_FALSE(HasFatalFailure());

  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(klog_has("configuration copy's expand list entry of U05 dropped: the unit is not in use"));
  const std::string volumes = run("volumes");
  EXPECT_NE(volumes.find("U00 RAID 1 drives 0,1 blocks 32768 strip 128 state OK "), npos) << volumes;
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
}

}  // namespace
