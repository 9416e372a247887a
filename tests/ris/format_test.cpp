// The stored form of the configuration image: the byte-order map and the
// split, the acceptance test of a copy (each check and each bounded index),
// the empty image, and what a copy made by the test-side writer becomes in
// memory.
#include <functional>
#include <string>

#include "ris_fixture.h"

namespace {

using ristest::Bytes;
using ristest::ImageWriter;
using ristest::RisTest;

class Format : public RisTest {
 protected:
  // Validates a copy made by the writer as read from `place` of drive 1;
  // the image keeps the result.
  u32 validate(const ImageWriter& w, u32 place = RIS_PLACE, u32 drive = 1) {
    Bytes b = w.bytes(uint16_t(drive));
    std::memcpy(&image_, b.data(), b.size());
    return ris_valid(&image_, drive, place);
  }

  // A loadable copy: RAID 5 unit 0 over drives 0-2 and a RAID 1 unit 1 over 3-4.
  static ImageWriter two_units() {
    ImageWriter w;
    ristest::Volume& r5 = w.unit(0);
    r5.state = VOL_STATE_OK;
    r5.ft = FT_RAID5;
    r5.drives = {0, 1, 2};
    r5.primary = 2;
    r5.blocks = 0x1'0000'0200ull;
    r5.offset = 0x800;
    r5.per_drive = 0x8000'0100ull;
    r5.identifier = 0xA1B2C3D4;
    r5.spares = {5};
    ristest::Volume& r1 = w.unit(1);
    r1.state = VOL_STATE_DEGRADED;
    r1.ft = FT_RAID1;
    r1.drives = {3, 4};
    r1.primary = 1;
    r1.blocks = 1000;
    r1.per_drive = 1000;
    r1.drive_state = {{4, DRIVE_FAILED}};
    r1.served_by = {{4, 6}};
    return w;
  }

  alignas(8) static inline ris_image image_;
};

TEST_F(Format, ByteOrderMapHasItsEntriesAndConvertsBothWays) {
  EXPECT_EQ(build_big_ris_shoff_arr(big_ris_shoff_arr), RIS_SHOFF_ENTRIES);
  EXPECT_EQ(big_ris_shoff_arr[RIS_SHOFF_ENTRIES].count, 0u);

  Bytes random(RIS_IMAGE_SIZE);
  for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(i * 2654435761u >> 13);
  std::memcpy(&image_, random.data(), random.size());
  swap_ris_byte_order(&image_);
  EXPECT_NE(std::memcmp(&image_, random.data(), random.size()), 0);
  swap_ris_byte_order(&image_);
  EXPECT_EQ(std::memcmp(&image_, random.data(), random.size()), 0);
  rearrange_sas_2_ris(&image_);
  rearrange_sas_2_ris(&image_);
  EXPECT_EQ(std::memcmp(&image_, random.data(), random.size()), 0);
}

TEST_F(Format, ACopyFromTheWriterBecomesTheSameConfigurationInMemory) {
  ImageWriter w = two_units();
  w.version = RIS_VERSION_BIG_UNIT;
  w.counter = 77;
  w.dcf = 0x40;
  ASSERT_EQ(validate(w), RIS_USE);
  EXPECT_EQ(image_.header.version, RIS_VERSION_BIG_UNIT);
  EXPECT_EQ(image_.header.size, RIS_UNIT_AREA + 2 * RIS_LOGICAL_UNIT_SIZE);
  EXPECT_EQ(image_.array_config.configuration_signature, w.signature);
  EXPECT_EQ(image_.array_config.update_counter, 77u);
  EXPECT_EQ(image_.ctlr.drive_cfg_flags, 0x40);
  EXPECT_EQ(image_.ctlr.max_drive_queue_depth, 0xFFFF);
  EXPECT_EQ(image_.ctlr.surface_delay, 150u);

  const logical_data& r5 = image_.array_config.unit[0].current;
  EXPECT_EQ(r5.volume_state, VOL_STATE_OK);
  EXPECT_EQ(r5.fault_tolerance, FT_RAID5);
  EXPECT_EQ(r5.drive_count, 3);
  EXPECT_EQ(r5.blocks_on_volume, 0x1'0000'0200ull);
  EXPECT_EQ(r5.drive_offset, 0x800u);
  EXPECT_EQ(r5.blocks_per_drive, 0x8000'0100ull);
  EXPECT_EQ(r5.distribution_factor, 128);
  EXPECT_EQ(r5.unit_identifier, 0xA1B2C3D4u);
  EXPECT_TRUE(bitmap_test(r5.spare_bitmap, 5));
  EXPECT_FALSE(bitmap_test(r5.spare_bitmap, 4));

  // The split per-drive tables are whole again in memory.
  const logical_data& r1 = image_.array_config.unit[1].current;
  EXPECT_EQ(r1.unit_drive_state[3], DRIVE_OK);
  EXPECT_EQ(r1.unit_drive_state[4], DRIVE_FAILED);
  EXPECT_EQ(r1.unit_drive_state[200], DRIVE_FAILED);
  EXPECT_EQ(r1.spare_map[4], 6);
  EXPECT_EQ(r1.spare_map[3], 3);
  EXPECT_EQ(r1.spare_map[100], 100);
  EXPECT_EQ(r1.spare_map[255], 255);
  // Units past the last unit in use are not part of the copy.
  for (u32 u = 2; u < MAX_LOGICAL_UNITS; ++u) EXPECT_EQ(image_.array_config.unit[u].current.volume_state, VOL_STATE_UNUSED);
}

// The split is undone by where the copy was read: a copy from the place the
// save writes is always in split form, whatever the old-place mark says.
TEST_F(Format, TheSplitIsUndoneByThePlaceTheCopyCameFrom) {
  possibly_kc_drive = 1u << 1;
  ASSERT_EQ(validate(two_units(), RIS_PLACE), RIS_USE);
  EXPECT_EQ(image_.array_config.unit[1].current.spare_map[4], 6);
  ASSERT_EQ(validate(two_units(), RIS_LATE_PLACE), RIS_USE);
  EXPECT_EQ(image_.array_config.unit[1].current.spare_map[4], 6);
  // At the old place, on a marked drive, the copy is taken as it lies.
  ASSERT_EQ(validate(two_units(), RIS_OLD_PLACE), RIS_USE);
  EXPECT_EQ(image_.array_config.unit[1].current.spare_map[4], DRIVE_FAILED);  // a state byte
  possibly_kc_drive = 0;
  ASSERT_EQ(validate(two_units(), RIS_OLD_PLACE), RIS_USE);
  EXPECT_EQ(image_.array_config.unit[1].current.spare_map[4], 6);
}

struct ValidCase {
  const char* name;
  std::function<void(ImageWriter&)> change;
  u32 result;
  u8 flags;  // swapped_cables afterwards
};

const ValidCase kValidCases[] = {
    {"sound", [](ImageWriter&) {}, RIS_USE, 0},
    {"bad signature", [](ImageWriter&) {}, RIS_NOT_VALID, 0},
    {"version 8", [](ImageWriter& w) { w.version = 8; }, RIS_UNSUPPORTED, 0},
    {"version 130 (n-way mirrors)", [](ImageWriter& w) { w.version = 130; }, RIS_USE, 0},
    {"version 131", [](ImageWriter& w) { w.version = 131; }, RIS_UNSUPPORTED, SC_UNSUPPORTED},
    {"nine configured units", [](ImageWriter& w) { w.configured_units = 9; }, RIS_NOT_VALID, 0},
    {"33 configured drives", [](ImageWriter& w) { w.configured_drives = 33; }, RIS_NOT_VALID, 0},
    {"configured count differs", [](ImageWriter& w) { w.configured_units = 3; }, RIS_NOT_VALID, 0},
    {"RAID 6 in unit 1", [](ImageWriter& w) { w.unit(1).ft = FT_RAID6; }, RIS_UNSUPPORTED, SC_UNSUPPORTED},
    {"distribution mode 7 in unit 1", [](ImageWriter& w) { w.unit(1).dist = 7; }, RIS_UNSUPPORTED, SC_UNSUPPORTED},
    {"strip not a power of two", [](ImageWriter& w) { w.unit(0).strip = 96; }, RIS_UNSUPPORTED, SC_UNSUPPORTED},
    {"parity strip above 1024", [](ImageWriter& w) { w.unit(0).strip = 2048; }, RIS_UNSUPPORTED, SC_UNSUPPORTED},
    {"drive 32 in a list", [](ImageWriter& w) { w.unit(1).drives = {3, 32}; }, RIS_UNSUPPORTED, SC_DRIVE_POSITION},
    {"spare bit 40", [](ImageWriter& w) { w.unit(0).spares = {40}; }, RIS_UNSUPPORTED, SC_DRIVE_POSITION},
    {"CRC mismatch", [](ImageWriter& w) { w.corrupt_crc = true; }, RIS_NOT_VALID, 0},
    // Units 8-63 are not held to the layout checks of units 0-7...
    {"RAID 6 in unit 10",
     [](ImageWriter& w) {
       w.unit(10) = w.unit(1);
       w.unit(10).ft = FT_RAID6;
     },
     RIS_USE, 0},
    // ...but every index the firmware takes from them is bounded.
    {"drive 40 in unit 9's list",
     [](ImageWriter& w) {
       w.unit(9) = w.unit(1);
       w.unit(9).drives = {3, 40};
     },
     RIS_UNSUPPORTED, SC_DRIVE_POSITION},
    {"spare bit 33 in unit 9",
     [](ImageWriter& w) {
       w.unit(9) = w.unit(1);
       w.unit(9).spares = {33};
     },
     RIS_UNSUPPORTED, SC_DRIVE_POSITION},
    {"33 drives in unit 9",
     [](ImageWriter& w) {
       w.unit(9) = w.unit(1);
       w.unit(9).drives.assign(33, 3);
     },
     RIS_UNSUPPORTED, SC_DRIVE_POSITION},
    {"a member served by drive 50",
     [](ImageWriter& w) { w.unit(1).served_by = {{4, 50}}; }, RIS_UNSUPPORTED, SC_DRIVE_POSITION},
    {"more data drives than drives",
     [](ImageWriter& w) {
       w.unit(9) = w.unit(1);
       w.unit(9).primary = 5;
     },
     RIS_UNSUPPORTED, SC_UNSUPPORTED},
    {"parity groups beyond the list",
     [](ImageWriter& w) {
       w.unit(9) = w.unit(0);
       w.unit(9).dist = 7;
       w.unit(9).groups = 2;
       w.unit(9).per_group = 3;
     },
     RIS_UNSUPPORTED, SC_UNSUPPORTED},
    {"expand list of 65 units",
     [](ImageWriter& w) {
       w.expanding = {0};
       w.expand_count = 65;
     },
     RIS_UNSUPPORTED, SC_UNSUPPORTED},
    {"expand list naming unit 64",
     [](ImageWriter& w) { w.expanding = {64}; }, RIS_UNSUPPORTED, SC_UNSUPPORTED},
    {"pre-expand record naming drive 33",
     [](ImageWriter& w) {
       w.expanding = {0};
       w.pre_expand[0] = w.unit(0);
       w.pre_expand[0].drives = {0, 33};
     },
     RIS_UNSUPPORTED, SC_DRIVE_POSITION},
    // A header size below the unit area holds no configuration.
    {"size below the unit area", [](ImageWriter& w) { w.size = RIS_UNIT_AREA - 8; }, RIS_NOT_VALID, 0},
};

TEST_F(Format, AcceptanceTable) {
  for (const ValidCase& k : kValidCases) {
    SCOPED_TRACE(k.name);
    ImageWriter w = two_units();
    k.change(w);
    swapped_cables = 0;
    Bytes b = w.bytes(1);
    if (std::string(k.name) == "bad signature") b[9] = 'X';
    std::memcpy(&image_, b.data(), b.size());
    EXPECT_EQ(ris_valid(&image_, 1, RIS_PLACE), k.result);
    EXPECT_EQ(swapped_cables, k.flags);
  }
  EXPECT_TRUE(klog_has("Unsupported RIS on Drive 1"));
}

TEST_F(Format, HeaderSizeDecidesWhatIsChecked) {
  // Size 0 or above the whole image: the whole image is checked.
  for (u32 size : {0u, 200000u}) {
    ImageWriter w = two_units();
    w.last_unit = 63;
    Bytes b = w.bytes(1);
    ristest::be32(b.data() + 24, size);
    uint32_t crc = ristest::crc32_ieee(b.data() + 8, RIS_FULL_SIZE - 8);
    ristest::be32(b.data() + 4, crc);
    std::memcpy(&image_, b.data(), b.size());
    EXPECT_EQ(ris_valid(&image_, 1, RIS_PLACE), RIS_USE) << size;
  }

  // A size that cuts through a unit's record leaves that unit out.
  ImageWriter w = two_units();
  w.unit(5) = w.unit(1);
  w.size = uint32_t(RIS_UNIT_AREA + 5 * RIS_LOGICAL_UNIT_SIZE + 100);
  ASSERT_EQ(validate(w), RIS_USE);
  EXPECT_EQ(image_.array_config.unit[1].current.volume_state, VOL_STATE_DEGRADED);
  EXPECT_EQ(image_.array_config.unit[5].current.volume_state, VOL_STATE_UNUSED);
  // Nothing beyond the size survives in memory.
  const logical_data& past = image_.array_config.unit[5].current;
  EXPECT_EQ(past.drive_count, 0);
  EXPECT_EQ(past.blocks_on_volume, 0u);
  EXPECT_EQ(image_.array_config.unit[5].pre_expand.drive_count, 0);
}

TEST_F(Format, OldVersionsAreCheckedOverTheOldSizeAndKeepUnits0To31) {
  ImageWriter w = two_units();
  w.version = 24;
  w.unit(40) = w.unit(1);
  w.last_unit = 40;  // the old size rule ignores it
  ASSERT_EQ(validate(w), RIS_USE);
  EXPECT_EQ(image_.array_config.unit[1].current.volume_state, VOL_STATE_DEGRADED);
  EXPECT_EQ(image_.array_config.unit[40].current.volume_state, VOL_STATE_UNUSED);
}

TEST_F(Format, PendingRaid6FixUpIsAppliedOnce) {
  ImageWriter w = two_units();
  w.unit(12) = w.unit(1);
  w.unit(12).ft = FT_RAID6;
  w.unit(12).offset = 0x4000;
  w.unit(12).srf = 0x03;
  w.raid6_fixup = 0x05;
  ASSERT_EQ(validate(w), RIS_USE);
  const logical_data& ld = image_.array_config.unit[12].current;
  EXPECT_EQ(ld.srf, 0x42);
  EXPECT_EQ(ld.surface_scan_point, 0x4000u);
  EXPECT_EQ(image_.ctlr.raid6_fixup, 0);
  EXPECT_EQ(image_.array_config.unit[1].current.srf, 0);
}

TEST_F(Format, EmptyImage) {
  init_empty_ris(&image_);
  const u8* raw = reinterpret_cast<const u8*>(&image_);
  EXPECT_EQ(std::memcmp(raw + 8, "ZKCV_RIS", 8), 0);
  EXPECT_EQ(image_.header.version, RIS_VERSION_BASE);
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data& ld = image_.array_config.unit[u].current;
    ASSERT_EQ(ld.volume_state, VOL_STATE_UNUSED);
    for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) {
      ASSERT_EQ(ld.unit_drive_state[d], DRIVE_FAILED);
      ASSERT_EQ(ld.spare_map[d], d);
    }
  }
  EXPECT_EQ(raw[0x1074] | raw[0x1075] << 8, 0xFFFF);
  EXPECT_EQ(raw[0x1076], 50);
  EXPECT_EQ(raw[0x107A], 60);
  EXPECT_EQ(raw[0x1084], 150);
}

// The accessors answer for the unit's layout before a pending expansion,
// and nothing for a unit above 63 or without an image.
TEST_F(Format, AccessorsFollowTheExpandList) {
  EXPECT_EQ(get_logical_data(0), nullptr);
  EXPECT_EQ(get_logical_volume_state(0), VOL_STATE_UNUSED);
  init_empty_ris(&image_);
  global_ris = &image_;
  logical_unit& lu = image_.array_config.unit[3];
  lu.current.volume_state = VOL_STATE_OK;
  lu.pre_expand.volume_state = VOL_STATE_DEGRADED;
  EXPECT_EQ(get_logical_data(3), &lu.current);
  image_.array_config.expand_count = 1;
  image_.array_config.expanding_units[0] = 3;
  EXPECT_EQ(get_logical_data(3), &lu.pre_expand);
  EXPECT_EQ(get_logical_volume_state(3), VOL_STATE_DEGRADED);
  // An expand count beyond the units names nothing more than the units.
  image_.array_config.expand_count = 200;
  image_.array_config.expanding_units[0] = 90;
  EXPECT_EQ(get_logical_data(3), &lu.current);
  EXPECT_EQ(get_logical_data(64), nullptr);
  global_ris = nullptr;
}

}  // namespace
