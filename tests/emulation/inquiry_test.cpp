// INQUIRY to the controller LUN and to volumes, sent as host commands: the
// standard data and every vital product data page byte for byte, the
// allocation length and underrun, the refusals, and the replies decoded by
// sg_inq and sg_vpd.
#include "emulation_fixture.h"
#include "hw/board/board.h"

namespace {

using namespace emultest;

// The resize both pads with spaces and cuts, so a name longer than its field cannot push the later
// fields out of place.
Bytes padded(const std::string& s, size_t n) {
  Bytes b(s.begin(), s.end());
  b.resize(n, ' ');
  return b;
}

// The 56 bytes of standard data with the given bytes 0-7 and identification.
Bytes standard(Bytes head, const std::string& vendor, const std::string& product, uint8_t byte36 = 0) {
  // The head must hold exactly 8 bytes, because the rest is appended by position: vendor at 8-15,
  // product at 16-31, revision at 32-35 and byte36 at 36. Zeros then fill the block to 56.
  Bytes b = head;
  for (auto* part : {&vendor, &product}) {
    Bytes t = padded(*part, part == &vendor ? 8 : 16);
    b.insert(b.end(), t.begin(), t.end());
  }
  for (char ch : std::string("5.00")) b.push_back(static_cast<uint8_t>(ch));
  b.push_back(byte36);
  b.resize(56, 0);
  return b;
}

// An ASSERT that fails here leaves just this helper, so a caller looping over pages goes on to the
// next one. The checks expect sense key 0x05 (illegal request) with code 0x24/0x00 (invalid field
// in CDB), and then the bytes that point at the field.
void expect_refused_page(const Reply& r, uint8_t page) {
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.command_status, CMD_TARGET_STATUS);
  EXPECT_EQ(r.scsi_status, 0x02);
  EXPECT_EQ(r.key(), 0x05);
  EXPECT_EQ(r.asc(), 0x24);
  EXPECT_EQ(r.ascq(), 0x00);
  // The offending field: one byte, CDB byte 2 (offset 26 of the command list), the page code.
  EXPECT_EQ(r.more[2], 1);
  EXPECT_EQ(r.more[3], 26);
  EXPECT_EQ(r.more[4], page);
  EXPECT_TRUE(r.untouched_from(0)) << "nothing is transferred after an error";
}

TEST_F(EmulationTest, ControllerLunStandardDataAndPages) {
  // Byte 0 is device type 0x0C, a storage array controller. The last argument puts 'C' ('A' + 2)
  // at byte 36, which stays zero in the replies of volumes.
  const Bytes std_data = standard({0x0C, 0, 0x05, 0x12, 0x33, 0, 0x10, 0x02}, "ZK", "Q57xr", 'A' + 2);
  Bytes serial = {0x0C, 0x80, 0, 16};
  serial.resize(20, ' ');  // the blank serial number shows as spaces
  // The page length 28 counts what follows the 4-byte header: a designator of 4 + 16 bytes and one
  // of 4 + 4. With the header the page is 32 bytes, so 24 are filled before the second designator
  // is appended.
  Bytes ident = {0x0C, 0x83, 0, 28, 0x02, 0x00, 0, 16};
  ident.resize(24, 0);  // the serial number as stored
  for (uint8_t b : {0x01, 0x00, 0x00, 0x04, 0, 0, 0, 0}) ident.push_back(b);
  struct Case {
    uint8_t evpd, page;
    Bytes want;
  };
  const Case cases[] = {
      {0, 0x00, std_data},
      {1, 0x00, {0x0C, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}},
      {1, 0x80, serial},
      {1, 0x83, ident},
  };
  for (const Case& k : cases) {
    // The unary plus turns a uint8_t into an int, so that the trace prints a number and not a
    // character.
    SCOPED_TRACE(testing::Message() << "evpd " << +k.evpd << " page " << +k.page);
    Reply r = command(controller_lun(), inquiry(k.evpd, k.page, 255), 255);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.first(k.want.size()), k.want);
    EXPECT_TRUE(r.untouched_from(k.want.size()));
    EXPECT_EQ(r.command_status, CMD_DATA_UNDERRUN);
    // The residual is the allocation length less the reply: 255 - 56 = 199 for the standard data
    // and 255 - 7 = 248 for the list of pages.
    EXPECT_EQ(r.residual, 255 - k.want.size());
  }

  // A host that says it is an Alpha host sees version 2.
  AlphaHost = 1;
  // Asking for exactly 56 bytes leaves no residual, hence CMD_SUCCESS here where the loop above
  // expects an underrun. Byte 2 was 0x05 before the flag was set.
  Reply alpha = command(controller_lun(), inquiry(0, 0, 56), 56);
  EXPECT_EQ(alpha.data[2], 0x02);
  EXPECT_EQ(alpha.command_status, CMD_SUCCESS);
}

TEST_F(EmulationTest, ControllerLunRefusesVolumePagesAndPageCodesWithoutEvpd) {
  // 0xB0 and 0xC1 are pages that a volume does answer, so they show that the two kinds of unit
  // keep separate lists. 0x01 is in neither list.
  for (uint8_t page : {0xB0, 0xC1, 0x01}) {
    SCOPED_TRACE(+page);
    expect_refused_page(command(controller_lun(), inquiry(1, page, 255), 255), page);
  }
  // The controller LUN answers page 0x80 when EVPD is set, so the clear EVPD bit alone causes this
  // refusal.
  expect_refused_page(command(controller_lun(), inquiry(0, 0x80, 255), 255), 0x80);
}

TEST_F(EmulationTest, VolumeStandardDataFollowsTheVolume) {
  struct Case {
    const char* what;
    uint8_t unit;
    bool configured;
    uint8_t state, flags;
    uint8_t byte0, byte1;
  };
  // The top three bits of byte 0 are the peripheral qualifier and the low five the device type.
  // 0x00 is a connected disk, 0x20 is qualifier 1 with type 0, and 0x7F is qualifier 3 with type
  // 31. Degraded and rebuilding volumes still count as connected.
  const Case cases[] = {
      {"ok", 2, true, VOL_STATE_OK, 0, 0x00, 0x00},
      {"removable", 2, true, VOL_STATE_DEGRADED, UNIT_FLAG_REMOVABLE, 0x00, 0x80},
      {"failed", 2, true, VOL_STATE_FAILED, 0, 0x20, 0x00},
      {"unused", 2, true, VOL_STATE_UNUSED, 0, 0x20, 0x00},
      {"wrong replacement", 2, true, VOL_STATE_WRONG_REPLACE, 0, 0x20, 0x00},
      {"loose cable", 2, true, VOL_STATE_LOOSE_CABLE, 0, 0x20, 0x00},
      {"not available", 2, true, VOL_STATE_NOT_AVAILABLE, 0, 0x20, 0x00},
      {"rebuilding", 2, true, VOL_STATE_REBUILDING, 0, 0x00, 0x00},
      {"no configuration", 2, false, VOL_STATE_OK, 0, 0x20, 0x00},
      {"unit 64", 64, true, VOL_STATE_OK, 0, 0x7F, 0x00},
      {"unit 70", 70, true, VOL_STATE_OK, 0, 0x7F, 0x00},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Units 64 and 70 wrap to records 0 and 6, which are given a good volume. If the unit number
    // were reduced modulo 64 on the way to the record, the reply would start with 0x00 and not the
    // expected 0x7F.
    logical_data& ld = add_volume(k.unit % 64, 1000, k.state);
    ld.more_unit_flags = k.flags;
    // This is set again on each pass, so the row without a configuration does not affect the rows
    // after it.
    zktest::set_configuration_loaded(k.configured);
    Reply r = command(volume_lun(k.unit), inquiry(0, 0, 56), 56);
    ASSERT_TRUE(r.completed);
    // INQUIRY succeeds even where there is no usable volume; the state shows in byte 0 and not in
    // the status.
    EXPECT_EQ(r.command_status, CMD_SUCCESS);
    EXPECT_EQ(r.first(56), standard({k.byte0, k.byte1, 0x05, 0x12, 0x33, 0, 0, 0x02}, "ZK", "LOGICAL VOLUME"));
  }
}

// Without a record to answer from (no such unit, or an unused one) every
// INQUIRY gets the standard data, whatever EVPD and the page code say.
TEST_F(EmulationTest, VolumeWithoutARecordAnswersStandardDataToAnyPage) {
  add_volume(1, 1000, VOL_STATE_UNUSED);
  for (uint8_t unit : {uint8_t{70}, uint8_t{1}}) {
    SCOPED_TRACE(+unit);
    // A volume in good state answers 0x00 and 0x83 with those pages and refuses 0xB2, so the three
    // codes cover both outcomes that must not happen here.
    for (uint8_t page : {0x00, 0x83, 0xB2}) {
      Reply r = command(volume_lun(unit), inquiry(1, page, 255), 255);
      EXPECT_EQ(r.data[0], unit == 70 ? 0x7F : 0x20);
      EXPECT_EQ(text(r.data, 16, 16), "LOGICAL VOLUME  ");
      EXPECT_EQ(r.residual, 255u - 56);
    }
  }
}

TEST_F(EmulationTest, VolumePages) {
  // The reference is to the live record: fields changed through it, here and at the end of the
  // test, show in the next command without adding the volume again.
  logical_data& ld = add_volume(5, 1 << 20);
  ld.fault_tolerance = 3;
  // This comes back most significant byte first in bytes 6-7 of page 0xB0, as 0x01 0x80, and the
  // blocks per row set next fill bytes 12-15.
  ld.distribution_factor = 0x0180;
  set_field<uint32_t>(ld, LD_BLOCKS_PER_ROW, 0x00012345);
  ld.drive_type_mix = 5;  // solid-state SAS
  ld.more_unit_flags |= UNIT_FLAG_RAID_OFFLOAD;
  vol_accel_io_path_enabled[5] = 1;
  board_serial_number[0] = 'S';
  board_serial_number[1] = 'N';
  board_serial_number[5] = '7';

  // Positions 2 to 4 of the serial number are not set above, and page 0x80 is expected to show
  // such gaps as spaces, as it does the unused tail.
  Bytes serial = {0, 0x80, 0, 16, 'S', 'N', ' ', ' ', ' ', '7'};
  serial.resize(20, ' ');
  Bytes ident = {0, 0x83, 0, 28, 0x01, 0x03, 0, 16};
  ident.insert(ident.end(), ld.inquiry_vpd_page_83_id, ld.inquiry_vpd_page_83_id + 16);
  // The second designator ends in the unit number, least significant byte first, so unit 5 reads
  // 5, 0, 0, 0. The controller LUN has zeros there.
  for (uint8_t b : {0x01, 0x00, 0x00, 0x04, 5, 0, 0, 0}) ident.push_back(b);
  Bytes limits = {0, 0xB0, 0, 0x3C, 0, 0, 0x01, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x23, 0x45};
  limits.resize(64, 0);
  Bytes characteristics = {0, 0xB1, 0, 0x3C, 0x00, 0x01};
  characteristics.resize(64, 0);
  struct Case {
    uint8_t page;
    Bytes want;
  };
  // Page 0xC1 carries the cylinders 0x1234, 255 heads, 32 sectors and then the fault tolerance of
  // 3 set above. Page 0x00 must name the seven pages of this table, itself included.
  const Case cases[] = {
      {0x00, {0, 0x00, 0, 7, 0x00, 0x80, 0x83, 0xB0, 0xB1, 0xC1, 0xC2}},
      {0x80, serial},
      {0x83, ident},
      {0xB0, limits},
      {0xB1, characteristics},
      {0xC1, {0, 0xC1, 0, 8, 0x12, 0x34, 255, 32, 3, 0, 0, 0}},
      {0xC2, {0, 0xC2, 0, 4, 0x03, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(+k.page);
    Reply r = command(volume_lun(5), inquiry(1, k.page, 64), 64);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.first(k.want.size()), k.want);
    EXPECT_TRUE(r.untouched_from(k.want.size()));
    // Pages 0xB0 and 0xB1 fill all 64 bytes and leave 0, while the 20-byte serial number page
    // leaves 44. The command status therefore differs between rows and is not compared.
    EXPECT_EQ(r.residual, 64 - k.want.size());
  }

  // Rotating drives, and neither offload bit.
  ld.drive_type_mix = 2;
  ld.more_unit_flags = 0;
  EXPECT_EQ(command(volume_lun(5), inquiry(1, 0xB1, 64), 64).data[5], 0x00);
  // vol_accel_io_path_enabled[5] is still 1, so byte 4 drops from 0x03 to 0x02 and not to zero.
  EXPECT_EQ(command(volume_lun(5), inquiry(1, 0xC2, 64), 64).data[4], 0x02);
}

TEST_F(EmulationTest, FailedVolumeStillAnswersItsPages) {
  add_volume(4, 1000, VOL_STATE_FAILED);
  // Unlike an unused volume, a failed one keeps its pages. The 32 bytes asked for are the whole
  // page (4 + 20 + 8), so there is no underrun, and byte 28 is where the unit number starts.
  Reply r = command(volume_lun(4), inquiry(1, 0x83, 32), 32);
  EXPECT_EQ(r.command_status, CMD_SUCCESS);
  EXPECT_EQ(r.data[1], 0x83);
  EXPECT_EQ(r.data[28], 4);
}

TEST_F(EmulationTest, VolumeRefusesUnknownPagesAndPageCodesWithoutEvpd) {
  add_volume(0, 1000);
  for (uint8_t page : {0xB2, 0x89, 0xC0}) {
    SCOPED_TRACE(+page);
    expect_refused_page(command(volume_lun(0), inquiry(1, page, 255), 255), page);
  }
  expect_refused_page(command(volume_lun(0), inquiry(0, 0x83, 255), 255), 0x83);
}

// The reply is cut at the allocation length; a shorter reply is an
// underrun of the difference; a host buffer smaller than the allocation
// length takes what fits and nothing beyond it is written.
TEST_F(EmulationTest, InquiryAllocationLengthAndHostBuffer) {
  add_volume(0, 1000);
  struct Case {
    uint16_t allocation;
    uint32_t buffer, pieces;
    size_t written;
    uint16_t command_status;
    uint32_t residual;
  };
  // The residual is counted from the allocation length, not from the host's buffer. 36 bytes into
  // a 96-byte buffer leave 0, and an allocation of 96 leaves 96 - 56 = 40 even where a 40-byte
  // buffer was filled to its end.
  const Case cases[] = {
      {36, 96, 1, 36, CMD_SUCCESS, 0},
      {56, 56, 1, 56, CMD_SUCCESS, 0},
      {96, 96, 1, 56, CMD_DATA_UNDERRUN, 40},
      {96, 96, 3, 56, CMD_DATA_UNDERRUN, 40},  // the reply spread over three descriptors
      {96, 40, 2, 40, CMD_DATA_UNDERRUN, 40},  // more than the host's buffer holds
      {0, 96, 1, 0, CMD_SUCCESS, 0},
  };
  // The full reply is taken first as the reference; each shorter one must be a prefix of it.
  Reply whole = command(volume_lun(0), inquiry(0, 0, 56), 56);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "allocation " << k.allocation << " buffer " << k.buffer << "/" << k.pieces);
    Reply r = command(volume_lun(0), inquiry(0, 0, k.allocation), k.buffer, k.pieces);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.first(k.written), whole.first(k.written));
    EXPECT_TRUE(r.untouched_from(k.written));
    EXPECT_EQ(r.command_status, k.command_status);
    EXPECT_EQ(r.residual, k.residual);
  }
}

// The answers as an independent decoder reads them.
TEST_F(EmulationTest, InquiryRepliesDecodeWithSgInqAndSgVpd) {
  logical_data& ld = add_volume(3, 1 << 20);
  ld.fault_tolerance = 2;
  vol_accel_io_path_enabled[3] = 1;
  add_volume(9, 1000, VOL_STATE_FAILED);
  struct Case {
    Lun lun;
    uint8_t evpd, page;
    std::string tool;
    std::vector<std::string> shows;
  };
  // The strings are matched as the tools print them, spacing included: their hex dump puts two
  // spaces after the eighth byte, as in the 0xC1 row, where the ninth byte is the fault tolerance
  // of 2.
  const Case cases[] = {
      {controller_lun(), 0, 0, "sg_inq",
       {"PDT=12", "MultiP=1", "CmdQue=1", "Vendor identification: ZK", "Product identification: Q57xr",
        "Product revision level: 5.00", "storage array controller"}},
      {controller_lun(), 1, 0x00, "sg_vpd", {"Supported VPD pages", "Unit serial number", "Device identification"}},
      {controller_lun(), 1, 0x83, "sg_vpd", {"code set: ASCII", "vendor specific"}},
      {volume_lun(3), 0, 0, "sg_inq",
       {"PDT=0", "RMB=0", "version=0x05", "Vendor identification: ZK", "Product identification: LOGICAL VOLUME",
        "Product revision level: 5.00"}},
      {volume_lun(3), 1, 0x00, "sg_vpd", {"Block limits (SBC)", "Block device characteristics (SBC)", "0xc1", "0xc2"}},
      {volume_lun(3), 1, 0x80, "sg_vpd", {"Unit serial number:"}},
      {volume_lun(3), 1, 0x83, "sg_vpd", {"designator type: NAA", "0x600a0b800011223344556677889"}},
      {volume_lun(3), 1, 0xB0, "sg_vpd",
       {"Optimal transfer length granularity: 128 blocks", "Maximum transfer length: 65535 blocks",
        "Optimal transfer length: 256 blocks"}},
      {volume_lun(3), 1, 0xB1, "sg_vpd", {"Medium rotation rate is not reported"}},
      {volume_lun(3), 1, 0xC1, "sg_vpd", {"00 c1 00 08 12 34 ff 20  02"}},
      {volume_lun(3), 1, 0xC2, "sg_vpd", {"00 c2 00 04 02"}},
      {controller_lun(), 1, 0x80, "sg_vpd", {"Unit serial number:"}},
      // No volume at the unit, or a failed one: the qualifier says so.
      {volume_lun(70), 0, 0, "sg_inq", {"PQual=3", "PDT=31", "Product identification: LOGICAL VOLUME"}},
      {volume_lun(9), 0, 0, "sg_inq", {"PQual=1", "PDT=0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.tool << " page " << +k.page);
    Reply r = command(k.lun, inquiry(k.evpd, k.page, 255), 255);
    ASSERT_TRUE(r.completed);
    // The decoder gets just the bytes that were sent, 255 - 199 = 56 for standard data, so the
    // unused rest of the buffer is not read as part of the reply.
    Bytes reply = r.first(255 - r.residual);
    sgtool::Run run = decode(k.tool, reply);
    SKIP_WITHOUT_TOOL(run, "sg_inq and sg_vpd");
    EXPECT_EQ(run.exit_code, 0) << run.all();
    // The exit code alone is not enough, so the tool's output is also searched for complaints.
    EXPECT_FALSE(sgtool::complains(run)) << run.all();
    for (const std::string& s : k.shows) EXPECT_NE(run.out.find(s), std::string::npos) << s << "\n" << run.out;
  }
}

class SasBoard : public EmulationTest {
  zkhost::SimOptions machine() override { return zktest::memory_machine("sas"); }
};

// The product identification is the board's; sg_inq asks for itself, as a
// host does, and sees it.
TEST_F(SasBoard, ControllerLunNamesTheBoard) {
  Reply r = command(controller_lun(), inquiry(0, 0, 56), 56);
  // The 24 bytes from offset 8 span the vendor field (8) and the product field (16), so the
  // padding of both is checked as well.
  EXPECT_EQ(text(r.data, 8, 24), "ZK      Q59xr           ");
  sgtool::Run run = run_tool(controller_lun(), {"sg_inq"});
  SKIP_WITHOUT_TOOL(run, "sg_inq");
  EXPECT_EQ(run.exit_code, 0) << run.all();
  EXPECT_NE(run.out.find("Product identification: Q59xr"), std::string::npos) << run.out;
}

}  // namespace
