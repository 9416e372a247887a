// MODE SENSE (6) and (10) of a volume, sent as host commands: headers,
// block descriptors, every page with its run-time values, the masks of
// changeable values, allocation length and underrun, the refusals, and what
// sg_modes reads when it asks for itself.
#include "emulation_fixture.h"
#include "halapi/hal_api.h"

namespace {

using namespace emultest;

// Pages of the test volume (cylinders 0x1234, 255 heads, 32 sectors per track).
const Bytes kPage01 = {0x01, 0x0A, 0xC0, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0};
// Byte 1 of a page counts the bytes after it: 0x16 is 22, for 24 in all. Bytes 10-11 hold the 32
// sectors per track and bytes 12-13 the sector size, 0x0200 or 512.
const Bytes kPage03 = {0x03, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0};
// The cylinder count 0x1234 stands three times as a 3-byte field, at 2, 6 and 9, with the heads at
// 5. Bytes 20-21 are the rotation rate, 0x3A98 or 15000.
const Bytes kPage04 = {0x04, 0x16, 0x00, 0x12, 0x34, 0xFF, 0x00, 0x12, 0x34, 0x00, 0x12, 0x34,
                       0,    0,    0,    0,    0,    0,    0,    0,    0x3A, 0x98, 0,    0};
// Bit 0 of byte 2 is set when the read cache is disabled, which holds here as long as
// cache_board_present is not set.
const Bytes kPage08NoCache = {0x08, 0x12, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9F,
                              0x02, 0x7C, 0,    0,    0,    0,    0,    0,    0,    0};
const Bytes kPage0A = {0x0A, 0x0A, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
// The first byte is page code 0x19 with the subpage bit 0x40. In this format the header takes four
// bytes: code, subpage and a 2-byte length, here 4.
const Bytes kPage19 = {0x59, 0x01, 0x00, 0x04, 0x00, 0x06, 0x00, 0x00};
const Bytes kPage1C = {0x1C, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The mask of a page: its header kept, no parameter changeable.
Bytes mask(const Bytes& page, size_t header = 2) {
  // The mask starts as zeros and gets back only the header, so mask(kPage01) is 0x01, 0x0A and ten
  // zeros. Page 0x19 has to pass a header of 4.
  Bytes m(page.size(), 0);
  std::copy(page.begin(), page.begin() + static_cast<long>(header), m.begin());
  return m;
}

Bytes sense6(uint8_t flags, uint8_t page_byte, uint8_t allocation) { return {0x1A, flags, page_byte, 0, allocation, 0}; }
// The allocation length goes most significant byte first into bytes 7-8, so 512 becomes 0x02,
// 0x00. The 6-byte form has one byte for it and cannot ask for more than 255.
Bytes sense10(uint8_t flags, uint8_t page_byte, uint16_t allocation) {
  return {0x5A, flags, page_byte, 0, 0, 0, 0, static_cast<uint8_t>(allocation >> 8), static_cast<uint8_t>(allocation), 0};
}

class ModeSense : public EmulationTest {
 protected:
  // The base set-up runs first, and then volume 1 is added for all the tests of this class. Other
  // units stay empty, which the refusal of volume 9 relies on.
  void SetUp() override {
    EmulationTest::SetUp();
    add_volume(1, 1 << 20);
  }
};

TEST_F(ModeSense, AllPagesInTheSixByteForm) {
  Reply r = command(volume_lun(1), sense6(0, 0x3F, 255), 255);
  ASSERT_TRUE(r.completed);
  // The sum is header 4, block descriptor 8 and pages of 12, 24, 24, 20, 12 and 12, which makes
  // 116. The length byte leaves itself out and reads 115. Page 0x19 is not among the pages that
  // 0x3F returns.
  const Bytes want = cat({{115, 0, 0, 8}, {0, 0, 0, 0, 0, 0, 0x02, 0x00}, kPage01, kPage03, kPage04, kPage08NoCache,
                          kPage0A, kPage1C});
  ASSERT_EQ(want.size(), 116u);
  EXPECT_EQ(r.first(116), want);
  EXPECT_TRUE(r.untouched_from(116));
  EXPECT_EQ(r.command_status, CMD_DATA_UNDERRUN);
  EXPECT_EQ(r.residual, 255u - 116);
}

// Header and block descriptor by form, DBD, LLBAA and write protection;
// one page, 0x0A, after them.
TEST_F(ModeSense, HeadersAndBlockDescriptors) {
  const Bytes short_descriptor = {0, 0, 0, 0, 0, 0, 0x02, 0x00};
  const Bytes long_descriptor = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00};
  struct Case {
    const char* what;
    Bytes cdb;
    bool write_protected;
    Bytes want;
  };
  // The mode data length counts what follows the length field, one byte in the short form and two
  // in the long. With page 0x0A that gives 4 + 8 + 12 - 1 = 23 and 8 + 8 + 12 - 2 = 26, or 34 with
  // the 16-byte descriptor.
  const Case cases[] = {
      {"6-byte", sense6(0, 0x0A, 255), false, cat({{23, 0, 0x00, 8}, short_descriptor, kPage0A})},
      {"6-byte DBD", sense6(0x08, 0x0A, 255), false, cat({{15, 0, 0x00, 0}, kPage0A})},
      {"6-byte write protected", sense6(0, 0x0A, 255), true, cat({{23, 0, 0x80, 8}, short_descriptor, kPage0A})},
      {"6-byte no page", sense6(0, 0x00, 255), false, cat({{11, 0, 0x00, 8}, short_descriptor})},
      {"10-byte", sense10(0, 0x0A, 255), false, cat({{0, 26, 0, 0x00, 0, 0, 0, 8}, short_descriptor, kPage0A})},
      {"10-byte LLBAA", sense10(0x10, 0x0A, 255), false,
       cat({{0, 34, 0, 0x00, 1, 0, 0, 16}, long_descriptor, kPage0A})},
      {"10-byte DBD", sense10(0x08, 0x0A, 255), false, cat({{0, 18, 0, 0x00, 0, 0, 0, 0}, kPage0A})},
      {"10-byte write protected", sense10(0, 0x0A, 255), true,
       cat({{0, 26, 0, 0x80, 0, 0, 0, 8}, short_descriptor, kPage0A})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The flags are assigned and not merged, so write protection from an earlier row is gone in
    // the next.
    zktest::unit_record(1).more_unit_flags = k.write_protected ? UNIT_FLAG_WRITES_REFUSED : 0;
    Reply r = command(volume_lun(1), k.cdb, 255);
    EXPECT_EQ(r.first(k.want.size()), k.want);
    EXPECT_TRUE(r.untouched_from(k.want.size()));
    EXPECT_EQ(r.residual, 255 - k.want.size());
  }
}

TEST_F(ModeSense, EachPageWithItsValuesAndItsMask) {
  struct Case {
    uint8_t code;
    Bytes page;
    size_t header;
  };
  const Case cases[] = {{0x01, kPage01, 2}, {0x03, kPage03, 2}, {0x04, kPage04, 2}, {0x08, kPage08NoCache, 2},
                        {0x0A, kPage0A, 2}, {0x19, kPage19, 4}, {0x1C, kPage1C, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(+k.code);
    for (uint8_t control : {0, 1, 2}) {  // current, changeable, default
      // The page control sits in the top two bits of the page byte: control 1 with page 0x08 gives
      // 0x48. DBD (0x08) drops the block descriptor, so the page follows the 4-byte header
      // directly.
      Reply r = command(volume_lun(1), sense6(0x08, static_cast<uint8_t>(control << 6 | k.code), 255), 255);
      // Current and default values are expected to be the same; control 1 alone returns the mask.
      Bytes want = cat({{static_cast<uint8_t>(3 + k.page.size()), 0, 0, 0}, control == 1 ? mask(k.page, k.header) : k.page});
      EXPECT_EQ(r.first(want.size()), want) << "page control " << +control;
    }
  }
}

TEST_F(ModeSense, ChangeableValuesOfAllPagesKeepEveryPageHeader) {
  Reply r = command(volume_lun(1), sense10(0x08, 0x40 | 0x3F, 512), 512);
  // The six pages take 104 bytes, so the length is 8 + 104 - 2 = 110.
  Bytes want = cat({{0, 110, 0, 0, 0, 0, 0, 0}, mask(kPage01), mask(kPage03), mask(kPage04), mask(kPage08NoCache),
                    mask(kPage0A), mask(kPage1C)});
  EXPECT_EQ(r.first(want.size()), want);
}

TEST_F(ModeSense, CachingPageShowsTheReadCacheEnabledWithACache) {
  cache_board_present = 1;
  Reply r = command(volume_lun(1), sense6(0x08, 0x08, 255), 255);
  EXPECT_EQ(r.data[4 + 2], 0x00);
}

// The rigid disk geometry gives each cylinder field most significant byte
// first, the count the geometry VPD page reports.
TEST_F(ModeSense, GeometryAgreesWithTheGeometryPage) {
  set_field<uint16_t>(zktest::unit_record(1), LD_CYLINDERS, 0x00C8);
  Reply page = command(volume_lun(1), sense6(0x08, 0x04, 255), 255);
  Reply vpd = command(volume_lun(1), inquiry(1, 0xC1, 12), 12);
  // The geometry VPD page has two bytes for the cylinders and the mode page three, so both are
  // widened to one integer before they are compared.
  const uint32_t from_vpd = vpd.data[4] << 8 | vpd.data[5];
  for (size_t at : {2u, 6u, 9u}) {
    uint32_t field = page.data[4 + at] << 16 | page.data[4 + at + 1] << 8 | page.data[4 + at + 2];
    EXPECT_EQ(field, from_vpd) << "field at " << at;
  }
  // Agreement alone would also hold if both pages were wrong in the same way; this ties them to
  // the 0x00C8 stored above.
  EXPECT_EQ(from_vpd, 200u);
}

// The reply is cut at the allocation length; what the host's buffer holds
// beyond what was sent is the underrun.
TEST_F(ModeSense, AllocationLengthAndUnderrun) {
  Reply whole = command(volume_lun(1), sense10(0, 0x3F, 1024), 1024);
  ASSERT_EQ(whole.residual, 1024u - 120);
  struct Case {
    Bytes cdb;
    uint32_t buffer;
    size_t sent;
    uint32_t residual;
  };
  // Here the residual is counted from the host's buffer, unlike INQUIRY: 20 bytes sent into 64
  // leave 44, and an allocation of 0 leaves all 64 as an underrun.
  const Case cases[] = {
      {sense10(0, 0x3F, 20), 20, 20, 0},
      {sense10(0, 0x3F, 20), 64, 20, 44},
      {sense10(0, 0x3F, 0), 64, 0, 64},
      {sense6(0, 0x3F, 4), 4, 4, 0},
  };
  for (const Case& k : cases) {
    Reply r = command(volume_lun(1), k.cdb, k.buffer);
    // The reference reply is in the 10-byte form, whose header differs, so the 6-byte row is
    // checked for its length and status alone.
    if (k.cdb[0] == 0x5A) {
      EXPECT_EQ(r.first(k.sent), whole.first(k.sent));
    }
    EXPECT_TRUE(r.untouched_from(k.sent));
    EXPECT_EQ(r.command_status, k.residual ? CMD_DATA_UNDERRUN : CMD_SUCCESS);
    EXPECT_EQ(r.residual, k.residual);
  }
}

TEST_F(ModeSense, Refusals) {
  struct Case {
    const char* what;
    Lun lun;
    Bytes cdb;
    uint8_t asc;
  };
  // The codes tell the causes apart: 0x39 saving parameters not supported, 0x24 invalid field in
  // CDB, 0x25 logical unit not supported, 0x20 invalid operation code. Page 0x08 exists, so its
  // row fails for page control 3 (0xC0) alone.
  const Case cases[] = {
      {"saved values", volume_lun(1), sense6(0, 0xC0 | 0x08, 255), 0x39},
      {"saved values, 10-byte", volume_lun(1), sense10(0, 0xC0 | 0x3F, 255), 0x39},
      {"unknown page", volume_lun(1), sense6(0, 0x05, 255), 0x24},
      {"unknown page, 10-byte", volume_lun(1), sense10(0, 0x02, 255), 0x24},
      {"no such volume", volume_lun(9), sense6(0, 0x3F, 255), 0x25},
      {"the controller LUN", controller_lun(), sense6(0, 0x3F, 255), 0x20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Reply r = command(k.lun, k.cdb, 255);
    EXPECT_EQ(r.command_status, CMD_TARGET_STATUS);
    EXPECT_EQ(r.key(), 0x05);
    EXPECT_EQ(r.asc(), k.asc);
    EXPECT_TRUE(r.untouched_from(0));
  }
}

// sg_modes asks for itself, as a host does (INQUIRY first, then the form
// and page it is told), and decodes what it gets.
TEST_F(ModeSense, SgModesReadsEveryForm) {
  zktest::unit_record(1).more_unit_flags = UNIT_FLAG_WRITES_REFUSED;
  const std::string geometry = "04 16 00 12 34 ff 00 12  34 00 12 34";
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> shows;
  };
  // sg_modes prints the total length, with the length field counted in: 115 + 1 = 116, and 18 + 2
  // = 20 for page 0x0A without a descriptor.
  const Case cases[] = {
      {{"sg_modes", "-6", "-a"},
       {"MODE SENSE(6)", "Mode data length=116", "WP=1", "Block descriptor length=8", "Read-Write error recovery",
        "Caching", "Control", "Informational exceptions control", geometry}},
      {{"sg_modes", "-a"}, {"MODE SENSE(10)", "Mode data length=120", "longlba=0", "Rigid disk geometry", geometry}},
      {{"sg_modes", "-L", "-a"}, {"longlba=1", "Block descriptor length=16"}},
      {{"sg_modes", "-c", "1", "-a"}, {"page_control: changeable", "04 16 00 00 00 00"}},
      {{"sg_modes", "-c", "2", "-p", "8"}, {"Caching, page_control: default", "08 12 01 00 ff ff"}},
      {{"sg_modes", "-p", "0x19,1"}, {"Phy control and discover (SAS)", "59 01 00 04 00 06 00 00"}},
      {{"sg_modes", "-d", "-p", "0x0a"}, {"Mode data length=20", "Block descriptor length=0", "Control"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.argv[1]);
    std::vector<sgtool::Request> seen;
    sgtool::Run run = run_tool(volume_lun(1), k.argv, &seen);
    SKIP_WITHOUT_TOOL(run, "sg_modes");
    EXPECT_EQ(run.exit_code, 0) << run.all();
    EXPECT_FALSE(sgtool::complains(run)) << run.all();
    for (const std::string& s : k.shows) EXPECT_NE(run.out.find(s), std::string::npos) << s << "\n" << run.out;
    // This has to stop the test on an empty list, since back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    // The tool sends INQUIRY first, so the last request is the one to check. It is MODE SENSE
    // (10), 0x5A, unless -6 was given.
    EXPECT_EQ(seen.back().cdb[0], k.argv[1] == "-6" ? 0x1A : 0x5A);
  }
}

}  // namespace
