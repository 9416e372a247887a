// Surface analysis over a block that nothing can mend: once the media-error
// log holds it only as unfixable, the scan waits between passes as it does
// without errors instead of rescanning the volume back to back for ever.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bkgnd/bkgnd.h"
#include "rebuild/rebuild_fixture.h"

namespace {

class UnfixableBlock : public rebuildtest::RebuildTest {
 protected:
  bool unfixable_logged() {
    for (const media_error_entry& e : media_error_log)
      if (__atomic_load_n(&e.count, __ATOMIC_SEQ_CST) && e.drive == 0 && (e.flags & MEF_UNFIXABLE)) return true;
    return false;
  }
  u32 passes() { return __atomic_load_n(&unit_->surface_words[0], __ATOMIC_SEQ_CST); }
};

TEST_F(UnfixableBlock, DoesNotKeepTheSurfaceScanGoing) {
  start(zktest::volume_machine(3, 48ull << 20, zkplat::Clock::kJump));
  make("5", "0,1,2", 128, "4M");
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  write_whole(9);
  // A data block of member 0 that no longer reads, whatever is written to
  // it, met by a host read.
  uint64_t block = unit_->drive_offset + 300;
  int64_t lba = volume_block_holding(0, block);
  for (int tries = 0; tries < 2 && lba < 0; ++tries) lba = volume_block_holding(0, block += 128);
  ASSERT_GE(lba, 0);
  ASSERT_EQ(run("inject 0 " + std::to_string(block) + " 1 read"), "ok\n");
  EXPECT_TRUE(volume_.reads_back(static_cast<uint64_t>(lba), 1)) << "the other members supply it";
  ASSERT_EQ(run("surface delay 150"), "surface delay 150\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return unfixable_logged(); }, 1800 * 1000));
  // The volume's first pass initialises it; the next follows at once, as
  // the members' error counts changed while the first ran (the retest
  // logged the block again); then the volume waits its twelve hours.
  const u32 before = passes();
  ASSERT_EQ(run("skip 120"), "ok\n");
  EXPECT_LE(passes(), before + 2) << "the volume is rescanned back to back";
  EXPECT_TRUE(unfixable_logged());
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume)) << "the other members supply the block";
}

}  // namespace
