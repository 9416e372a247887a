// Roaming at load: drives found at other positions than their copies were
// written to, arrays brought from another controller, and the check that
// drops a configuration whose units clash. Copies are made by the
// test-side writer on the drives' reserved areas, as the load reads them.
#include "ris/ris_fixture.h"
#include "ris/roaming.h"

namespace {

using ristest::Bytes;
using ristest::ImageReader;
using ristest::ImageWriter;
using ristest::RisTest;
using ristest::Volume;

// A RAID 5 unit over drives 0-2.
ImageWriter raid5(uint32_t signature = 0x5A4B0001, std::vector<uint8_t> drives = {0, 1, 2}) {
  ImageWriter w;
  w.signature = signature;
  w.counter = 10;
  Volume& v = w.unit(0);
  v.state = VOL_STATE_OK;
  v.ft = FT_RAID5;
  v.drives = std::move(drives);
  v.primary = 2;
  v.offset = 0x800;
  v.per_drive = 100000;
  v.blocks = 200000;
  v.identifier = 0x11223344;
  return w;
}

class Roaming : public RisTest {
 protected:
  void SetUp() override {
    RisTest::SetUp();
    ristest::install_test_unit_state();
    swapped_cables = 0;
  }
  size_t writes_to(unsigned d) { return drives_[d].count(OP_WRITE_10) + drives_[d].count(OP_WRITE_16); }
  size_t all_writes() {
    size_t n = 0;
    for (unsigned d = 0; d < 32; ++d) n += writes_to(d);
    return n;
  }
  std::vector<uint8_t> list(unsigned u) {
    const logical_data& ld = unit(u);
    return std::vector<uint8_t>(ld.drive_list, ld.drive_list + ld.drive_count);
  }
};

// Drives carried to other positions with the power off, as a single move,
// an exchange of two members and a cycle of three: each drive's place in
// the unit follows it, whatever the order of the moves, and the unit stays
// OK without a rebuild; the save writes the new places to every member.
TEST_F(Roaming, MovedMembersKeepTheirPlaceInTheUnit) {
  struct Case {
    const char* name;
    std::map<unsigned, unsigned> moved;  // slot written to -> where the drive sits now
    std::vector<uint8_t> list;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {"drive 1 to 3", {{1, 3}}, {0, 3, 2}, {"MoveDrive: D003 was previously in position D001"}},
      {"1 and 2 exchanged",
       {{1, 2}, {2, 1}},
       {0, 2, 1},
       {"MoveDrive: D001 was previously in position D002", "MoveDrive: D002 was previously in position D001"}},
      {"0 to 1 to 2 to 0",
       {{0, 1}, {1, 2}, {2, 0}},
       {1, 2, 0},
       {"MoveDrive: D001 was previously in position D000", "MoveDrive: D000 was previously in position D002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global_ris = nullptr;
    swapped_cables = 0;
    for (unsigned d = 0; d < 4; ++d) {
      remove_drive(d);
      drives_[d].blocks.clear();
      drives_[d].commands.clear();
    }
    ImageWriter w = raid5();
    for (unsigned slot = 0; slot < 3; ++slot) {
      unsigned at = c.moved.count(slot) ? c.moved.at(slot) : slot;
      add_drive(at);
      put_copy(at, w, int(slot));
    }
    set_nvram_signature(w.signature);
    load();
    ASSERT_NE(global_ris, nullptr);
    EXPECT_EQ(swapped_cables & (SC_MOVED | SC_DROPPED), SC_MOVED);
    EXPECT_EQ(list(0), c.list);
    EXPECT_EQ(unit(0).volume_state, VOL_STATE_OK);
    for (uint8_t d : c.list) {
      EXPECT_EQ(unit(0).unit_drive_state[d], DRIVE_OK) << int(d);
      EXPECT_EQ(unit(0).spare_map[d], d) << int(d);
      EXPECT_EQ(global_ris->array_config.global_drive_state[d], DRIVE_OK) << int(d);
    }
    for (const char* line : c.lines) EXPECT_TRUE(klog_has(line)) << line;
    for (uint8_t d : c.list) {
      Bytes b = get(d, RIS_PLACE);
      ImageReader r(b);
      EXPECT_EQ(r.slot(), d);
      EXPECT_EQ(r.drives(0), c.list);
    }
  }
}

// A spare that serves a failed member moved: it still serves that member
// at its new position, and the position it left is empty.
TEST_F(Roaming, AMovedSpareStillServesItsMovedMember) {
  ImageWriter w = raid5();
  Volume& v = w.unit(0);
  v.spares = {4};
  v.served_by[1] = 4;
  v.drive_state[1] = DRIVE_FAILED;
  v.drive_state[4] = DRIVE_OK;
  w.global_state[1] = DRIVE_FAILED;
  w.global_state[4] = DRIVE_OK;
  for (unsigned slot : {0u, 2u}) {
    add_drive(slot);
    put_copy(slot, w);
  }
  add_drive(6);
  put_copy(6, w, 4);  // the spare, from 4 to 6
  set_nvram_signature(w.signature);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_TRUE(klog_has("MoveDrive: D006 was previously in position D004"));
  EXPECT_EQ(list(0), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(unit(0).spare_map[1], 6);
  EXPECT_EQ(unit(0).unit_drive_state[6], DRIVE_OK);
  EXPECT_TRUE(bitmap_test(unit(0).spare_bitmap, 6));
  EXPECT_FALSE(bitmap_test(unit(0).spare_bitmap, 4));
  EXPECT_EQ(unit(0).spare_map[4], 4);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_OK);
}

// A failed member's drive back at another position, without a voting
// copy (it missed the saves while it was out): the member follows it by
// the serial number the image keeps for the position, and it is to be
// rebuilt there. A drive with that serial number that now carries another
// configuration's copy belongs to that configuration and is not taken.
TEST_F(Roaming, AMemberBackAtAnotherPositionFollowsItsDrive) {
  struct Case {
    const char* name;
    bool foreign_copy;
    std::vector<uint8_t> list;
  };
  const Case cases[] = {
      {"no copy", false, {0, 5, 2}},
      {"another configuration's copy", true, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global_ris = nullptr;
    swapped_cables = 0;
    for (unsigned d = 0; d < 6; ++d) {
      remove_drive(d);
      drives_[d].blocks.clear();
    }
    ImageWriter w = raid5();
    w.unit(0).state = VOL_STATE_DEGRADED;
    w.unit(0).drive_state[1] = DRIVE_FAILED;
    w.global_state[1] = DRIVE_FAILED;
    w.devices[1] = {"SERIAL05", RIS_DEV_CONFIGURED};
    for (unsigned d : {0u, 2u}) {
      add_drive(d);
      put_copy(d, w);
    }
    add_drive(5);
    if (c.foreign_copy) {
      ImageWriter foreign;
      foreign.signature = 0x22220002;
      foreign.unit(0) = ristest::volume(FT_RAID0, {5}, 1, 0x800);
      put_copy(5, foreign);
    }
    set_nvram_signature(w.signature);
    const char* move = "MoveDrive: D005 was previously in position D001";
    size_t moves = kernel_->klog().count(move);
    load();
    ASSERT_NE(global_ris, nullptr);
    EXPECT_EQ(swapped_cables & SC_DROPPED, 0);
    EXPECT_EQ(list(0), c.list);
    EXPECT_EQ(kernel_->klog().count(move), moves + (c.foreign_copy ? 0 : 1));
    if (!c.foreign_copy) {
      EXPECT_EQ(unit(0).unit_drive_state[5], DRIVE_REBUILDING);
    } else {
      EXPECT_EQ(list(1), (std::vector<uint8_t>{5}));
    }
  }
}

// The drives of a RAID 5 from another controller, put into ports 3-5 of a
// controller that has its own RAID 1 on 0 and 1: the RAID 5 becomes U01 on
// 3, 4, 5 with its states, and the load says a volume was added.
TEST_F(Roaming, AForeignArrayIsAddedAsTheNextUnit) {
  ImageWriter mine;
  mine.signature = 0x11110001;
  Volume& m = mine.unit(0);
  m = ristest::volume(FT_RAID1, {0, 1}, 1, 0x800);
  m.identifier = 0x77;
  ImageWriter foreign = raid5(0x22220002);
  foreign.cache_flags = 1;
  for (unsigned d = 0; d < 2; ++d) {
    add_drive(d);
    put_copy(d, mine);
  }
  for (unsigned d = 3; d < 6; ++d) {
    add_drive(d);
    put_copy(d, foreign, int(d - 3));
  }
  set_nvram_signature(mine.signature);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(swapped_cables & (SC_VOLUME_ADDED | SC_ARRAY_NOT_FITTED | SC_DROPPED), SC_VOLUME_ADDED);
  EXPECT_EQ(list(0), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(list(1), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(unit(1).unit_identifier, 0x11223344u);
  EXPECT_EQ(unit(1).volume_state, VOL_STATE_OK);
  for (unsigned d = 3; d < 6; ++d) {
    EXPECT_EQ(unit(1).unit_drive_state[d], DRIVE_OK);
    EXPECT_EQ(global_ris->array_config.global_drive_state[d], DRIVE_OK);
  }
  for (unsigned d = 0; d < 3; ++d) EXPECT_EQ(unit(1).unit_drive_state[d], DRIVE_FAILED) << d;
  EXPECT_EQ(global_ris->array_config.configured_units, 2);
  EXPECT_EQ(global_ris->array_config.configured_drives, 5);
  EXPECT_FALSE(unit_bit(global_ris->ctlr.unit_cache_disabled, 1));
  EXPECT_EQ(volume_added(), SC_VOLUME_ADDED);
  // Every drive of both units now holds the one configuration.
  for (unsigned d : {0u, 1u, 3u, 4u, 5u}) {
    Bytes b = get(d, RIS_PLACE);
    ImageReader r(b);
    EXPECT_EQ(r.signature(), mine.signature) << d;
    EXPECT_EQ(r.drives(1), (std::vector<uint8_t>{3, 4, 5})) << d;
  }
}

// With eight units configured the foreign array does not fit: it is left
// out with 0x20 and the eight load.
TEST_F(Roaming, AForeignArrayThatDoesNotFitIsLeftOut) {
  ImageWriter mine;
  mine.signature = 0x11110001;
  for (unsigned u = 0; u < 8; ++u) {
    mine.unit(u) = ristest::volume(FT_RAID0, {uint8_t(u)}, 1, 0x800);
    mine.unit(u).identifier = 0x100 + u;
  }
  ImageWriter foreign = raid5(0x22220002);
  for (unsigned d = 0; d < 8; ++d) {
    add_drive(d);
    put_copy(d, mine);
  }
  for (unsigned d = 8; d < 11; ++d) {
    add_drive(d);
    put_copy(d, foreign, int(d - 8));
  }
  set_nvram_signature(mine.signature);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(swapped_cables & (SC_VOLUME_ADDED | SC_ARRAY_NOT_FITTED), SC_ARRAY_NOT_FITTED);
  for (unsigned u = 0; u < 8; ++u) EXPECT_EQ(list(u), (std::vector<uint8_t>{uint8_t(u)})) << u;
  EXPECT_EQ(get_logical_volume_state(8), VOL_STATE_UNUSED);
  EXPECT_EQ(global_ris->array_config.configured_units, 8);
}

// A unit whose drives carry a copy of another signature with the same
// layout (a copy that branched off): the drives' record replaces the
// loaded one, and the unit is marked for its old cache lines to go.
TEST_F(Roaming, ABranchedCopyOfAFailedUnitIsReMerged) {
  ImageWriter mine;
  mine.signature = 0x11110001;
  mine.unit(0) = ristest::volume(FT_RAID1, {0, 1}, 1, 0x800);
  mine.unit(0).identifier = 0x77;
  mine.unit(0).state = VOL_STATE_FAILED;
  mine.unit(0).drive_state = {{0, DRIVE_FAILED}, {1, DRIVE_FAILED}};
  mine.global_state = {{0, DRIVE_FAILED}, {1, DRIVE_FAILED}};
  mine.unit(1) = ristest::volume(FT_RAID0, {2}, 1, 0x800);
  mine.unit(1).identifier = 0x78;
  ImageWriter branch;
  branch.signature = 0x33330003;
  branch.unit(0) = ristest::volume(FT_RAID1, {0, 1}, 1, 0x800);
  branch.unit(0).identifier = 0x77;
  for (unsigned d = 0; d < 3; ++d) {
    add_drive(d);
    put_copy(d, d < 2 ? branch : mine);
  }
  set_nvram_signature(mine.signature);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_TRUE(klog_has("Re-merging previously branched unit 0"));
  EXPECT_TRUE(unit_bit(remerged_units_needing_cache_invalidation, 0));
  EXPECT_EQ(list(0), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(unit(0).unit_drive_state[0], DRIVE_OK);
  EXPECT_EQ(unit(0).unit_drive_state[1], DRIVE_OK);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_OK);
  EXPECT_EQ(list(1), (std::vector<uint8_t>{2}));
}

// Units that clash on a drive drop the whole configuration: nothing is
// installed and nothing written to the drives.
TEST_F(Roaming, UnitsThatClashOnADriveDropTheConfiguration) {
  struct Case {
    const char* name;
    std::function<void(ImageWriter&)> make;
  };
  const Case cases[] = {
      {"two units over the same blocks of drive 1",
       [](ImageWriter& w) {
         w.unit(1) = ristest::volume(FT_RAID0, {1, 3}, 2, 0x800);
         w.unit(1).identifier = 0x55;
       }},
      {"a data drive that is another unit's spare",
       [](ImageWriter& w) {
         w.unit(1) = ristest::volume(FT_RAID0, {3}, 1, 0x800);
         w.unit(1).identifier = 0x55;
         w.unit(1).spares = {1};
       }},
      {"a drive listed twice", [](ImageWriter& w) { w.unit(0).drives = {0, 1, 1}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global_ris = nullptr;
    swapped_cables = 0;
    ImageWriter w = raid5();
    c.make(w);
    for (unsigned d = 0; d < 4; ++d) {
      add_drive(d);
      drives_[d].blocks.clear();
      drives_[d].commands.clear();
      put_copy(d, w);
    }
    set_nvram_signature(w.signature);
    load();
    EXPECT_EQ(global_ris, nullptr);
    EXPECT_EQ(swapped_cables & SC_DROPPED, SC_DROPPED);
    EXPECT_EQ(all_writes(), 0u);
  }
}

}  // namespace
