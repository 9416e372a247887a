// The layout reports: GET_RAID_LAYOUT_MAP (controller command 0xC8) as the
// host reads it, its console print, the console's reverse lookup of a drive
// block, and the stop on a level that has no parity rule.
#include <thread>

#include "emulation/emulation_fixture.h"
#include "project_marlow/lockup.h"
#include "raid/layout_map.h"
#include "support/test_adapter.h"

namespace {

using emultest::Bytes;
using emultest::EmulationTest;

u32 le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
u32 le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
u64 le64(const Bytes& b, size_t at) { return le32(b, at) | static_cast<u64>(le32(b, at + 4)) << 32; }

class LayoutMap : public EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    hold_background();
    adapter_ = std::make_unique<zktest::TestAdapter>();
    for (u32 d = 0; d < 10; ++d) adapter_->add_drive(d);  // handle of drive d: 0x100 + d
  }
  void TearDown() override {
    zktest::stop_machine_then(adapter_, current_lockup_code || kernel().fatal().happened(),
                              [this] { EmulationTest::TearDown(); });
  }

  // RAID 5 over drives 4, 3, 2, 1, 0 (in that order); drive 9 serves member 2.
  logical_data& raid5(u8 unit) {
    logical_data& ld = add_volume(unit, 0x3000);
    ld.fault_tolerance = 3;
    ld.drive_count = 5;
    ld.primary_drive_count = 4;
    ld.parity_groups = 1;
    ld.drives_per_group = 5;
    ld.parity_drives_per_group = 1;
    for (u8 j = 0; j < 5; ++j) ld.drive_list[j] = static_cast<u8>(4 - j);
    ld.spare_map[2] = 9;
    ld.drive_offset = 0x800;
    ld.blocks_per_drive = 0x100000;
    ld.physical_block_shift = 3;
    ld.parity_shift_factor = 1;
    ld.uef = 0x01;
    return ld;
  }
  Bytes layout(u8 unit, u16 length) {
    Bytes cdb = {0x26, unit, 0, 0, 0, 0, 0xC8, static_cast<u8>(length >> 8), static_cast<u8>(length), 0};
    return command(emultest::controller_lun(), cdb, length).data;
  }

  std::unique_ptr<zktest::TestAdapter> adapter_;
};

TEST_F(LayoutMap, ARaid5MapNamesEachRowsDataAndParityDrives) {
  raid5(2);
  Bytes map = layout(2, 0x400);
  EXPECT_EQ(le32(map, 0), 64u + 8 * 25);
  EXPECT_EQ(le32(map, 4), 512u);
  EXPECT_EQ(le64(map, 8), 0x3000u);
  EXPECT_EQ(map[16], 3);        // physical block shift
  EXPECT_EQ(map[17], 1);        // rotation shift
  EXPECT_EQ(le16(map, 18), 128u);
  EXPECT_EQ(le64(map, 20), 0x800u);
  EXPECT_EQ(le64(map, 28), 0x100000u);
  EXPECT_EQ(le16(map, 36), 4u);  // data disks per row
  EXPECT_EQ(le16(map, 38), 1u);  // parity disks per row
  EXPECT_EQ(le16(map, 40), 5u);  // rows
  EXPECT_EQ(le16(map, 42), 1u);  // maps
  EXPECT_EQ(le16(map, 44), 1u);
  EXPECT_EQ(Bytes(map.begin() + 46, map.begin() + 64), Bytes(18, 0));
  // Map row r is the row of rotation step r (stripe row r << 1): parity on
  // positions 4, 3, 2, 1, 0; position j is drive 4 - j, member 2 served by 9.
  const u32 positions[5][5] = {{0, 1, 2, 3, 4}, {0, 1, 2, 4, 3}, {0, 1, 3, 4, 2}, {0, 2, 3, 4, 1}, {1, 2, 3, 4, 0}};
  for (u32 r = 0; r < 5; ++r)
    for (u32 e = 0; e < 5; ++e) {
      u32 drive = 4 - positions[r][e];
      if (drive == 2) drive = 9;
      size_t at = 64 + 8 * (5 * r + e);
      EXPECT_EQ(le32(map, at), 0x100 + drive) << "row " << r << " entry " << e;
      EXPECT_EQ(le32(map, at + 4), 0u);
    }
  EXPECT_TRUE(Bytes(map.begin() + 264, map.end()) == Bytes(0x400 - 264, emultest::kFill));

  // The host gets no more than it asked for.
  Bytes cut = layout(2, 100);
  EXPECT_EQ(Bytes(cut.begin(), cut.begin() + 100), Bytes(map.begin(), map.begin() + 100));
}

TEST_F(LayoutMap, MirrorsListTheirCopiesAndOtherUnitsGetAnEmptyHeader) {
  logical_data& r10 = add_volume(1, 0x1000);  // RAID 1+0: 3 data drives, 2 copies
  r10.fault_tolerance = 2;
  r10.drive_count = 6;
  r10.primary_drive_count = 3;
  r10.mirror_count = 2;
  for (u8 j = 0; j < 6; ++j) r10.drive_list[j] = j;
  Bytes map = layout(1, 0x200);
  EXPECT_EQ(le32(map, 0), 64u + 8 * 6);
  EXPECT_EQ(le16(map, 36), 3u);
  EXPECT_EQ(le16(map, 40), 1u);
  EXPECT_EQ(le16(map, 42), 2u);
  for (u32 e = 0; e < 6; ++e) EXPECT_EQ(le32(map, 64 + 8 * e), 0x100 + e);

  logical_data& odd = add_volume(4, 0x1000);
  odd.fault_tolerance = 9;  // no such level
  map = layout(4, 0x100);
  EXPECT_EQ(le32(map, 0), 64u);
  EXPECT_EQ(le16(map, 40), 0u);
  EXPECT_EQ(le16(map, 42), 0u);
  EXPECT_TRUE(klog_has("FAILED: CISS get_raid_layout_map unsupported fault tolerance mode (9)"));

  add_volume(5, 0x1000, VOL_STATE_UNUSED);
  map = layout(5, 0x100);
  EXPECT_EQ(Bytes(map.begin(), map.begin() + 64), Bytes(64, 0));
  EXPECT_TRUE(Bytes(map.begin() + 64, map.end()) == Bytes(0x100 - 64, emultest::kFill));
  map = layout(200, 0x100);  // no such unit
  EXPECT_EQ(Bytes(map.begin(), map.begin() + 64), Bytes(64, 0));
}

TEST_F(LayoutMap, TheConsolePrintsTheMap) {
  raid5(2);
  std::vector<u8> map(RAID_LAYOUT_MAP_MAX_BYTES);
  build_raid_layout_map(2, map.data());
  print_layout_info(map.data());
  for (const char* line : {"RAID Layout Map", "   struct size             = 0x108", "   strip size              = 0x80",
                           "   disk starting block     = 0x800", "   row count               = 0x5",
                           "   disk info", "      map 0", "        row 4",
                           "0x104(D) 0x103(D) 0x109(D) 0x101(D) 0x100(P) ",
                           "0x103(D) 0x109(D) 0x101(D) 0x100(D) 0x104(P) "})
    EXPECT_TRUE(klog_has(line)) << line;
}

// The console's reverse lookup of a drive block.
TEST_F(LayoutMap, ReverseLookupOfADriveBlock) {
  logical_data& r0 = add_volume(3, 0x4000);
  r0.drive_list[0] = 5;
  r0.drive_list[1] = 6;
  r0.drive_offset = 0x800;
  r0.blocks_per_drive = 0x2000;
  raid5(2);
  print_pba_to_lba(6, 0x880);
  EXPECT_TRUE(klog_has("\tD006 LBA 0x880 = U03 LBA 0x180"));
  print_pba_to_lba(3, 0x900);
  EXPECT_TRUE(klog_has("\tD003 LBA 0x900 reverse lookup is not supported in RAID-5"));
  print_pba_to_lba(7, 0x900);
  EXPECT_TRUE(klog_has("\tD007 LBA 0x900 not mapped to any volume"));
  print_pba_to_lba(6, 0x10);  // below the unit on its drive
  EXPECT_TRUE(klog_has("\tD006 LBA 0x10 not mapped to any volume"));
}

TEST_F(LayoutMap, ALevelWithoutAParityRuleStopsTheFirmware) {
  logical_data& r1 = add_volume(1, 0x1000);
  r1.fault_tolerance = 2;
  std::thread([&r1] { get_parity_drive_index(&r1, 0); }).detach();
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_EQ(current_lockup_code, LU_UNEXPECTED_PROGRAM_ERROR);
  EXPECT_TRUE(klog_has("LOCKUP: function=get_parity_drive_index, file=raid/common/parity"));
}

}  // namespace
