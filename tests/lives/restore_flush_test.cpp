// Dirty lines kept over a power cut whose volume cannot take their writes
// at the next start: a member missing (LOOSE_CABLE), or every drive present
// but the volume held FAILED by its latch. The start ends, the volume
// answers as it would without the lines, and the lines stay dirty and
// recorded, not sent again and again nor dropped: with the drive back, or
// the failure accepted, they reach the drives and read back.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "lives/lives_fixture.h"
#include "support/ris_writer.h"

namespace {

using livestest::LivesTest;

class RestoreFlush : public LivesTest {
 protected:
  size_t dirty_lines() {
    std::string l = run("cachemem lines");
    size_t n = 0;
    for (size_t at = l.find(" dirty 0x"); at != std::string::npos; at = l.find(" dirty 0x", at + 1)) ++n;
    return n;
  }
  void expect_data() {
    EXPECT_EQ(run("check 0:0:0:0 0 256 7"), "check ok 256 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 1000 70 8"), "check ok 70 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 5000 3 9"), "check ok 3 blocks\n");
  }
  // Every member's configuration copy says unit 0 is FAILED with a drive in
  // its latch bitmap, as a latched failure leaves it (64 MiB drives: the
  // copy at block 2048 of the reserved area, the last 65,536 blocks).
  void latch_unit_failed(int drives) {
    using namespace ristest;
    constexpr off_t kCopy = (131072 - 65536 + 2048) * 512ll;
    for (int d = 0; d < drives; ++d) {
      std::vector<uint8_t> b(kFullSize);
      int fd = ::open((dir_.path() + "/drive" + std::to_string(d) + ".img").c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pread(fd, b.data(), b.size(), kCopy), ssize_t(b.size()));
      uint32_t size = rd32(&b[24]);
      ASSERT_GT(size, kUnitArea);
      ASSERT_LE(size, kFullSize);
      ASSERT_EQ(rd32(&b[4]), crc32_ieee(&b[8], size - 8)) << d;
      uint8_t* r = &b[kUnitArea + kCurrent];
      r[4] = 1;                       // FAILED
      be16(r + 432, rd16(r + 432) | 1);  // D000 latched
      be32(&b[4], crc32_ieee(&b[8], size - 8));
      ASSERT_EQ(::pwrite(fd, b.data(), b.size(), kCopy), ssize_t(b.size()));
      ::close(fd);
    }
  }
};

TEST_F(RestoreFlush, LinesAVolumeCannotTakeStayDirtyUntilItCan) {
  life(machine(4, false), [&] {
    ASSERT_NE(run("create 5 0,1,2,3 16M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  });
  zkhost::SimOptions o = machine(4, true);
  life_ending_in_a_cut(o, [&] {
    for (int d = 0; d < 4; ++d)
      if (!says("latency " + std::to_string(d) + " 5000", "ok")) return false;
    return says("write 0:0:0:0 0 256 7", "wrote 256 blocks") && says("write 0:0:0:0 1000 70 8", "wrote 70 blocks") &&
           says("write 0:0:0:0 5000 3 9", "wrote 3 blocks") && says("cachemem lines", " dirty 0x");
  });

  // A member missing: the flushes fail, and the start still ends.
  zkhost::SimOptions missing = o;
  missing.machine.empty_ports = 1u << 1;
  start(missing);
  EXPECT_TRUE(klog_has("load_cache_status: 12 dirty lines found"));
  EXPECT_NE(volumes().find("state LOOSE_CABLE"), std::string::npos) << volumes();
  run("sleep 10");
  EXPECT_EQ(dirty_lines(), 12u);
  EXPECT_EQ(run("check 0:0:0:0 0 8 7").rfind("error:", 0), 0u) << "the volume answers as LOOSE_CABLE does";
  earlier_run([] {});

  // Every drive present, the volume held FAILED by its latch.
  latch_unit_failed(4);
  start(o);
  EXPECT_TRUE(klog_has("load_cache_status: 12 dirty lines found"));
  EXPECT_NE(volumes().find("state FAILED"), std::string::npos) << volumes();
  run("sleep 10");
  EXPECT_EQ(dirty_lines(), 12u);
  ASSERT_NE(run("accept 0").find("accepted U00"), std::string::npos);
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return dirty_lines() == 0; })) << run("cachemem lines");
  expect_data();
}

// A unit whose member is present, while another unit waits for its drive:
// the held line falls in a zone never written, whose first write cannot be
// recorded during the wait, so it stays in the cache while the cache is
// off. The host and the console are refused rather than served the blocks
// the drive held before (or let write blocks the line would overwrite);
// with the other drive back the line reaches the drive and reads back.
TEST_F(RestoreFlush, AUnitWhoseHeldLinesWaitIsRefusedNotReadFromItsDrive) {
  life(machine(3, false), [&] {
    ASSERT_NE(run("create 0 0 8M").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 0 1 8M").find("created U01"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  });
  zkhost::SimOptions o = machine(3, true);
  life_ending_in_a_cut(o, [&] {
    return says("latency 0 5000", "ok") && says("write 0:0:0:0 100 8 5", "wrote 8 blocks");
  });

  zkhost::SimOptions away = o;
  away.machine.empty_ports = 1u << 1;
  start(away);
  EXPECT_NE(volumes().find("U01 RAID 0 drives 1 blocks 16384 strip 128 state LOOSE_CABLE"), std::string::npos)
      << volumes();
  // The host's reads and writes, and the console's, which go to the drives.
  const std::pair<const char*, const char*> refused[] = {
      {"check 0:0:0:0 100 8 5", "error: status 0x02"},
      {"check 0:0:0:0 0 8 0", "error: status 0x02"},
      {"write 0:0:0:0 100 8 6", "error: status 0x02"},
      {"console ciss read_10 unit=0 block=100 count=1", "block=0x64 count=0x1 status=0x04\n   Command 0x20 FAILED!"},
      {"console ciss write_10 unit=0 block=100 count=1", "block=0x64 count=0x1 status=0x04\n   Command 0x30 FAILED!"},
  };
  for (const auto& [command, answer] : refused) {
    std::string got = run(command);
    EXPECT_NE(got.find(answer), std::string::npos) << command << " -> " << got;
  }
  EXPECT_EQ(dirty_lines(), 1u);
  earlier_run([] {});

  start(o);
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return dirty_lines() == 0; })) << run("cachemem lines");
  EXPECT_EQ(run("check 0:0:0:0 100 8 5"), "check ok 8 blocks\n");
}

}  // namespace
