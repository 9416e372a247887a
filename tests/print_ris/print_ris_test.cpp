// The configuration console dump as the console shows it: a new volume's
// lines, a failed member served by a spare, mirrored groups in braces, the
// sizes and markers of a unit, and a controller without a configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/os.h"
#include "rebuild/rebuild_fixture.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/ris_services.h"

namespace {

class PrintRis : public rebuildtest::RebuildTest {
 protected:
  void SetUp() override { start(zktest::volume_machine(6, 96ull << 20, zkplat::Clock::kJump)); }

  // The console lines print_ris gives for the unit (64: all), as printed.
  std::vector<std::string> dump(u32 unit) {
    const uint64_t mark = kernel().klog().next_seq();
    print_ris(unit);
    std::vector<std::string> out;
    for (const auto& l : kernel().klog().lines_since(mark)) {
      std::string t = l.text;
      // "[MM/DD hh:mm:ss] " once the firmware's clock is set.
      if (t.size() > 17 && t[0] == '[' && t[16] == ']') t = t.substr(18);
      out.push_back(t);
    }
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

TEST_F(PrintRis, ANewVolumeIsPrintedWithItsDrivesSizesAndState) {
  run("create 5 0,1,2 64M");
  const auto lines = dump(64);
  EXPECT_TRUE(has(lines, "***** Configured logical drives (count=1) *****")) << joined(lines);
  EXPECT_TRUE(has(lines, "ccf=0x")) << joined(lines);
  for (const char* text : {"Array A Unit U00: RAID 5", "  U00 from 3 drives: D000 D001 D002",
                           "  stripsize=128 (64 KiB) volstate=OK datadrives=2 paritygroups=1 cache=disabled",
                           "  offset=0x0 logical_blocks=0x20000 (0 GiB)", "  uf=0x"})
    EXPECT_TRUE(has(lines, text)) << text << "\n" << joined(lines);
  // Only the configured unit has lines of its own.
  EXPECT_FALSE(has(lines, "U01")) << joined(lines);
}

TEST_F(PrintRis, AFailedMemberServedByASpareIsMarkedWithItsSpare) {
  make("5", "0,1,2", 128, "16M");
  ASSERT_EQ(run("spare 0 3"), "spares of U00 set\n");
  run("fail 1");
  ASSERT_TRUE(wait_for("Ending rebuild U00 D003 status=0x0"));
  const auto lines = dump(0);
  // A failed member's item begins with two blanks: the separator and its own.
  EXPECT_TRUE(has(lines, "  U00 from 3 drives: D000  D001[F][S=D003] D002")) << joined(lines);
  EXPECT_TRUE(has(lines, "  U00 spare status = 0x")) << joined(lines);
  EXPECT_TRUE(has(lines, "; spare drives: D003")) << joined(lines);
}

TEST_F(PrintRis, MirroredGroupsAreBracedAndLargeSizesShownInGiB) {
  make("5+1", "0,1,2,3,4,5", 128, "16M");
  ASSERT_NE(unit_, nullptr);
  auto drive_line = [&] {
    const auto lines = dump(0);
    for (const auto& l : lines)
      if (l.find("U00 from 6 drives:") != std::string::npos) return l;
    return joined(lines);
  };
  EXPECT_EQ(drive_line(), "  U00 from 6 drives: D000 D001 D002 D003 D004 D005");
  // The same drives as two parity groups of three: each group in braces.
  const u8 groups = unit_->parity_groups, per_group = unit_->drives_per_group;
  {
    OS_global_lock_guard g;
    unit_->parity_groups = 2;
    unit_->drives_per_group = 3;
  }
  const std::string grouped = drive_line();
  {
    OS_global_lock_guard g;
    unit_->parity_groups = groups;
    unit_->drives_per_group = per_group;
  }
  EXPECT_EQ(grouped, "  U00 from 6 drives: {D000 D001 D002},{D003 D004 D005}");

  // The size in GiB is the block count shifted right by 21; byte 495 of 0
  // shows 512-byte blocks.
  {
    OS_global_lock_guard g;
    unit_->blocks_on_volume = 1ull << 30;
  }
  const auto big = dump(0);
  {
    OS_global_lock_guard g;
    unit_->blocks_on_volume = 0x8000;
  }
  EXPECT_TRUE(has(big, "logical_blocks=0x40000000 (512 GiB)")) << joined(big);
  EXPECT_TRUE(has(big, " bsf=512 ")) << joined(big);
}

TEST_F(PrintRis, AnAbnormalStateAndAMissingConfigurationAreSaid) {
  make("1", "0,1", 128, "8M");
  ris_image* image;
  {
    OS_global_lock_guard g;
    abnormal_volume_state = 1;
  }
  EXPECT_TRUE(has(dump(64), "abnormal_volume_state=TRUE"));
  {
    OS_global_lock_guard g;
    abnormal_volume_state = 0;
    image = global_ris;
    global_ris = nullptr;
  }
  const auto none = dump(64);
  {
    OS_global_lock_guard g;
    global_ris = image;
  }
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none.front(), "global_ris=NULL");
}

}  // namespace
