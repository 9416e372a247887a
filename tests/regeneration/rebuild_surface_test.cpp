// The rebuild choice and steps, and the surface steps, on units written
// through their mapper: a rebuilt drive ends up holding what its level
// needs, and a scan finds and mends copies or parity that disagree.
#include "bkgnd/bkgnd.h"
#include "bkgnd/surface.h"
#include "parse/event_log.h"
#include "regeneration/regeneration_fixture.h"

namespace regentest {
namespace {

class Rebuild : public RegenerationTest {
 protected:
  // Scribbles over a drive's part of the unit.
  void scribble(u8 drive) {
    std::vector<u8> junk(static_cast<size_t>(unit_.blocks_per_drive) * kBlock, 0x5A);
    media_->write(drive, unit_.drive_offset, static_cast<u32>(unit_.blocks_per_drive), junk.data());
  }
  // Rebuilds the whole drive range in steps of `step` blocks; the last result.
  u32 rebuild_all(logical_data* unit, u32 step) {
    u32 result = 0;
    for (u64 b = unit->drive_offset; b < unit->drive_offset + unit->blocks_per_drive && result == 0; b += step) {
      rebuild_progress* rp = rebuild_position();
      rp->current_block = static_cast<u32>(b);
      rp->step_blocks = step;
      as_task(TASK_BKGND, [&] { result = raid_api[unit->fault_tolerance].rebuild_iteration(); });
    }
    return result;
  }
};

TEST_F(Rebuild, TheChosenDriveIsRebuiltWithWhatItsLevelNeeds) {
  struct Case {
    const char* name;
    UnitLayout layout;
    u8 drive;
    u8 source;  // 255: from parity
  } cases[] = {
      {"raid1", {FT_RAID1, 4, 2, 64, 1, 0, 0, 0, 512}, 3, 1},
      {"nway", {FT_NWAY, 3, 1, 64, 1, 0, 0, 0, 512}, 0, 1},
      {"raid5", {FT_RAID5, 4, 3, 64, 1, 0, 0, 0, 512}, 1, 255},
      {"raid51", {FT_RAID51, 6, 2, 64, 1, 0, 0, 0, 512}, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.layout);
    ASSERT_EQ(write(0, static_cast<u32>(unit_.blocks_on_volume), 3), 0);
    scribble(c.drive);
    unit_.unit_drive_state[c.drive] = DRIVE_REBUILDING;
    unit_.volume_state = VOL_STATE_REBUILDING;
    rebuild_progress* rp = rebuild_range(&unit_, 0, 128);
    raid_api[c.layout.ft].rebuild_init(&unit_);
    EXPECT_EQ(rp->drive_rebuilding, c.drive);
    EXPECT_EQ(rp->source_drive, c.source);
    EXPECT_EQ(rebuild_all(&unit_, 128), 0u);
    unit_.unit_drive_state[c.drive] = DRIVE_OK;
    unit_.volume_state = VOL_STATE_OK;
    if (c.layout.ft == FT_RAID5 || c.layout.ft == FT_RAID51) {
      EXPECT_EQ(first_inconsistent_row(), -1);
    }
    if (c.layout.ft != FT_RAID5) {
      EXPECT_TRUE(copies_equal());
    }
    EXPECT_TRUE(reads_back(0, static_cast<u32>(unit_.blocks_on_volume)));
  }
}

TEST_F(Rebuild, AnUnreadableSourceIsReplacedByAnotherCopy) {
  use({FT_NWAY, 3, 1, 64, 1, 0, 0, 0, 256});
  ASSERT_EQ(write(0, 256, 5), 0);
  scribble(2);
  unit_.unit_drive_state[2] = DRIVE_REBUILDING;
  unit_.volume_state = VOL_STATE_REBUILDING;
  rebuild_progress* rp = rebuild_range(&unit_, 0, 256);
  raid_api[FT_NWAY].rebuild_init(&unit_);
  ASSERT_EQ(rp->drive_rebuilding, 2);
  ASSERT_EQ(rp->source_drive, 0);
  fail_drive_io(0);
  EXPECT_EQ(rebuild_all(&unit_, 256), 0u);
  heal_drive_io();
  EXPECT_TRUE(media_->strip(2, 0, 256) == media_->strip(1, 0, 256));
}

TEST_F(Rebuild, AStepStopsWhenItsTargetIsNoLongerRebuilding) {
  use({FT_RAID1, 2, 1, 64, 1, 0, 0, 0, 256});
  ASSERT_EQ(write(0, 256, 5), 0);
  scribble(1);
  unit_.unit_drive_state[1] = DRIVE_REBUILDING;
  rebuild_progress* rp = rebuild_range(&unit_, 0, 64);
  raid_api[FT_RAID1].rebuild_init(&unit_);
  ASSERT_EQ(rp->drive_rebuilding, 1);
  unit_.unit_drive_state[1] = DRIVE_FAILED;
  media_->clear_log();
  EXPECT_EQ(rebuild_all(&unit_, 64), WORKER_STOPPED);
  EXPECT_TRUE(media_->log().empty()) << "nothing is read or written";
}

class Surface : public RegenerationTest {
 protected:
  u32 scan(logical_data* unit, u64 block, u32 count) {
    u32 r = 99;
    as_task(TASK_BKGND, [&] { r = raid_api[unit->fault_tolerance].surface_iteration(kUnit, block, count); });
    return r;
  }
};

TEST_F(Surface, ACheckFindsBadParityReportsItAndRepairsIt) {
  use({FT_RAID5, 4, 3, 64, 1, 0, 0, 0, 512});
  ASSERT_EQ(write(0, static_cast<u32>(unit_.blocks_on_volume), 11), 0);
  logical_data* unit = install_unit();
  unit->srf = 0x01;  // consistency check pending
  u8 parity = unit->drive_list[get_parity_drive_index(unit, 1)];
  std::vector<u8> junk(kBlock, 0x33);
  media_->write(parity, 64 + 5, 1, junk.data());
  ASSERT_EQ(first_inconsistent_row(), 1);
  EXPECT_EQ(scan(unit, 0, 64), 0u);
  EXPECT_FALSE(kernel().klog().contains("Inconsistent parity")) << "row 0 is consistent";
  EXPECT_EQ(scan(unit, 64, 64), 0u);
  EXPECT_TRUE(kernel().klog().contains("Inconsistent parity, U00 LBA=0xC0 count=0x40"));
  EXPECT_TRUE(kernel().klog().contains("Parity inconsistency repaired, U00 LBA=0xC0 count=0x40"));
  EXPECT_EQ(unit->surface_words[3], 1u);
  EXPECT_TRUE(unit->srf & 0x02);
  EXPECT_EQ(first_inconsistent_row(), -1);
  std::memcpy(&unit_, unit, sizeof unit_);
  EXPECT_TRUE(reads_back(0, static_cast<u32>(unit_.blocks_on_volume)));
}

TEST_F(Surface, MirrorCopiesAreMadeEqualAndAMismatchIsReportedWhenChecking) {
  use({FT_RAID1, 2, 1, 64, 1, 0, 0, 0, 256});
  ASSERT_EQ(write(0, 256, 13), 0);
  logical_data* unit = install_unit();
  std::vector<u8> junk(kBlock, 0x44);
  media_->write(1, 10, 1, junk.data());
  zktest::configuration_image().ctlr.mscf = 0x10;
  unit->srf = 0x01;
  EXPECT_EQ(scan(unit, 0, 64), 0u);
  EXPECT_TRUE(kernel().klog().contains("Inconsistent mirrored drives, U00 LBA=0x0 count=0x40"));
  EXPECT_TRUE(kernel().klog().contains("Inconsistent mirrors may be normal due to OS page files"));
  EXPECT_TRUE(unit->srf & 0x02);
  EXPECT_FALSE(copies_equal()) << "a pending check reports without repairing";
  unit->srf = 0;
  EXPECT_EQ(scan(unit, 0, 64), 0u);
  EXPECT_TRUE(copies_equal()) << "an early pass copies the first copy over the others";
  zktest::configuration_image().ctlr.mscf = 0;
}

// Read errors of a scan on a whole unit: each is reported while the pass
// began with the unit's errors not yet reported; none once it began with
// them reported. The unit's own flags record them either way.
TEST_F(Surface, EveryReadErrorOfAPassIsReportedUnlessThePassBeganReported) {
  use({FT_RAID5, 3, 2, 64, 1, 0, 0, 0, 512});
  ASSERT_EQ(write(0, static_cast<u32>(unit_.blocks_on_volume), 19), 0);
  logical_data* unit = install_unit();
  unit->surface_words[0] = 100;  // early passes done: rows are checked
  // Two members that cannot be read: nothing rebuilds what they hold.
  fail_drive_io(unit->drive_list[1]);
  fail_drive_io(unit->drive_list[2]);
  for (u8 began : {0x00, 0x10}) {
    SCOPED_TRACE(int(began));
    // A pass on the unit that began with these flags.
    surface_analysis_running = 1;
    sa.current_volume = kUnit;
    sa.flags_copy = began;
    unit->srf = 0;
    u32 before = total_events_logged;
    EXPECT_EQ(scan(unit, 0, 64), 4u);
    EXPECT_EQ(scan(unit, 64, 64), 4u);
    EXPECT_EQ(total_events_logged - before, began ? 0u : 2u);
    EXPECT_EQ(unit->srf & 0x30, 0x30);
  }
  heal_drive_io();
  surface_analysis_running = 0;
}

TEST_F(Surface, MajorityOfThreeCopiesWins) {
  use({FT_NWAY, 3, 1, 64, 1, 0, 0, 0, 256});
  ASSERT_EQ(write(0, 256, 17), 0);
  logical_data* unit = install_unit();
  unit->surface_words[0] = 100;  // early passes done: compare and fix
  std::vector<u8> junk(kBlock, 0x55);
  media_->write(0, 3, 1, junk.data());  // the first copy is the odd one
  EXPECT_EQ(scan(unit, 0, 64), 0u);
  EXPECT_TRUE(media_->strip(0, 0, 64) == media_->strip(1, 0, 64));
  EXPECT_TRUE(media_->strip(0, 0, 64) == std::vector<u8>(image_.begin(), image_.begin() + 64 * kBlock));
}

}  // namespace
}  // namespace regentest
