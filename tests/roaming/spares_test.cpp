// Spare reassignment at load: spares that no longer fit the units they
// serve (now a data drive, gone, beyond drive 31, too small, of the wrong
// type) are replaced from the drives that belong to no unit, the smallest
// that fits first, and a spare's own drive found by its serial number
// wherever it sits now.
#include "ris/ris_fixture.h"
#include "ris/roaming.h"

namespace {

using ristest::Bytes;
using ristest::ImageReader;
using ristest::ImageWriter;
using ristest::RisTest;
using ristest::Volume;

constexpr uint64_t kSmallUnit = 1000;      // blocks per drive of a small unit
constexpr uint64_t kBigUnit = 900000;      // ... of a big one
constexpr uint64_t kSmallNeed = 0x800 + 65536 + kSmallUnit;

// A RAID 1 over two drives whose spares are listed, with its has-spares bit.
Volume mirror(std::vector<uint8_t> drives, std::vector<uint8_t> spares, uint64_t per_drive = kSmallUnit,
              uint8_t dt = 1) {
  Volume v = ristest::volume(FT_RAID1, std::move(drives), 1, 0x800);
  v.per_drive = per_drive;
  v.blocks = per_drive;
  v.spares = std::move(spares);
  v.spare_status = SPARE_STATUS_HAS_SPARES;
  v.dt = dt;
  return v;
}

class MovingSpares : public RisTest {
 protected:
  void SetUp() override {
    RisTest::SetUp();
    ristest::install_test_unit_state();
    swapped_cables = 0;
    more_swapped_cables = 0;
  }
  // The writer's copy on each member, and the other drives present as given
  // (capacity in blocks) without a copy.
  void boot_with(const ImageWriter& w, const std::vector<unsigned>& members,
                 const std::map<unsigned, uint64_t>& others = {}) {
    for (unsigned d : members) {
      add_drive(d);
      put_copy(d, w);
    }
    for (const auto& [d, blocks] : others) add_drive(d, blocks);
    set_nvram_signature(w.signature);
    load();
    ASSERT_NE(global_ris, nullptr);
  }
  bool spare(unsigned u, unsigned d) { return bitmap_test(unit(u).spare_bitmap, d); }
  std::vector<unsigned> spares(unsigned u) {
    std::vector<unsigned> out;
    for (unsigned d = 0; d < 256; ++d)
      if (spare(u, d)) out.push_back(d);
    return out;
  }
};

// Which drive replaces a spare that no longer fits.
TEST_F(MovingSpares, ASpareThatNoLongerFitsIsReplaced) {
  struct Case {
    const char* name;
    std::vector<uint8_t> spares;           // of unit 0, a mirror on 0 and 1
    std::map<unsigned, uint64_t> present;  // drives present besides 0 and 1, without a copy
    std::map<unsigned, std::string> was_spare;  // device entries of spares, by serial
    std::vector<unsigned> after;
  };
  const Case cases[] = {
      {"an absent spare, one free drive", {3}, {{2, 1'000'000}}, {}, {2}},
      {"two free drives: the smaller that fits", {3}, {{5, 2'000'000}, {6, 1'000'000}, {7, 60'000}}, {}, {6}},
      {"a spare too small for the unit", {3}, {{3, 60'000}, {5, 1'000'000}}, {}, {5}},
      // Its own drive at another position, by its serial number, even when
      // smaller than the unit needs and another drive would fit.
      {"the lost spare found at drive 7", {4}, {{5, 1'000'000}, {7, 60'000}}, {{4, "SERIAL07"}}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global_ris = nullptr;
    swapped_cables = 0;
    for (unsigned d = 0; d < 8; ++d) {
      remove_drive(d);
      drives_[d].blocks.clear();
    }
    ImageWriter w;
    w.unit(0) = mirror({0, 1}, c.spares);
    for (const auto& [d, serial] : c.was_spare) w.devices[d] = {serial, RIS_DEV_SPARE};
    boot_with(w, {0, 1}, c.present);
    EXPECT_EQ(spares(0), c.after);
    EXPECT_EQ(swapped_cables & SC_MOVED, SC_MOVED);
    EXPECT_TRUE(klog_has("MoveSpares: spare drive reassignment triggered"));
    EXPECT_TRUE(klog_has("load_config() RIS Update needed, Moved Spare D032"));
    EXPECT_FALSE(klog_has("Spare Exchange Attempt"));
    // A spare large enough waits in the unit (one too small is failed by
    // the load's capacity check that follows).
    for (unsigned d : c.after)
      if (drive_params[d].capacity >= kSmallNeed) {
        EXPECT_EQ(unit(0).unit_drive_state[d], 2) << d;
      }
    // The save that follows writes the new spare to the drives.
    Bytes b = get(0, RIS_PLACE);
    ImageReader r(b);
    for (unsigned d : c.after) EXPECT_TRUE(r.spare(0, d)) << d;
    for (uint8_t d : c.spares) EXPECT_FALSE(r.spare(0, d)) << int(d);
  }
}

// A spare that is now a data drive of another unit leaves every spare
// bitmap; with no free drive to take its place the load reports it.
TEST_F(MovingSpares, ASpareThatBecameADataDriveLeaves) {
  ImageWriter w;
  w.unit(0) = mirror({0, 1}, {4});
  w.unit(1) = ristest::volume(FT_RAID0, {4}, 1, 0x800);
  w.unit(1).identifier = 0x55;
  boot_with(w, {0, 1, 4});
  EXPECT_TRUE(spares(0).empty());
  EXPECT_EQ(swapped_cables & SC_MOVED, SC_MOVED);
  EXPECT_EQ(more_swapped_cables & MSC_SPARE_LOST, MSC_SPARE_LOST);
  EXPECT_EQ(unit(1).volume_state, VOL_STATE_OK);
}

// An absent spare that still serves a failed unit stays, and alone causes
// no reassignment; what an earlier load reported of lost spares is gone.
TEST_F(MovingSpares, AnAbsentSpareOfAFailedUnitStays) {
  more_swapped_cables = MSC_SPARE_LOST;
  ImageWriter w;
  w.unit(0) = mirror({0, 1}, {3});
  w.unit(0).state = VOL_STATE_FAILED;
  w.unit(0).drive_state = {{0, DRIVE_FAILED}, {1, DRIVE_FAILED}};
  w.unit(1) = ristest::volume(FT_RAID0, {5}, 1, 0x800);
  w.unit(1).identifier = 0x55;
  boot_with(w, {5}, {{2, 1'000'000}});
  EXPECT_EQ(spares(0), (std::vector<unsigned>{3}));
  EXPECT_FALSE(klog_has("MoveSpares"));
  EXPECT_EQ(more_swapped_cables, 0);
}

// A big unit whose spare is gone finds no drive large enough, while a small
// unit has an oversized spare: that spare is released for the big unit,
// and the small unit takes the free drive; only these two reassignments
// print their line.
TEST_F(MovingSpares, AnOversizedSpareIsExchanged) {
  ImageWriter w;
  w.unit(0) = mirror({0, 1}, {3});
  w.unit(1) = mirror({5, 6}, {7}, kBigUnit);
  w.unit(1).identifier = 0x55;
  w.unit(1).offset = 0x800;
  boot_with(w, {0, 1, 5, 6}, {{2, 100'000}, {3, 2'000'000}});
  EXPECT_EQ(spares(0), (std::vector<unsigned>{2}));
  EXPECT_EQ(spares(1), (std::vector<unsigned>{3}));
  EXPECT_TRUE(klog_has("Spare Exchange Attempt: Oversized spare 0x3 of volume map 0x1 released"));
  EXPECT_TRUE(klog_has("   Spare at 0x3 re-assigned to volume map 0x2"));
  EXPECT_TRUE(klog_has("   Spare at 0x2 re-assigned to volume map 0x1"));
}

// A spare map of drive-type rule 8 (SATA) is served after the maps any
// drive fits: the one free drive goes to the unit of rule 0 even though
// the SATA unit needs more.
TEST_F(MovingSpares, AnyDriveMapsAreServedBeforeSataMaps) {
  ImageWriter w;
  w.unit(0) = mirror({0, 1}, {3}, 200'000, 8);
  w.unit(1) = mirror({5, 6}, {7}, kSmallUnit, 1);
  w.unit(1).identifier = 0x55;
  w.unit(1).offset = 0x40000;
  boot_with(w, {0, 1, 5, 6}, {{2, 1'000'000}});
  EXPECT_EQ(spares(1), (std::vector<unsigned>{2}));
  EXPECT_EQ(spares(0), (std::vector<unsigned>{3}));
}

// A spare taken for another unit that was too small for its own units
// leaves them; the spare it replaced takes its place there only when it
// fits them (here it is gone, so the place stays empty).
TEST_F(MovingSpares, AReplacedSpareJoinsOnlyUnitsItFits) {
  ImageWriter w;
  w.unit(0) = mirror({0, 1}, {3});
  w.unit(1) = mirror({5, 6}, {2}, kBigUnit);
  w.unit(1).identifier = 0x55;
  boot_with(w, {0, 1, 5, 6}, {{2, 100'000}});
  EXPECT_EQ(spares(0), (std::vector<unsigned>{2}));
  EXPECT_TRUE(spares(1).empty());
}

// A unit of an unknown drive type stops the reassignment with an alert and
// no change reported; a spare already taken out (a data drive now) stays
// out, and the next save writes that.
TEST_F(MovingSpares, AnUnknownDriveTypeStopsTheReassignment) {
  ImageWriter w;
  w.unit(0) = mirror({0, 1}, {4});
  w.unit(1) = mirror({5, 6}, {7});
  w.unit(1).identifier = 0x55;
  w.unit(1).dt = 9;
  w.unit(2) = ristest::volume(FT_RAID0, {4}, 1, 0x800);
  w.unit(2).identifier = 0x56;
  for (unsigned d : {0u, 1u, 4u, 5u, 6u}) {
    add_drive(d);
    put_copy(d, w);
  }
  install(w);
  drive_ris_data records[RIS_MAX_DRIVES] = {};
  u32 result = 1;
  in_parse([&] { result = MoveSpares(records); });
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(klog_has("Invalid drive type in logical."));
  EXPECT_FALSE(spare(0, 4));
  save();
  Bytes b = get(0, RIS_PLACE);
  EXPECT_FALSE(ImageReader(b).spare(0, 4));
}

// The drive-type rule of a volume for rotating and solid-state SATA and SAS drives.
TEST_F(MovingSpares, DriveTypeRules) {
  add_drive(0);
  add_drive(1);
  drive_params[1].rpm = 1;
  add_drive(2);
  device(2).PALDeviceType = PAL_DEVICE_SAS;
  const char* expect[] = {
      // mix 0..8 for drives 0 (SATA), 1 (SATA SSD), 2 (SAS)
      "111", "111", "001", "100", "010", "000", "010", "001", "110",
  };
  for (u32 mix = 0; mix <= 8; ++mix)
    for (u32 d = 0; d < 3; ++d)
      EXPECT_EQ(DriveTypeCompatibilityCheck(d, mix), u32(expect[mix][d] - '0')) << "mix " << mix << " drive " << d;
  EXPECT_EQ(DriveTypeCompatibilityCheck(0, 9), 0u);
  EXPECT_TRUE(klog_has("Invalid drive type in logical."));
}

}  // namespace
