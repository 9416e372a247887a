// REPORT LUNS and its vendor forms for logical and physical LUNs, sent as
// host commands to the controller LUN and to volumes, and REPORT LUNS read
// by sg_luns.
#include "emulation_fixture.h"
#include "parse/ciss_parse.h"

namespace {

using namespace emultest;

Bytes report(uint8_t opcode, uint8_t format, uint32_t allocation) {
  Bytes b = {opcode, format, 0, 0, 0, 0};
  for (uint8_t x : be32(allocation)) b.push_back(x);
  b.resize(opcode == 0xA0 ? 12 : 16, 0);
  return b;
}

Bytes volume_entry(uint8_t unit) { return {unit, 0, 0, 0x40, 0, 0, 0, 0}; }
Bytes with_id(uint8_t unit) {
  Bytes e = volume_entry(unit);
  for (uint8_t b : {0x60, 0x0A, 0x0B, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}) e.push_back(b);
  e.push_back(unit);
  return e;
}
Bytes list(uint8_t flags, const std::vector<Bytes>& entries) {
  size_t n = 0;
  for (const Bytes& e : entries) n += e.size();
  Bytes b;
  for (uint8_t x : be32(static_cast<uint32_t>(n))) b.push_back(x);
  for (uint8_t x : {flags, uint8_t{0}, uint8_t{0}, uint8_t{0}}) b.push_back(x);
  for (const Bytes& e : entries) b.insert(b.end(), e.begin(), e.end());
  return b;
}

class ReportLuns : public EmulationTest {
 protected:
  // Volumes 0, 5 and 7 (failed, still listed), 2 hidden, 3 unused, and the
  // boot volumes 12 (primary) and 9 (secondary).
  void SetUp() override {
    EmulationTest::SetUp();
    for (uint8_t unit : {0, 2, 5, 9, 12}) add_volume(unit, 1000);
    add_volume(7, 1000, VOL_STATE_FAILED);
    add_volume(3, 1000, VOL_STATE_UNUSED);
    zktest::unit_record(2).more_unit_flags = UNIT_FLAG_HIDDEN;
    std::memcpy(&local_nvram_contents[684], zktest::unit_record(12).inquiry_vpd_page_83_id, 16);
    std::memcpy(&local_nvram_contents[700], zktest::unit_record(9).inquiry_vpd_page_83_id, 16);
  }
};

TEST_F(ReportLuns, LogicalListPutsTheBootVolumesFirstAndLeavesOutUnusedAndHidden) {
  const Bytes want = list(0, {volume_entry(12), volume_entry(9), volume_entry(0), volume_entry(5), volume_entry(7)});
  // Any LUN answers, a volume that does not exist included.
  for (const Lun& lun : {controller_lun(), volume_lun(0), volume_lun(30)}) {
    for (uint8_t opcode : {0xA0, 0xC2}) {
      SCOPED_TRACE(testing::Message() << "opcode " << +opcode << " LUN byte 0 " << +lun[0]);
      Reply r = command(lun, report(opcode, 0, 512), 512);
      ASSERT_TRUE(r.completed);
      EXPECT_EQ(r.first(want.size()), want);
      EXPECT_TRUE(r.untouched_from(want.size()));
      EXPECT_EQ(r.command_status, CMD_DATA_UNDERRUN);
      EXPECT_EQ(r.residual, 512 - want.size());
    }
  }
}

// The format byte: bit 0 asks for the volumes' identifiers; only the known
// formats are echoed (else only bit 4), and the entries are those of the
// format echoed.
TEST_F(ReportLuns, LogicalListFormats) {
  const std::vector<Bytes> short_entries = {volume_entry(12), volume_entry(9), volume_entry(0), volume_entry(5),
                                            volume_entry(7)};
  const std::vector<Bytes> long_entries = {with_id(12), with_id(9), with_id(0), with_id(5), with_id(7)};
  struct Case {
    uint8_t format, echoed;
    bool identifiers;
  };
  const Case cases[] = {{0x00, 0x00, false}, {0x01, 0x01, true},  {0x10, 0x10, false},
                        {0x11, 0x11, true},  {0x02, 0x00, false}, {0x13, 0x10, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(+k.format);
    Reply r = command(controller_lun(), report(0xC2, k.format, 512), 512);
    Bytes want = list(k.echoed, k.identifiers ? long_entries : short_entries);
    EXPECT_EQ(r.first(want.size()), want);
    EXPECT_TRUE(r.untouched_from(want.size()));
  }
}

TEST_F(ReportLuns, LogicalListAllocationLength) {
  struct Case {
    uint32_t allocation;
    size_t sent;
    uint32_t residual;
  };
  const Case cases[] = {{16, 16, 0}, {48, 48, 0}, {4, 4, 0}, {0, 0, 0}, {100, 48, 52}};
  Reply whole = command(controller_lun(), report(0xA0, 0, 48), 48);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.allocation);
    Reply r = command(controller_lun(), report(0xA0, 0, k.allocation), 128);
    EXPECT_EQ(r.first(k.sent), whole.first(k.sent));
    EXPECT_TRUE(r.untouched_from(k.sent));
    EXPECT_EQ(r.residual, k.residual);
  }
  // The header keeps the whole list's length when the entries are cut.
  EXPECT_EQ(get_be32(command(controller_lun(), report(0xA0, 0, 8), 8).data, 0), 40u);
}

TEST_F(ReportLuns, NoConfigurationGivesAnEmptyList) {
  zktest::set_configuration_loaded(false);
  Reply r = command(controller_lun(), report(0xA0, 0, 64), 64);
  EXPECT_EQ(r.first(8), Bytes(8, 0));
  EXPECT_EQ(r.residual, 56u);
}

// The devices behind the controller.
class PhysicalLuns : public EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    add_volume(0, 1000);  // drives 0 and 1
    auto device = [](uint32_t slot, uint8_t inquiry_type, uint8_t device_type, uint8_t paths) -> PALDeviceInfo_t& {
      PALDeviceInfo_t& d = PALMGR.PALDeviceInfo[slot];
      std::memset(&d, 0, sizeof d);
      drive_params[slot].inquiry_data[0] = inquiry_type;
      drive_params[slot].lun_cnt = 1;
      d.InUse = 1;
      d.PALDeviceType = device_type;
      d.PathMap = paths;
      for (uint8_t p = 0; p < 4; ++p) {
        for (uint8_t i = 0; i < 8; ++i) d.Path[p].SASAddress[i] = static_cast<uint8_t>(0x50 + slot + (i == 7 ? p : 0));
        d.Path[p].CtlrPhyMap = 0x1000u * slot + p;
        d.Path[p].Depth = 2;
      }
      return d;
    };
    for (uint32_t disk : {0u, 1u, 2u}) {
      device(disk, 0x00, PAL_DEVICE_SAS, 0x05);
      drive_params[disk].drive_present = 1;
    }
    device(3, 0x0D, PAL_DEVICE_SEP, 0x01);  // enclosure processor
    PALMGR.PALDeviceInfo[3].Path[0].Depth = 1;  // on the controller's own phy
    device(4, 0x0C, PAL_DEVICE_SAS, 0x01);  // a controller: never listed
    device(5, 0x01, PAL_DEVICE_SAS, 0x03);  // tape with a second LUN
    drive_params[5].lun_cnt = 2;
    PALMGR.PALDeviceInfo[5].ActivePath = 1;
    device(6, 0x1F, PAL_DEVICE_EXPANDER, 0x01);
    device(10, 0x1F, PAL_DEVICE_VED, 0x01);  // virtual enclosure device
    for (uint32_t non_disk : {3u, 4u, 5u, 6u, 10u}) drive_params[non_disk].non_disk_device_present = 1;
    device(7, 0x00, PAL_DEVICE_SATA, 0x01);        // empty slot the device table still holds
    device(8, 0x00, PAL_DEVICE_SAS, 0x01);
    drive_params[8].erase_state = 2;  // its sanitize under way
    device(9, 0x00, PAL_DEVICE_SATA, 0x01).DevState = PAL_DEVSTATE_UNAVAILABLE;  // empty and going away
  }

  static Bytes entry(uint8_t slot, uint8_t masking, uint8_t lun = 0, uint8_t marker = 0) {
    return {0, 0, 0, masking, lun, marker, slot, 0x01};
  }
};

TEST_F(PhysicalLuns, MaskedListWhileUnmaskingIsOff) {
  local_nvram_contents[332] = 0;
  unmask_on_chip_sep = 1;  // the enclosure processor on the controller's own phys is shown
  const Bytes want = list(0, {entry(0, 0xC0), entry(1, 0xC0), entry(2, 0xC0), entry(3, 0x00), entry(5, 0x00),
                              entry(5, 0x00, 1), entry(8, 0xC0), entry(6, 0xC0), entry(10, 0xC0)});
  Reply r = command(controller_lun(), report(0xC3, 0, 1024), 1024);
  EXPECT_EQ(r.first(want.size()), want);
  EXPECT_TRUE(r.untouched_from(want.size()));

  unmask_on_chip_sep = 0;
  r = command(controller_lun(), report(0xC3, 0, 1024), 1024);
  EXPECT_EQ(r.data[8 + 3 * 8 + 3], 0xC0) << "the enclosure processor is masked";
}

// With bit 2 of the NVRAM flags an unconfigured device is listed once per
// path, unmasked; configured disks stay masked; empty slots the device
// table holds are listed too.
TEST_F(PhysicalLuns, UnmaskedListNamesEveryPathOfUnconfiguredDevices) {
  local_nvram_contents[332] = 0x04;
  unmask_on_chip_sep = 1;
  const Bytes want =
      list(0, {entry(0, 0xC0), entry(1, 0xC0), entry(2, 0x00, 0, 0x80), entry(2, 0x00, 0, 0x82),
               entry(3, 0x00, 0, 0x80), entry(5, 0x00, 0, 0x80), entry(5, 0x00, 0, 0x81), entry(5, 0x00, 1),
               entry(7, 0x00, 0, 0x80), entry(8, 0x00, 0, 0x80), entry(6, 0xC0), entry(10, 0xC0)});
  Reply r = command(controller_lun(), report(0xC3, 0, 1024), 1024);
  EXPECT_EQ(r.first(want.size()), want);

  // HBA mode alone lists the empty slot, masked as an unconfigured disk.
  local_nvram_contents[332] = 0x08;
  r = command(controller_lun(), report(0xC3, 0, 1024), 1024);
  EXPECT_EQ(get_be32(r.data, 0), 10u * 8);
  EXPECT_EQ(Bytes(r.data.begin() + 8 + 6 * 8, r.data.begin() + 8 + 7 * 8), entry(7, 0xC0));
}

// Formats 1 and 2 carry the path's SAS address; format 2 also the device
// type, the kind (2 disk, 3 other, + 4 unconfigured), the LUN count, the
// path mask and the path's word (most significant byte first, like every
// field of the list).
TEST_F(PhysicalLuns, ExtendedFormats) {
  local_nvram_contents[332] = 0x04;
  auto sas = [](uint8_t slot, uint8_t path) {
    Bytes a(8, static_cast<uint8_t>(0x50 + slot));
    a[7] = static_cast<uint8_t>(0x50 + slot + path);
    return a;
  };
  Reply f1 = command(controller_lun(), report(0xC3, 1, 1024), 1024);
  EXPECT_EQ(f1.data[4], 1);
  const uint8_t* e = &f1.data[8 + 3 * 24];  // slot 2, its second path
  EXPECT_EQ(Bytes(e, e + 8), entry(2, 0x00, 0, 0x82));
  EXPECT_EQ(Bytes(e + 8, e + 16), Bytes(8, 0));
  EXPECT_EQ(Bytes(e + 16, e + 24), sas(2, 2));

  Reply f2 = command(controller_lun(), report(0xC3, 2, 1024), 1024);
  EXPECT_EQ(f2.data[4], 2);
  e = &f2.data[8 + 3 * 24];
  EXPECT_EQ(Bytes(e + 8, e + 16), sas(2, 2));
  EXPECT_EQ(Bytes(e + 16, e + 24), (Bytes{PAL_DEVICE_SAS, 2 + 4, 1, 0x05, 0, 0, 0x20, 0x02}));
  const uint8_t* configured = &f2.data[8];  // slot 0, one entry on its active path
  EXPECT_EQ(Bytes(configured + 16, configured + 20), (Bytes{PAL_DEVICE_SAS, 2, 1, 0x05}));
  const uint8_t* expander = &f2.data[8 + 10 * 24];
  EXPECT_EQ(expander[6], 6);
  EXPECT_EQ(expander[3], 0xC0);
  EXPECT_EQ(expander[17], 3);
  const uint8_t* ved = &f2.data[8 + 11 * 24];
  EXPECT_EQ(ved[6], 10);
  EXPECT_EQ(ved[3], 0xC0);
  EXPECT_EQ(ved[16], PAL_DEVICE_VED);
  EXPECT_EQ(ved[17], 3);
  EXPECT_EQ(get_be32(f2.data, 0), 12u * 24);
}

TEST_F(PhysicalLuns, UnknownFormatIsRefused) {
  Reply r = command(controller_lun(), report(0xC3, 3, 1024), 1024);
  EXPECT_EQ(r.command_status, CMD_INVALID);
  EXPECT_EQ(r.key(), 0x05);
  EXPECT_EQ(r.asc(), 0x24);
  EXPECT_TRUE(r.untouched_from(0));
}

TEST_F(ReportLuns, SgLunsReadsTheList) {
  std::vector<sgtool::Request> seen;
  sgtool::Run run = run_tool(controller_lun(), {"sg_luns", "-d"}, &seen);
  SKIP_WITHOUT_TOOL(run, "sg_luns");
  EXPECT_EQ(run.exit_code, 0) << run.all();
  EXPECT_FALSE(sgtool::complains(run)) << run.all();
  for (const char* s : {"Lun list length = 40 which imples 5 lun entries", "0c00004000000000", "0900004000000000",
                        "0000004000000000", "0500004000000000", "0700004000000000"})
    EXPECT_NE(run.out.find(s), std::string::npos) << s << "\n" << run.out;
  EXPECT_LT(run.out.find("0c00004000000000"), run.out.find("0000004000000000")) << "boot volumes first";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().cdb[0], 0xA0);

  // The vendor form of the logical list, asked of a volume, reads the same.
  Reply vendor = command(volume_lun(5), report(0xC2, 0, 512), 512);
  sgtool::Run decoded = decode_by_device({"sg_luns", "-d"}, vendor.first(48));
  EXPECT_EQ(decoded.exit_code, 0) << decoded.all();
  EXPECT_FALSE(sgtool::complains(decoded)) << decoded.all();
  EXPECT_NE(decoded.out.find("Lun list length = 40 which imples 5 lun entries"), std::string::npos) << decoded.out;
}

}  // namespace

namespace {

using namespace emultest;

// The physical list's 8-byte form is laid out as a REPORT LUNS list: sg_luns
// reads it, masked and with a line per path.
TEST_F(PhysicalLuns, SgLunsReadsThePhysicalList) {
  struct Case {
    uint8_t nvram_flags;
    std::vector<std::string> shows;
  };
  const Case cases[] = {
      {0x00, {"Lun list length = 72 which imples 9 lun entries", "000000c000000001", "0000000000000301",
              "0000000001000501", "000000c000000601", "000000c000000a01"}},
      {0x04, {"Lun list length = 96 which imples 12 lun entries", "0000000000820201", "0000000000810501",
              "000000c000000a01"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(+k.nvram_flags);
    local_nvram_contents[332] = k.nvram_flags;
    unmask_on_chip_sep = 1;
    Reply r = command(controller_lun(), report(0xC3, 0, 1024), 1024);
    ASSERT_TRUE(r.completed);
    sgtool::Run run = decode_by_device({"sg_luns", "-d"}, r.first(8 + get_be32(r.data, 0)));
    SKIP_WITHOUT_TOOL(run, "sg_luns");
    EXPECT_EQ(run.exit_code, 0) << run.all();
    EXPECT_FALSE(sgtool::complains(run)) << run.all();
    for (const std::string& s : k.shows) EXPECT_NE(run.out.find(s), std::string::npos) << s << "\n" << run.out;
  }
}

}  // namespace
