// SENSE_BUS_PARAMS and SENSE_SUBSYS on the AHCI board: a box beyond 15,
// a box whose enclosure record is not in use, enclosure records filled as
// enclosure discovery would fill them (an SGPIO box with too many bays, an
// SES box with two I/O modules reaching expanders), and the subsystem
// record's connectors.
#include <gtest/gtest.h>

#include <set>

#include "bmic/bmic_fixture.h"
#include "encl/encl_services.h"
#include "resource/mem.h"
#include "pal/palmgr.h"

namespace {

using bmictest::Bytes;
using bmictest::le16;
using bmictest::le32;

constexpr uint8_t kSenseBus = 0x65, kSenseSubsys = 0x66;

class BusParams : public bmictest::BmicTest {
 protected:
  zkhost::BmicResult bus(unsigned box) { return bmic(kSenseBus, 0, {}, 1202, box); }
};

TEST_F(BusParams, BoxSixteenIsRefused) {
  boot_with(2);
  std::string out = run("bus 16");
  EXPECT_NE(out.find("firmware: BadReq:"), std::string::npos) << out;
  EXPECT_NE(out.find("refused: command_status 4"), std::string::npos) << out;
}

TEST_F(BusParams, ABoxNotInUseHoldsOnlyTheConstantsAndItsPlace) {
  boot_with(2);
  {
    OS_global_lock_guard g;
    sas_enclosure[3].port_id = uint16_t('2' << 8 | 'I');
    sas_enclosure[3].box_on_port = 1;
  }
  zkhost::BmicResult r = bus(3);
  ASSERT_TRUE(r.ok());
  Bytes b = r.data;
  ASSERT_EQ(b.size(), 1202u);
  EXPECT_EQ(le16(b, 412), 1202u);
  EXPECT_EQ(le16(b, 482), 1190u);
  EXPECT_EQ(le16(b, 418), 32u);
  EXPECT_EQ(b[214], '2');
  EXPECT_EQ(b[215], 'I');
  EXPECT_EQ(b[105], 1);
  uint32_t status = le16(b, 128);
  EXPECT_TRUE(status == 0x8000 || status == 0) << status;
  const std::set<size_t> allowed = {105, 128, 129, 214, 215, 412, 413, 418, 419, 482, 483};
  for (size_t i = 0; i < b.size(); ++i)
    if (!allowed.count(i)) {
      EXPECT_EQ(b[i], 0) << "byte " << i;
    }
  // The tool's view of box 0.
  std::string out = run("bus 0");
  EXPECT_NE(out.find("length 1202\n"), std::string::npos) << out;
}

TEST_F(BusParams, AnSgpioBoxWithSixBaysKeepsFourAndItsMapsAgree) {
  boot_with(4);
  {
    OS_global_lock_guard g;
    sas_enclosure_box& e = sas_enclosure[0];
    e.in_use = 1;
    e.protocol = ENCL_MGMT_SGPIO;
    e.active_sep = 0;
    e.bay_count = 6;
    e.first_bay_index = 0;
    e.bay_device = static_cast<u16*>(__mem_alloc(MEM_POOL_SHRAM, 0, 12));
    ASSERT_NE(e.bay_device, nullptr);
    for (unsigned i = 0; i < 6; ++i) e.bay_device[i] = uint16_t(0x100 + i);
    for (unsigned d = 0; d < 4; ++d) drive_params[d].box_index = 0;
  }
  std::vector<std::string> lines;
  zkhost::BmicResult r = bmic_said(&lines, kSenseBus, 0, {}, 1202, 0);
  ASSERT_TRUE(r.ok());
  Bytes b = r.data;
  unsigned errors = 0;
  for (const auto& l : lines) errors += l.find("sense_bus_parameters: Enclosure bay count is not valid 6") != std::string::npos;
  EXPECT_EQ(errors, 1u) << joined(lines);
  for (unsigned i = 0; i < 6; ++i) {
    EXPECT_EQ(le16(b, 41 + 2 * i), i < 4 ? 0x100 + i : 0u) << "bay " << i;
    EXPECT_EQ(le16(b, 486 + 2 * i), i < 4 ? 0x100 + i : 0u) << "bay " << i;
  }
  EXPECT_EQ(le32(b, 216), 0x0Fu);        // the four drives
  EXPECT_EQ(le32(b, 232), 0x3Fu);        // six positions from bay 0
  EXPECT_EQ(le32(b, 248), le32(b, 232));
  EXPECT_EQ(le32(b, 1190), le32(b, 216));
  EXPECT_EQ(le32(b, 1194), le32(b, 232));
  EXPECT_EQ(le32(b, 1198), le32(b, 248));
  EXPECT_EQ(le16(b, 405), 1190u);
  EXPECT_EQ(le16(b, 407), 1194u);
  EXPECT_EQ(le16(b, 409), 1198u);
  EXPECT_EQ(b[411], 2);
  EXPECT_EQ(b[325], ENCL_MGMT_SGPIO);
  EXPECT_EQ(b[266], 6);
  EXPECT_EQ(le16(b, 128) & 0x8000u, 0u);  // drive 0's entry is in use
}

// Two I/O modules, each reaching a synthetic expander: two present paths
// on one, a present and a removed path on the other.
TEST_F(BusParams, PortRecordsFollowTheModulesExpanders) {
  boot_with(2);
  {
    OS_global_lock_guard g;
    for (unsigned x : {20u, 21u}) {
      PALDeviceInfo_t* e = pal_device(x);
      ASSERT_NE(e, nullptr);
      e->InUse = 1;
      e->PALDeviceType = PAL_DEVICE_EXPANDER;
      e->PathMap = x == 20 ? 0x03 : 0x01;
      e->RemovedPathMap = x == 20 ? 0 : 0x02;
      e->ActivePath = 1;
      e->External = 0;
      e->Path[0].Port = 0;
      e->Path[1].Port = 1;
    }
    sas_enclosure_box& r = sas_enclosure[1];
    r.in_use = 1;
    r.protocol = ENCL_MGMT_SES;
    r.active_sep = 20;
    r.io_module_present_map = 0x03;
    r.active_iom = 1;
    r.io_module[0].sep_expander = 20;
    r.io_module[1].sep_expander = 21;
    r.io_module[0].exp_link[0][4] = 1;
    r.io_module[1].exp_link[7][4] = 1;
  }
  zkhost::BmicResult r = bus(1);
  ASSERT_TRUE(r.ok());
  Bytes b = r.data;
  EXPECT_EQ(b[423], 0x07);  // k 0, 1 (module 0) and 2 (module 1, path 0)
  EXPECT_EQ(b[424], 0x08);  // k 3: the removed path
  EXPECT_EQ(b[425], 3);     // module 1's active path 1
  EXPECT_EQ(b[426], PALMGR.OEIntConn[0].name >> 8);
  EXPECT_EQ(b[429], PALMGR.OEIntConn[1].name & 0xFF);
  EXPECT_EQ(b[1062 + 4], 1);           // module 0's first record
  EXPECT_EQ(b[1062 + 64 + 7 * 8 + 4], 1);  // module 1's last record
}

TEST_F(BusParams, SubsystemHoldsItsLengthAndTheSixConnectors) {
  boot_with(2);
  zkhost::BmicResult r = bmic(kSenseSubsys, 0, {}, 1260);
  ASSERT_TRUE(r.ok());
  Bytes b = r.data;
  EXPECT_EQ(le32(b, 704), 1260u);
  ASSERT_EQ(b[492], 6);
  EXPECT_EQ(b[493], 0);
  for (unsigned i = 0; i < 6; ++i) {
    EXPECT_EQ(b[504 + 12 * i], '1' + i) << i;
    EXPECT_EQ(b[505 + 12 * i], 'I') << i;
  }
  std::string out = run("subsystem");
  EXPECT_NE(out.find("record_length 1260\n"), std::string::npos) << out;
  EXPECT_NE(out.find("internal_connectors 6\n"), std::string::npos) << out;
}

}  // namespace
