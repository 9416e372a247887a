// The stored form of the configuration image: the byte-order map and the
// split, the acceptance test of a copy (each check and each bounded index),
// the empty image, and what a copy made by the test-side writer becomes in
// memory.
#include <array>
#include <functional>
#include <set>
#include <utility>
#include <vector>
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

// Every field the stored copy holds big-endian, by its place: an entry of
// the map that is missing, moved or of the wrong width would turn the field
// (a rebuild's position, a unit's range) into another number at the next
// load. Then, for the fields the firmware reads by name, a stored value
// comes out in memory as the number it is.
TEST_F(Format, ByteOrderMapEntriesAreTheStoredBigEndianFields) {
  ASSERT_EQ(build_big_ris_shoff_arr(big_ris_shoff_arr), RIS_SHOFF_ENTRIES);
  std::set<std::pair<uint32_t, uint32_t>> want;  // (offset, width) of every field
  auto run = [&](uint32_t at, uint32_t count, uint32_t width) {
    for (uint32_t i = 0; i < count; ++i) want.insert({at + i * width, width});
  };
  auto section_head = [&](uint32_t at) {
    run(at, 1, 4);
    run(at + 0xC, 2, 2);
    run(at + 0x10, 2, 4);
  };
  run(0x24, 1, 2);  // the header
  run(0x4, 1, 4);
  run(0x10, 2, 2);
  run(0x14, 2, 4);
  const uint32_t c = 0x1000, e = 0x2000, d = 0x4000, a = 0x6000;
  ASSERT_EQ(offsetof(ris_image, ctlr), c);
  ASSERT_EQ(offsetof(ris_image, event_log), e);
  ASSERT_EQ(offsetof(ris_image, disk), d);
  ASSERT_EQ(offsetof(ris_image, array_config), a);
  section_head(c);  // the controller block
  run(c + 0x74, 4, 2);
  run(c + 0x84, 3, 4);
  run(c + 0x90, 2, 2);
  run(c + 0x200, 6, 2);
  for (uint32_t at = 0x210; at <= 0x268; at += 8) run(c + at, 2, 4);
  run(c + 0x274, 2, 4);
  run(c + 0x294, 2, 4);
  section_head(e);  // the event log
  run(e + 0x20, 2, 2);
  for (uint32_t r = 0; r < 128; ++r) {
    run(e + 0x24 + 44 * r, 3, 2);
    run(e + 0x2C + 44 * r, 9, 4);
  }
  section_head(d);  // the device and box tables
  run(d + 0x1C20, 256, 2);
  for (uint32_t box = 0; box < 16; ++box) run(d + 0x1E6A + 24 * box, 1, 2);
  section_head(a);  // the array section
  run(a + 0x20, 3, 4);
  run(a + 0x3B8, 2, 4);
  run(a + 0x438, 256, 2);
  run(a + 0x640, 8, 8);
  run(a + 0x680, 8, 8);
  run(a + 0x6C0, 1, 2);
  run(a + 0x840, 2, 4);
  for (uint32_t k = 0; k < 4; ++k) {  // the rebuild records
    run(a + 0x848 + 64 * k + 10, 1, 2);
    run(a + 0x848 + 64 * k + 12, 3, 4);
    run(a + 0x848 + 64 * k + 28, 3, 4);
    run(a + 0x848 + 64 * k + 48, 2, 8);
  }
  const std::vector<std::array<uint32_t, 3>> record = {
      {0, 1, 2},   {144, 16, 2}, {432, 16, 2}, {464, 6, 2}, {480, 1, 8}, {488, 1, 4}, {496, 2, 8}, {512, 1, 4},
      {532, 1, 4}, {544, 1, 8},  {552, 4, 4},  {568, 1, 4}, {604, 1, 2}, {608, 1, 4}};
  for (uint32_t u = 0; u < 64; ++u) {
    const uint32_t base = RIS_UNIT_AREA + RIS_LOGICAL_UNIT_SIZE * u;
    run(base + 0x40, 1, 4);
    run(base + 0x48, 1, 4);
    for (const auto& f : record) run(base + 0x80 + f[0], f[1], f[2]);
    run(base + 0x80 + 492, 1, 2);  // the erase word, current record only
    for (const auto& f : record) run(base + 0x450 + f[0], f[1], f[2]);
    for (uint32_t w : {516u, 521u, 525u, 528u}) run(base + 0x450 + w, 1, 2);  // pre-expand record only
  }

  std::set<std::pair<uint32_t, uint32_t>> got;
  for (const ris_shoff_entry* m = big_ris_shoff_arr; m->count; ++m)
    for (uint32_t i = 0; i < m->count; ++i)
      EXPECT_TRUE(got.insert({m->offset + i * m->width, m->width}).second) << "converted twice: " << m->offset;
  EXPECT_EQ(got, want);

  // Fields read by name: a value stored big-endian reads as itself.
  std::memset(&image_, 0, sizeof image_);
  uint8_t* raw = reinterpret_cast<uint8_t*>(&image_);
  auto put = [&](size_t at, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) raw[at + i] = uint8_t(v >> (8 * (width - 1 - i)));
  };
  const size_t rb = offsetof(ris_image, array_config.rebuild[2]);
  put(rb + 12, 0x11223344, 4);
  put(rb + 16, 0x55667788, 4);
  put(rb + 20, 0x99AABBCC, 4);
  put(rb + 48, 0x0102030405060708ull, 8);
  put(rb + 56, 0x1112131415161718ull, 8);
  const size_t u3 = offsetof(ris_image, array_config.unit[3].current);
  put(u3 + 468, 0x0080, 2);
  put(u3 + 480, 0x0000000123456789ull, 8);
  put(u3 + 488, 0x00000100, 4);
  put(u3 + 496, 0x0000000000000800ull, 8);
  put(u3 + 504, 0x00000000ABCDEF01ull, 8);
  put(u3 + 544, 0x0000000000012345ull, 8);
  put(offsetof(ris_image, array_config.update_counter), 0xCAFEF00D, 4);
  swap_ris_byte_order(&image_);
  const rebuild_progress& p = image_.array_config.rebuild[2];
  EXPECT_EQ(p.step_blocks, 0x11223344u);
  EXPECT_EQ(p.current_block, 0x55667788u);
  EXPECT_EQ(p.blocks_left_to_rebuild, 0x99AABBCCu);
  EXPECT_EQ(p.large_current_block, 0x0102030405060708ull);
  EXPECT_EQ(p.big_blocks_left_to_rebuild, 0x1112131415161718ull);
  const logical_data& ld = image_.array_config.unit[3].current;
  EXPECT_EQ(ld.distribution_factor, 0x80);
  EXPECT_EQ(ld.blocks_on_volume, 0x123456789ull);
  EXPECT_EQ(ld.blocks_per_row, 0x100u);
  EXPECT_EQ(ld.drive_offset, 0x800u);
  EXPECT_EQ(ld.blocks_per_drive, 0xABCDEF01ull);
  EXPECT_EQ(ld.surface_scan_point, 0x12345ull);
  EXPECT_EQ(image_.array_config.update_counter, 0xCAFEF00Du);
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
    // A count that differs from the used records is taken from them.
    {"configured count differs", [](ImageWriter& w) { w.configured_units = 3; }, RIS_USE, 0},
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
    if (k.result == RIS_USE) EXPECT_EQ(image_.array_config.configured_units, 2) << "the records' count";
  }
  EXPECT_TRUE(klog_has("Unsupported RIS on Drive 1"));
  EXPECT_TRUE(klog_has("Drive 1: configuration copy's configured unit count 3 taken as 2"));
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
