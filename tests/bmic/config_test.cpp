// SET_CONFIG and the two sense commands through the host's pass-through:
// every level is built and read back, every invalid buffer is refused with
// its reason and leaves the drives alone, deletion forgets a unit, and the
// configuration written to the drives is one the next load takes.
#include <gtest/gtest.h>

#include <functional>

#include "bmic/config_commands.h"
#include "bmic_fixture.h"
#include "hal_marlow/i2c.h"
#include "hw/board/board.h"
#include "ris/ris.h"
#include "ris/volume_id.h"

namespace {

using bmictest::Bytes;
using bmictest::Config;
using bmictest::geometry;
using bmictest::le16;
using bmictest::le32;
using bmictest::le64;

// The tests build a Config, send its 372 bytes with command 0x51 and compare three views of the
// result: the reply of the sense commands 0x50 and 0x55, the console lines, and the configuration
// copy read straight from each drive's medium. Each test boots its own machine, and inside a test
// the order of the commands matters, because units made earlier decide whether later ones overlap.
class SetConfig : public bmictest::BmicTest {
 protected:
  // Sets what tells the levels apart and leaves the rest at Config's defaults: 512-byte blocks, a
  // strip of 128, offset 0. A block count of 0 asks for the largest unit that fits, which
  // geometry() computes the same way.
  Config level(uint16_t ft, std::vector<unsigned> drives, uint16_t parity) {
    Config c;
    c.ft = ft;
    c.drives = std::move(drives);
    c.parity = parity;
    return c;
  }
  // A full-length buffer that names no drives is the request to delete: with drives empty, bytes()
  // writes a drive count and a drive map of 0.
  zkhost::BmicResult delete_unit(unsigned unit, uint32_t signature = 0x5157A001) {
    Config c;
    c.signature = signature;
    return set_config(unit, c);
  }
};

TEST_F(SetConfig, EveryLevelIsBuiltSavedAndReadBack) {
  // RAID 5+1 needs six drives, the most that a case here uses.
  boot_with(6);
  struct Case {
    const char* name;
    uint16_t ft;
    std::vector<unsigned> drives;
    // In every row the parity count plus `primary`, the drives' worth of data, is the number of
    // drives: RAID 5+1 has 4 + 2 = 6, the n-way mirror 2 + 1 = 3. A new row must keep to this,
    // since the expected size is computed from `primary`.
    uint16_t parity_sent, parity_reported;
    unsigned primary;
  } const cases[] = {
      {"RAID 0", 0, {0, 1}, 0, 0, 2},          {"RAID 1", 2, {0, 1}, 1, 1, 1},
      {"RAID 1+0", 2, {0, 1, 2, 3}, 2, 2, 2},  {"RAID 4", 1, {0, 1, 2}, 1, 1, 2},
      {"RAID 5", 3, {0, 1, 2, 3}, 1, 1, 3},    {"RAID 5+1", 4, {0, 1, 2, 3, 4, 5}, 4, 4, 2},
      {"n-way mirror", 6, {0, 1, 2}, 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // bmic_said replaces the contents of `lines`, so messages of an earlier case cannot satisfy
    // the check for this one.
    zkhost::BmicResult r = bmic_said(&lines, 0x51, 0, level(c.ft, c.drives, c.parity_sent).bytes());
    ASSERT_TRUE(r.ok()) << joined(lines);
    EXPECT_TRUE(said(lines, "set_cfg: U00 created or parameters modified")) << joined(lines);
    // No surface pass (the first case, RAID 0, is never scanned): a new
    // unit's first pass clears its re-initialise flag and saves the
    // configuration, which would race the reads below.
    ASSERT_EQ(bmic(0x60, 0, {0, 0}).command_status, 0u);

    // For RAID 5 over four drives: 1048576 - 65536 reserved = 983040 blocks per drive, a whole
    // number of 128-block strips, so the unit has 3 * 983040 = 2949120 blocks. That fits in 32
    // bits, which is why the 32-bit fields at 74 and 78 can be held against the same values as the
    // 64-bit ones.
    bmictest::Geometry g = geometry(c.primary, 128);
    Bytes s = sense_config(0);
    ASSERT_EQ(s.size(), 372u);
    EXPECT_EQ(le32(s, 0), 0x5157A001u);
    EXPECT_EQ(s[4], 2);
    EXPECT_EQ(s[6], 2);
    EXPECT_EQ(le16(s, 8), c.drives.size());
    EXPECT_EQ(le16(s, 10), c.drives.size());
    EXPECT_EQ(le16(s, 12), c.ft);
    EXPECT_EQ(le16(s, 14), c.parity_reported);
    EXPECT_EQ(le64(s, 16), g.size);
    EXPECT_EQ(le32(s, 74), g.size);
    EXPECT_EQ(le16(s, 24), 512u);
    EXPECT_EQ(le16(s, 50), 128u);
    EXPECT_EQ(le32(s, 66), 0u);
    EXPECT_EQ(le64(s, 234), 0u);
    EXPECT_EQ(le64(s, 242), g.per_drive);
    EXPECT_EQ(le32(s, 78), g.per_drive);
    // Holds because each case uses drives 0 to n-1: four drives give (1 << 4) - 1 = 0xF. A case
    // with other drives would need its map built from the list.
    uint32_t map = (1u << c.drives.size()) - 1;
    EXPECT_EQ(le32(s, 98), map);
    EXPECT_EQ(le32(s, 300), map);
    // The list holds 16-bit drive numbers from 308 on; 32 entries take 64 bytes and end at 372,
    // the length of the whole buffer.
    for (size_t i = 0; i < c.drives.size(); ++i) EXPECT_EQ(le16(s, 308 + 2 * i), c.drives[i]);
    EXPECT_EQ(le16(s, 250), 300u);
    EXPECT_EQ(le16(s, 252), 304u);
    EXPECT_EQ(le16(s, 254), 308u);
    EXPECT_EQ(le32(s, 256), 372u);
    EXPECT_EQ(le16(s, 260), 32u);
    EXPECT_EQ(le16(s, 262), 32u);
    EXPECT_EQ(le16(s, 264), 300u);
    EXPECT_EQ(s[57], 0) << "no expand pending, a safe stripe";
    EXPECT_EQ(sense_config(0, true), s) << "without an expand the original is the current layout";

    // Reads the media without going through the firmware, so a configuration held just in memory
    // would not pass.
    for (unsigned d : c.drives) {
      Bytes copy = copy_on(d);
      ristest::ImageReader image(copy);
      EXPECT_TRUE(image.crc_ok()) << "D" << d;
      EXPECT_EQ(image.slot(), d);
      EXPECT_EQ(image.ft(0), c.ft);
      EXPECT_EQ(image.blocks(0), g.size);
      EXPECT_EQ(image.signature(), 0x5157A001u);
      EXPECT_EQ(image.version() == 130, c.ft == 6) << "n-way mirrors are stamped 130: " << image.version();
      // The copy is one the load accepts.
      alignas(8) static ris_image loaded;
      // ris_valid takes the structure, and a byte vector promises no suitable alignment for it,
      // hence the copy into aligned storage. The image read from the drive must be at least as
      // long as the structure.
      std::memcpy(&loaded, copy.data(), sizeof loaded);
      EXPECT_EQ(ris_valid(&loaded, d, RIS_PLACE), RIS_USE);
    }
    // Frees drives and unit number for the next case, which creates unit 0 again over some of the
    // same drives; otherwise it would be a change to an existing unit.
    ASSERT_TRUE(delete_unit(0).ok());
    EXPECT_EQ(sense_config(0)[4], 0) << "deleted";
  }
}

// A valid RAID 5 on drives 4-7, each case breaks one thing.
struct Refusal {
  const char* name;
  // Edits a valid buffer in place, so that a refusal can be put down to this one change.
  std::function<void(Config&)> change;
  // Matched as a part of a console line, so a prefix of the message is enough.
  const char* message;
  // The default lets most rows leave the unit out; rows that are about the unit number give their
  // own.
  unsigned unit = 1;
};

TEST_F(SetConfig, InvalidBuffersAreRefusedWithTheirReasonAndTheDrivesStayAsTheyWere) {
  // Ports 0 to 7 exist, so drive 9 in the table is absent while its number still fits the 32-bit
  // map.
  boot_with(8);
  // Unit 0 is both the bystander that must come through unchanged and the data that the overlap
  // case runs into with drives 2 and 3.
  ASSERT_TRUE(set_config(0, level(3, {0, 1, 2, 3}, 1)).ok());
  // No surface pass: what a refused buffer leaves must be all that could
  // change the drives or unit 0's state.
  ASSERT_EQ(bmic(0x60, 0, {0, 0}).command_status, 0u);
  // The values sit just past a limit where they can. "Too large" asks for 3 * 1048576 = 3145728
  // blocks, the raw size of three data drives, but only 2949120 remain after the reserved areas.
  // "No room" starts 1000 blocks before the end of the drive, inside the 65536 reserved ones.
  const Refusal refusals[] = {
      {"unit 8", [](Config&) {}, "set_cfg: U08 >= U08!", 8},
      {"block size", [](Config& c) { c.block_size = 4096; }, "set_config buffer: invalid block size (4096)"},
      {"fault tolerance 5", [](Config& c) { c.ft = 5; }, "set_cfg: unknown fault tolerance! (5)"},
      {"RAID 5+1 of four", [](Config& c) { c.ft = 4; }, "set_cfg: RAID 5+1 requires at least 6 disks (4)"},
      {"n-way of four",
       [](Config& c) {
         // Four copies of the data: one drive's worth of data and three of parity, beyond the
         // three copies the message allows.
         c.ft = 6;
         c.parity = 3;
       },
       "set_cfg: N-Way Mirroring only supports N between 3 and 3"},
      {"odd RAID 1",
       [](Config& c) {
         c.ft = 2;
         c.drives = {4, 5, 6};
       },
       "set_cfg: RAID 1/10 requires even drive count (ODM not supported)!"},
      {"spare of RAID 0",
       [](Config& c) {
         // Drive 7 leaves the data drives so that it is free to be a spare; kept in both lists it
         // would be the case of a data drive in the spare map.
         c.ft = 0;
         c.drives = {4, 5, 6};
         c.spares = {7};
       },
       "set_cfg: spare not allowed for RAID 0!"},
      {"absent drive", [](Config& c) { c.drives = {4, 5, 6, 9}; }, "set_cfg: drive in map is not present! (D009)"},
      {"data drive as spare", [](Config& c) { c.spares = {7}; c.drives = {4, 5, 6, 7}; },
       "set_cfg: data drive in spare map! (D007)"},
      {"strip not a power of two", [](Config& c) { c.strip = 100; }, "set_cfg: invalid strip size (FT=3, DF=100 blocks)"},
      {"strip 0", [](Config& c) { c.strip = 0; }, "set_cfg: invalid strip size (FT=3, DF=0 blocks)"},
      {"more than 32 drives on the controller", [](Config& c) { c.ctlr_drives = 40; },
       "set_cfg: invalid phys drive cnt (40)"},
      {"controller count below the unit's", [](Config& c) { c.ctlr_drives = 2; }, "set_cfg: invalid phys drive cnt (4)"},
      {"too large", [](Config& c) { c.blocks = 3 * bmictest::kCapacity; }, "set_cfg: too many blocks"},
      {"no room", [](Config& c) { c.offset = uint32_t(bmictest::kCapacity - 1000); }, "set_cfg: not enough space on disks!"},
      {"rapid parity initialisation of RAID 1",
       [](Config& c) {
         c.ft = 2;
         c.rpi = 1;
       },
       "set_cfg: RPI not supported on this fault mode"},
      {"parity groups of none", [](Config& c) { c.mode = 7; }, "set_cfg: invalid drive/parity_group counts! num_pg=0"},
      {"parity groups", [](Config& c) { c.mode = 7; }, "set_cfg: invalid distribution mode! (7)"},
      {"RAID offload", [](Config& c) { c.more_unit_flags = 0x08; }, "set_cfg: RAID offload unsupported on this controller!"},
      // The row number is shifted by it: 64 would shift all its bits out.
      {"parity shift of 64", [](Config& c) { c.parity_shift = 64; }, "set_cfg: parity shift factor too large (64 > 63)"},
      {"over another unit's data",
       [](Config& c) {
         c.ft = 2;
         c.parity = 1;
         c.drives = {2, 3};
       },
       "set_cfg: new vol would overlap existing data"},
      {"deleting an unused unit", [](Config& c) { c.drives.clear(); }, "set_cfg: delete failed, unit U02", 2},
  };
  for (const Refusal& x : refusals) {
    SCOPED_TRACE(x.name);
    Config c = level(3, {4, 5, 6, 7}, 1);
    x.change(c);
    // Taken anew for each case from every drive, those of unit 0 included. It covers the place of
    // the configuration copy, not the data blocks.
    auto before = media_snapshot();
    Bytes unit0 = sense_config(0);
    std::vector<std::string> lines;
    zkhost::BmicResult r = bmic_said(&lines, 0x51, uint8_t(x.unit), c.bytes());
    // 4 is the status for an invalid command; the console line below tells which check refused it.
    EXPECT_EQ(r.command_status, 4u);
    EXPECT_TRUE(said(lines, x.message)) << joined(lines);
    EXPECT_TRUE(said(lines, "BadReq:")) << "status 0x10 is reported";
    EXPECT_FALSE(said(lines, "created or parameters modified")) << joined(lines);
    EXPECT_EQ(media_snapshot(), before) << "nothing reaches the drives";
    EXPECT_EQ(sense_config(0), unit0);
    // State 0 means not configured: a refused buffer must not leave a half-made unit 1 behind.
    EXPECT_EQ(sense_config(1)[4], 0);
  }

  // A buffer too short to name its drives is not taken for a deletion.
  auto before = media_snapshot();
  // Eight zero bytes end before the drive count at offset 10. Were the rest filled up with zeros,
  // the buffer would read as a unit without drives, which is a request to delete unit 0.
  std::vector<std::string> lines;
  EXPECT_EQ(bmic_said(&lines, 0x51, 0, Bytes(8, 0)).command_status, 4u);
  EXPECT_TRUE(said(lines, "set_cfg: configuration buffer too short (8 bytes of 372)")) << joined(lines);
  EXPECT_EQ(sense_config(0)[4], 2) << "unit 0 stays";
  EXPECT_EQ(media_snapshot(), before);
}

TEST_F(SetConfig, DriveTypesAndOffsetsTheBufferNames) {
  boot_with(8);
  std::vector<std::string> lines;
  // The first drive sets the rule: a rotating SAS drive makes it 2, and a
  // SATA drive is then refused.
  PALMGR.PALDeviceInfo[4].PALDeviceType = PAL_DEVICE_SAS;
  // Drive 4 comes first and is now SAS, so the complaint names D005, the first SATA drive after
  // it.
  Config mixed = level(3, {4, 5, 6}, 1);
  EXPECT_EQ(bmic_said(&lines, 0x51, 1, mixed.bytes()).command_status, 4u);
  EXPECT_TRUE(said(lines, "set_cfg: check drive type (mix_flags=2, D005, DevType=1, rpm=7200)")) << joined(lines);

  // Offsets of the extended maps past the firmware's buffer are not
  // followed, whatever length the buffer claims.
  Bytes b = level(3, {0, 1, 2}, 1).bytes();
  // With the old map at 98 empty, the drives can come only from the extended maps. Offset 400 lies
  // past the 372 bytes sent although the length field claims 1000, so no drive is found and the
  // count of 0 disagrees with the 3 in the header.
  bmictest::put32(b, 98, 0);
  bmictest::put16(b, 250, 400);
  bmictest::put16(b, 252, 404);
  bmictest::put32(b, 256, 1000);
  EXPECT_EQ(bmic_said(&lines, 0x51, 1, b).command_status, 4u);
  EXPECT_TRUE(said(lines, "set_cfg: drive bitmap count (0) did not match phys drive count field (3)")) << joined(lines);

  // Within the buffer they are: the maps come from 300 and 304, the 64-bit
  // offset counts when the 32-bit one is all ones, and the drive list at 308
  // gives the order.
  b = level(3, {0, 1, 2}, 1).bytes();
  bmictest::put32(b, 98, 0);
  bmictest::put16(b, 250, 300);
  bmictest::put16(b, 252, 304);
  bmictest::put32(b, 300, 0x7);
  // All ones marks the 32-bit offset as not used; the 0x10000 at 234 takes its place.
  bmictest::put32(b, 66, 0xFFFFFFFFu);
  bmictest::put64(b, 234, 0x10000);
  bmictest::put16(b, 254, 308);
  // Differs from the ascending order that the map 0x7 would give, so the check at the end shows
  // that the list was followed.
  const unsigned order[] = {2, 0, 1};
  for (unsigned i = 0; i < 3; ++i) bmictest::put16(b, 308 + 2 * i, order[i]);
  ASSERT_TRUE(bmic_said(&lines, 0x51, 1, b).ok()) << joined(lines);
  EXPECT_TRUE(said(lines, "set_cfg: using drive order specified by config utility, U01")) << joined(lines);
  Bytes s = sense_config(1);
  EXPECT_EQ(le64(s, 234), 0x10000u);
  // 1048576 - 65536 offset - 65536 reserved = 917504 blocks per drive, already a multiple of the
  // 128-block strip. The 2 is the data drives of a three-drive RAID 5.
  EXPECT_EQ(le64(s, 242), geometry(2, 128, 0, 0x10000).per_drive);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(le16(s, 308 + 2 * i), order[i]);
}

TEST_F(SetConfig, NewUnitsBesideOthersAndSparesOverTheirData) {
  boot_with(6);
  Config small = level(2, {0, 1}, 1);
  small.blocks = 100000;
  ASSERT_TRUE(set_config(0, small).ok());
  // Field 242 is a count of blocks per drive; because unit 0 starts at block 0, it is also the
  // first block behind the unit.
  uint64_t end = le64(sense_config(0), 242);

  // The same drives, on the blocks behind the first unit's: no overlap.
  Config behind = small;
  behind.offset = uint32_t(end);
  std::vector<std::string> lines;
  ASSERT_TRUE(bmic_said(&lines, 0x51, 1, behind.bytes()).ok()) << joined(lines);
  EXPECT_FALSE(said(lines, "overlap")) << joined(lines);
  EXPECT_EQ(le64(sense_config(1), 234), end);

  // A spare that holds another unit's data over the same blocks is
  // refused: a rebuild onto it would write over that data.
  Config spared = level(3, {2, 3, 4}, 1);
  // Drive 0 already carries data of U00 from block 0, where this unit starts as well.
  spared.spares = {0};
  EXPECT_EQ(bmic_said(&lines, 0x51, 2, spared.bytes()).command_status, 4u) << joined(lines);
  EXPECT_TRUE(said(lines, "VCT WARNING: U02, spare D000, LBA range 0x0-")) << joined(lines);
  EXPECT_TRUE(said(lines, "overlaps unit U00 data area!")) << joined(lines);
  EXPECT_TRUE(said(lines, "set_cfg: D000 would be a spare of one unit and hold data of another")) << joined(lines);
  EXPECT_EQ(sense_config(2)[4], 0) << "U02 is not made";
  // Without the spare it is made.
  spared.spares = {};
  ASSERT_TRUE(bmic_said(&lines, 0x51, 2, spared.bytes()).ok()) << joined(lines);
  EXPECT_EQ(le32(sense_config(2), 114), 0x0u);
}

TEST_F(SetConfig, TheOriginalLayoutWhileAnExpandIsPending) {
  boot_with(4);
  ristest::install_test_unit_state();
  ASSERT_TRUE(set_config(0, level(3, {0, 1, 2}, 1)).ok());
  // Must be read before the fourth drive is added, as it is what the original layout is compared
  // with afterwards.
  Bytes before = sense_config(0);
  ASSERT_TRUE(set_config(0, level(3, {0, 1, 2, 3}, 1)).ok());
  // Enters unit 0 in the list of pending expands by hand, so the test sees the waiting state
  // without an expand moving data.
  global_ris->array_config.expanding_units[0] = 0;
  global_ris->array_config.expand_count = 1;

  Bytes now = sense_config(0), original = sense_config(0, true);
  EXPECT_EQ(le16(now, 10), 4u);
  EXPECT_EQ(le32(now, 98), 0xFu);
  EXPECT_EQ(now[57], 0x02) << "an expand is pending";
  EXPECT_EQ(le16(original, 10), 3u) << "the layout before the expand";
  EXPECT_EQ(le32(original, 98), 0x7u);
  EXPECT_EQ(le64(original, 16), le64(before, 16));
  EXPECT_EQ(original[57], 0x02);

  // 0x12 answers for the current layout and 0x19 for the original one, so the same unit gives two
  // different states here.
  EXPECT_EQ(bmic(0x12, 0, {}, 1240).data[0], VOL_STATE_NEEDS_EXPAND) << "the expand does not run";
  EXPECT_EQ(bmic(0x19, 0, {}, 1240).data[0], VOL_STATE_OK) << "the stored state of the original layout";
}

TEST_F(SetConfig, TheSameBufferAgainKeepsTheUnitAndANewOneRemakesIt) {
  boot_with(6);
  Config c = level(3, {0, 1, 2, 3}, 1);
  c.blocks = 100000;
  {
    auto r = set_config(0, c);
    ASSERT_TRUE(r.ok()) << r.rc << " " << int(r.command_status) << " " << int(r.scsi_status);
  }
  // Of the 118 bytes, 30 to 93 are the label and 102 to 117 the identifier. The comparisons below
  // take just these two ranges, as other fields may change when the unit grows.
  Bytes id = bmic(0x10, 0, {}, 118).data;
  // Read after the unit is made, so its own identifier is already counted and any further step
  // comes from the commands below.
  u16 counter = local_nvram_id_counter();

  ASSERT_TRUE(set_config(0, c).ok());
  c.blocks = 200000;  // growing keeps the layout
  ASSERT_TRUE(set_config(0, c).ok());
  Bytes again = bmic(0x10, 0, {}, 118).data;
  EXPECT_TRUE(std::equal(id.begin() + 30, id.begin() + 94, again.begin() + 30)) << "the label stays";
  EXPECT_TRUE(std::equal(id.begin() + 102, id.end(), again.begin() + 102)) << "the identifier stays";
  EXPECT_EQ(local_nvram_id_counter(), counter);
  EXPECT_EQ(le64(sense_config(0), 16), 200000u);

  // Swapping drive 3 for drive 4 changes the set of drives, which makes it a new unit with a new
  // identifier, unlike the larger size before.
  c.drives = {0, 1, 2, 4};
  ASSERT_TRUE(set_config(0, c).ok());
  Bytes remade = bmic(0x10, 0, {}, 118).data;
  EXPECT_NE(std::vector<uint8_t>(remade.begin() + 102, remade.end()), std::vector<uint8_t>(id.begin() + 102, id.end()));
  // The cast keeps the comparison right at the wrap: after 0xFFFF the counter is 0, while the
  // plain sum would be 65536.
  EXPECT_EQ(local_nvram_id_counter(), u16(counter + 1)) << "every identifier counts";
}

TEST_F(SetConfig, IdentifiersAndLabelsOfNewUnits) {
  boot_with(4);
  Config c = level(2, {0, 1}, 1);
  // Its bytes all differ, so a label written in the wrong byte or digit order would be noticed.
  c.signature = 0xA1B2C3D4;
  ASSERT_TRUE(set_config(0, c).ok());
  c.drives = {2, 3};
  ASSERT_TRUE(set_config(1, c).ok());
  Bytes a = bmic(0x10, 0, {}, 118).data, b = bmic(0x10, 1, {}, 118).data;
  for (const Bytes* id : {&a, &b}) {
    const uint8_t* p = id->data() + 102;
    EXPECT_EQ(p[0] & 0xF0, 0x60) << "NAA 6";
    EXPECT_EQ(p[3] & 0x0F, 0x01);
    EXPECT_EQ(p[4], 0x00);
    EXPECT_EQ(p[5], 0x1C);
    // Built with an explicit length of 64 so that the zero bytes stay in the string; the last
    // check of the label searches them.
    std::string label(reinterpret_cast<const char*>(id->data() + 30), 64);
    // The serial number may fill its 16 bytes without a terminator, so the length is bounded.
    std::string serial(reinterpret_cast<const char*>(board_serial_number), strnlen(reinterpret_cast<const char*>(board_serial_number), 16));
    EXPECT_EQ(label.substr(0, 8), "A1B2C3D4") << "upper-case digits, most significant first";
    EXPECT_EQ(label.substr(8, serial.size()), serial);
    std::string tail = label.substr(8 + serial.size(), 4);
    EXPECT_EQ(tail.find_first_not_of("0123456789ABCDEF"), std::string::npos) << tail;
    // The text is 8 signature digits, the serial number and 4 more digits; with a 16-character
    // serial number it ends at 28 and bytes 28 to 63 must be zero.
    EXPECT_EQ(label.find_first_not_of('\0', 12 + serial.size()), std::string::npos) << "the rest is zero";
  }
  EXPECT_FALSE(std::equal(a.begin() + 102, a.end(), b.begin() + 102)) << "identifiers in a row differ";
}

TEST(VolumeIdHash, StepsFollowTheirRoundsAndAddNothingBack) {
  u32 a = 1, b = 2, c = 3, d = 4;
  u32 zero[16] = {};
  // Zero steps must leave the state alone. Adding the starting values back at the end, as standard
  // MD5 does, would give 2, 4, 6 and 8.
  md5_hash(&a, &b, &c, &d, zero, 0);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(d, 4u);
  a = b = c = d = 0;
  md5_hash(&a, &b, &c, &d, zero, 1);
  EXPECT_EQ(b, 0x80u) << "rotate-left(1, 7)";
  EXPECT_EQ(a | c | d, 0u);
  // All four rounds, with the logical NOT of the round functions.
  u32 message[16];
  // Word 3 is 0x03030303, for example: each word differs from the others, so taking the wrong one
  // changes the result, while byte order within a word plays no part.
  for (u32 i = 0; i < 16; ++i) message[i] = i * 0x01010101u;
  a = 0x01234567, b = 0x89ABCDEF, c = 0xFEDCBA98, d = 0x76543210;
  md5_hash(&a, &b, &c, &d, message, 64);
  // Fixed results of the full 64 steps. Logical NOT turns any nonzero word into 0 where the
  // bitwise one would flip its bits, so a standard MD5 step does not reproduce them.
  EXPECT_EQ(a, 0x819D60AAu);
  EXPECT_EQ(b, 0x51D5B7E5u);
  EXPECT_EQ(c, 0x47E553BBu);
  EXPECT_EQ(d, 0x1082319Au);
}

TEST_F(SetConfig, DeletingAUnitForgetsItsIdentifierLabelAndBootSetting) {
  boot_with(4);
  ASSERT_TRUE(set_config(0, level(2, {0, 1}, 1)).ok());
  Config other = level(2, {2, 3}, 1);
  ASSERT_TRUE(set_config(1, other).ok());
  Bytes id = bmic(0x10, 1, {}, 118).data;
  // Makes unit 1 the primary boot unit by storing its 16-byte identifier, so that the deletion has
  // a setting to clear.
  std::memcpy(local_nvram_fields()->primary_boot_unit_id, id.data() + 102, 16);

  // Signature 0 keeps the array's signature.
  std::vector<std::string> lines;
  Config gone;
  gone.signature = 0;
  ASSERT_TRUE(bmic_said(&lines, 0x51, 1, gone.bytes()).ok()) << joined(lines);
  EXPECT_TRUE(said(lines, "set_cfg: deleting logical unit U01"));
  // The signature stands at byte 1 of this reply, unaligned, which le32 handles as it puts the
  // value together from bytes.
  EXPECT_EQ(le32(bmic(0x11, 0, {}, 306).data, 1), 0x5157A001u);
  uint8_t zeros[16] = {};
  EXPECT_EQ(std::memcmp(local_nvram_fields()->primary_boot_unit_id, zeros, 16), 0);

  Bytes s = sense_config(1);
  EXPECT_EQ(s[4], 0);
  EXPECT_EQ(le32(s, 256), 372u) << "the header alone";
  Bytes unit = bmic(0x10, 1, {}, 118).data;
  // Bytes 26 to 29 read as all ones for an unused unit, so the loop below skips them and expects
  // zero everywhere else.
  EXPECT_EQ(le32(unit, 26), 0xFFFFFFFFu);
  for (size_t i = 0; i < 118; ++i) {
    if (i >= 26 && i < 30) continue;
    EXPECT_EQ(unit[i], 0) << i;
  }
  // Drive 0 belongs to the unit that remains, so its copy must have been rewritten to show unit 1
  // as gone.
  Bytes copy = copy_on(0);
  ristest::ImageReader image(copy);
  EXPECT_EQ(image.configured_units(), 1);
  EXPECT_EQ(image.state(1), ristest::kUnused);

  // The unit is already unused, so the same request that worked a moment ago is now refused.
  EXPECT_EQ(bmic_said(&lines, 0x51, 1, gone.bytes()).command_status, 4u);
  EXPECT_TRUE(said(lines, "set_cfg: delete failed, unit U01"));
}

TEST_F(SetConfig, TheSenseLeavesTheLastBuildAloneAndSparesKeepTheirOtherFlags) {
  boot_with(6);
  ASSERT_TRUE(set_config(0, level(2, {0, 1}, 1)).ok());
  Config withspare = level(3, {2, 3, 4}, 1);
  withspare.spares = {5};
  ASSERT_TRUE(set_config(1, withspare).ok());
  // 0x1C is bits 2, 3 and 4, the data drives of the unit built last; its spare, drive 5, is not in
  // this map.
  EXPECT_EQ(sc_drive_map[0], 0x1C);
  sense_config(0);
  // Unit 0 lies on drives 0 and 1, so a sense that shared this map would leave 0x03 in it.
  EXPECT_EQ(sc_drive_map[0], 0x1C) << "SENSE_CONFIG builds its map on its own";
  EXPECT_EQ(le32(sense_config(1), 114), 0x20u);
  EXPECT_EQ(bmic(0x12, 1, {}, 1240).data[498] & 0x01, 1) << "has spares";

  // Bit 6 belongs to the rebuild; taking the spare away leaves it.
  global_ris->array_config.unit[1].current.spare_status |= 0x40;
  withspare.spares.clear();
  // Without the spare, bytes() would put 3 here, the unit's own drives; 6 is the number of drives
  // on the machine.
  withspare.ctlr_drives = 6;
  ASSERT_TRUE(set_config(1, withspare).ok());
  uint8_t status = bmic(0x12, 1, {}, 1240).data[498];
  // The mask 0x41 checks both bits at once: bit 0, has spares, must be cleared and bit 6 must
  // still be set.
  EXPECT_EQ(status & 0x41, 0x40);
}

}  // namespace
