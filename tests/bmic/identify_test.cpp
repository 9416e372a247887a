// Identify controller and identify physical drive through the host's
// pass-through, checked field by field against the machine's board, the
// drive records and the drive-adapter device table.
#include <gtest/gtest.h>

#include "encl/encl_services.h"
#include "bmic_fixture.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_api.h"
#include "hw/board/board.h"
#include "pal/palmgr.h"
#include "project_marlow/start.h"
#include "resource/version.h"

namespace {

using bmictest::Bytes;
using bmictest::Config;
using bmictest::le16;
using bmictest::le32;
using bmictest::le64;

// The explicit length keeps embedded NUL bytes, so a blank field can be compared with a string of
// sixteen NULs. Nothing checks the range: at + n must lie within b.
std::string str(const Bytes& b, size_t at, size_t n) { return std::string(reinterpret_cast<const char*>(&b[at]), n); }

// Both helpers send through the fixture's bmic(), so a test boots first, alters the firmware's
// tables directly, then asks again and sees the change in the next reply.
class Identify : public bmictest::BmicTest {
 protected:
  // A helper that returns a value cannot use ASSERT, so a failed command is recorded and the data
  // is handed back all the same. Check the size before indexing into a first reply.
  Bytes controller() {
    zkhost::BmicResult r = bmic(0x11, 0, {}, 306);
    EXPECT_TRUE(r.ok());
    return r.data;
  }
  // The drive number is split: its low byte goes into the top byte of the 32-bit argument, its
  // next byte into the last one. Drive 20 becomes 0x14000000 and 0. The result is returned
  // unchecked because a refused number is a case under test too.
  zkhost::BmicResult drive(unsigned d) { return bmic(0x15, 0, {}, 2048, uint32_t(d & 0xFF) << 24, uint8_t(d >> 8)); }
};

// The stages build on each other: the record is read without a configuration, then with two paths
// per drive, then with a volume. The checks for zero drives in use and for the NVRAM signature
// hold only before set_config.
TEST_F(Identify, ControllerRecordFieldByField) {
  boot_with(4);
  // Lowest byte first, so that le32 reads these four bytes back as 0xDEADBEEF.
  const uint8_t nv_signature[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  std::memcpy(local_nvram_fields()->config_signature, nv_signature, 4);
  Bytes r = controller();
  ASSERT_EQ(r.size(), 306u);
  EXPECT_EQ(r[0], 0) << "no configuration";
  EXPECT_EQ(le32(r, 1), 0xDEADBEEFu) << "the signature the local NVRAM keeps";
  EXPECT_EQ(str(r, 5, 4), std::string(fw_rev_string, 4));
  EXPECT_EQ(r[13], 5) << "the controller's PCI revision (the default board's)";
  EXPECT_EQ(le32(r, 26), 0x80861C04u) << "vendor id high, device id low";
  EXPECT_EQ(r[40], 'A' + asic_version);
  EXPECT_EQ(r[111], 15) << "CPLD revision";
  EXPECT_EQ(le16(r, 140), 0u) << "no cache module";
  EXPECT_EQ(le16(r, 143), 0u);
  // Only bits 7, 3 and 2 are checked; the other bits of this byte may take any value.
  EXPECT_EQ(r[41] & 0x8C, 0x8C);
  EXPECT_EQ(r[44], PALMGR.PALRootCount);
  EXPECT_EQ(le32(r, 45), 0xFFFFu);
  // One bit per position: four booted drives give binary 1111.
  EXPECT_EQ(le16(r, 54), 0x000Fu) << "drives 0-3 present";
  EXPECT_EQ(le16(r, 56), 0u);
  EXPECT_EQ(r[145], 0xE8);
  EXPECT_EQ(str(r, 148, 4), "0202");
  EXPECT_EQ(r[152], 8);
  EXPECT_EQ(r[153], 0);
  EXPECT_EQ(le16(r, 154), 0u);
  EXPECT_EQ(le16(r, 156), 32u);
  EXPECT_EQ(le16(r, 158), 32u);
  const uint8_t pairs[6] = {0x22, 1, 0x26, 1, 0x2A, 1};
  EXPECT_EQ(std::memcmp(&r[162], pairs, 6), 0);
  EXPECT_EQ(r[188], 0) << "no lockup";
  EXPECT_EQ(le16(r, 190), fw_build_num);
  EXPECT_EQ(le32(r, 192), 8192u / 2048);
  EXPECT_EQ(le32(r, 196), 306u);
  EXPECT_EQ(str(r, 200, 8), std::string(board_vendor_id(), 8));
  EXPECT_EQ(str(r, 208, 16), std::string(board_product_id(), 16));
  const uint8_t bytes228[6] = {0xFF, 0xFF, 0, 4, 0, 8};
  EXPECT_EQ(std::memcmp(&r[228], bytes228, 6), 0);
  EXPECT_EQ(r[236], 4);
  EXPECT_EQ(le32(r, 240), 290u);
  EXPECT_EQ(str(r, 244, 11), std::string(compile_date_string, 11));
  // The date fills 244 to 254 and the time starts at 256, so this byte is the blank between them.
  EXPECT_EQ(r[255], ' ');
  EXPECT_EQ(str(r, 256, 8), std::string(compile_time_string, 8));
  EXPECT_EQ(le32(r, 268), 0x40F630u);
  EXPECT_EQ(le32(r, 282), 0u);
  // The record repeats the first four bytes of the maps at 54, 70 and 86 near its end. Each copy
  // is compared with the same reply, so the two places must agree whatever the maps hold.
  EXPECT_EQ(std::memcmp(&r[290], &r[54], 4), 0);
  EXPECT_EQ(std::memcmp(&r[294], &r[70], 4), 0);
  EXPECT_EQ(std::memcmp(&r[298], &r[86], 4), 0);
  // The port bytes: the connectors 1I-4I the four drives hang off; none
  // external.
  const uint8_t ports[16] = {1, 1, 1, 1};
  // The twelve entries not listed are zero-initialised, so this also checks that the remaining
  // port bytes are 0.
  EXPECT_EQ(std::memcmp(&r[168], ports, 16), 0);
  // The bits expected in every state tested here: 0xFE51A204, or 0xFE53A204 with dual domain
  // support.
  const uint32_t always = 0x4 | 0x200 | 0xFE51A000 | (dual_domain_supported ? 0x20000 : 0);
  EXPECT_EQ(le32(r, 184), always) << "no drive with two paths";

  // Two paths to every drive over the same two ports, and a lockup code kept.
  for (unsigned d = 0; d < 4; ++d) PALMGR.PALDeviceInfo[d].PathMap = 0x3;
  local_nvram_fields()->last_lockup_code = 0x2A;
  r = controller();
  // Two paths on all four drives add 0x1C8. Of these, 0x80 and 0x100 go away as soon as drive 2
  // falls back to one path, while 0x8 and 0x40 stay.
  EXPECT_EQ(le32(r, 184), always | 0x8 | 0x40 | 0x80 | 0x100);
  EXPECT_EQ(r[188], 0x2A);
  PALMGR.PALDeviceInfo[2].PathMap = 0x1;
  EXPECT_EQ(le32(controller(), 184), always | 0x8 | 0x40) << "one drive with one path";

  Config c;
  c.ft = 2;
  c.drives = {0, 1};
  ASSERT_TRUE(set_config(0, c).ok());
  r = controller();
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(le16(r, 154), 1u);
  // With a volume configured, the signature is no longer the 0xDEADBEEF planted in the NVRAM.
  EXPECT_EQ(le32(r, 1), 0x5157A001u);
}

// A SATA drive attached to controller phy 3, as the drive records and the
// device table describe it.
void describe_drive_0() {
  drive_parms& g = drive_params[0];
  std::memcpy(g.inquiry_data + 8, "ATA     ", 8);
  std::memcpy(g.inquiry_data + 16, "ZK-DISK-TEST    ", 16);
  std::memcpy(g.inquiry_data + 32, "1.00", 4);
  // Each byte holds its own index, so a copy that starts one byte off fails the comparison at
  // reply offset 1772.
  for (unsigned i = 36; i < 56; ++i) g.inquiry_data[i] = uint8_t(i);
  g.inquiry_data[7] = 0x02;
  std::memcpy(g.firmware_version, "FW123456", 8);
  std::memcpy(g.min_fw, "FW10", 4);
  g.smart_supported = 1;
  g.write_cache_was_enabled = 1;
  g.write_cache_changeable = 1;
  g.write_cache_is_enabled = 1;
  g.current_temp = 30;
  g.threshold_temp = 60;
  g.max_temp = 45;
  g.lun_cnt = 1;
  g.qdepth_limit = 32;
  g.power_on_hours = 1234;
  g.ssd_percentage_used = 7;
  g.vc_fw_version = 3;
  g.vc_bootloader_fw_version = 4;
  g.torvex_drive = 1;
  g.sanitize_capabilities = 0x80;
  g.drive_encryption_flags = 0x05;
  // The sum is 0x0E, but the reply's byte 104 is expected to show only the 0x0A part; 0x04 is not
  // passed on there.
  g.error_states = 0x0A | 0x04;
  std::memcpy(g.drive_key_name, "key0", 4);
  g.block_size = 512;
  g.rpm = 7200;

  PALDeviceInfo_t& e = *pal_device(0);
  e.InUse = 1;
  e.PALDeviceType = PAL_DEVICE_SATA;
  e.NumPhys = 1;
  e.NumPaths = 1;
  e.PathMap = 1;
  e.ActivePath = 0;
  e.DevFlags = PAL_DEVFLAG_DIRECT | PAL_DEVFLAG_NCQ;
  e.Path[0].Depth = 1;
  e.Path[0].Port = 0;
  const uint8_t address[8] = {0x50, 1, 2, 3, 4, 5, 6, 7};
  std::memcpy(e.Path[0].SASAddress, address, 8);
  e.Path[0].ParentIndex = PAL_PARENT_CONTROLLER;
  // Phy 3 as a bit mask is 0x8. The reply gives it both ways: as the mask at 162 and as the number
  // 3 at 1480.
  e.Path[0].ParentPhyMap[0] = 1u << 3;
  e.Path[0].CtlrPhyMap = 1u << 3;
  e.PhyToIndex[0] = PAL_PHY_CONTROLLER;
  e.PhyLinkRate[0] = 0x0A;
}

void two_connectors() {
  PALMGR.OEIntConnCount = 2;
  // The name is packed with its first character in the high byte, and the last field is a mask of
  // phys: 0x3 covers 0 and 1, 0xC covers 2 and 3.
  PALMGR.OEIntConn[0] = {0, PAL_NO_BOX, uint16_t('1' << 8 | 'I'), 0x3};
  PALMGR.OEIntConn[1] = {1, PAL_NO_BOX, uint16_t('2' << 8 | 'I'), 0xC};
}

TEST_F(Identify, PhysicalDriveFieldByField) {
  boot_with(4);
  two_connectors();
  describe_drive_0();
  zkhost::BmicResult r = drive(0);
  ASSERT_TRUE(r.ok());
  const Bytes& p = r.data;
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(le16(p, 2), 512u);
  EXPECT_EQ(le32(p, 4), bmictest::kCapacity);
  EXPECT_EQ(le32(p, 8), 0x10000u);
  EXPECT_EQ(str(p, 12, 8), "ATA     ");
  EXPECT_EQ(str(p, 20, 16), "ZK-DISK-TEST    ");
  EXPECT_EQ(str(p, 36, 16), std::string(16, '\0'));
  // describe_drive_0 does not set the serial number, so the reply is compared with whatever the
  // record holds.
  EXPECT_EQ(std::memcmp(&p[52], drive_params[0].serial_number, 40), 0);
  EXPECT_EQ(str(p, 92, 8), "FW123456") << "a SATA drive's own firmware text";
  EXPECT_EQ(p[100], 0x02);
  EXPECT_EQ(p[101], 1) << "one of the maker's own drives";
  EXPECT_EQ(p[102], 0);
  EXPECT_EQ(p[103], 0x01);
  EXPECT_EQ(p[104], 0x01 | 0x0A | 0x80) << "self-monitoring, the two error states, write cache was enabled";
  EXPECT_EQ(p[106], 0x80 | 0x40 | 0x20);
  EXPECT_EQ(p[107], 0x10 | 0x40 | 0x80);
  // The name follows the path's port, not the phy: phy 3 lies in the second connector's mask 0xC,
  // yet port 0 gives 1I.
  EXPECT_EQ(str(p, 112, 2), "1I");
  EXPECT_EQ(p[114], 0) << "attached to the controller";
  EXPECT_EQ(p[115], 1) << "bay: the position + 1";
  EXPECT_EQ(le32(p, 116), 7200u);
  EXPECT_EQ(p[120], PAL_DEVICE_SATA);
  EXPECT_EQ(le64(p, 122), bmictest::kCapacity);
  EXPECT_EQ(le64(p, 130), bmictest::kCapacity - bmictest::kReserved + 2048);
  EXPECT_EQ(le32(p, 138), 320u);
  EXPECT_EQ(p[142], 0x50);
  EXPECT_EQ(p[149], 7);
  EXPECT_EQ(le32(p, 162), 0x8u);
  EXPECT_EQ(le16(p, 194), 1u);
  EXPECT_EQ(p[196], 7) << "attached to the controller";
  EXPECT_EQ(p[452], 0) << "no box: the bays are cleared";
  EXPECT_EQ(le16(p, 708), 65534u);
  EXPECT_EQ(p[1224], 0x0A);
  EXPECT_EQ(p[1480], 3) << "the controller phy";
  EXPECT_EQ(p[197], 0);
  EXPECT_EQ(le16(p, 710), 0u);
  EXPECT_EQ(p[1481], 0) << "nothing beyond the phy count";
  EXPECT_EQ(p[1220], 255);
  EXPECT_EQ(p[1736], 1);
  EXPECT_EQ(p[1737], 0);
  EXPECT_EQ(p[1738], 0);
  // Connector names take two bytes per path from here on, so path 1, which does not exist, would
  // be at 1741.
  EXPECT_EQ(str(p, 1739, 2), "1I");
  EXPECT_EQ(le16(p, 1741), 0u) << "paths neither present nor removed stay 0";
  EXPECT_EQ(p[1755], 0);
  EXPECT_EQ(p[1763], 1);
  EXPECT_EQ(str(p, 1764, 4), "FW10");
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(p[1772 + i], 36 + i);
  EXPECT_EQ(p[1792], 30);
  EXPECT_EQ(p[1793], 60);
  EXPECT_EQ(p[1794], 45);
  EXPECT_EQ(le16(p, 1796), 32u);
  EXPECT_EQ(le16(p, 1858), 1234u);
  EXPECT_EQ(le16(p, 1860), 7u);
  EXPECT_EQ(p[1862], 128);
  EXPECT_EQ(p[1864], 3);
  EXPECT_EQ(p[1865], 4);
  EXPECT_EQ(p[1866], 0x80);
  EXPECT_EQ(p[1867], 0x05);
  EXPECT_EQ(str(p, 1868, 4), "key0");

  // Masked error states are not reported; a configured member is marked so.
  drive_params[0].error_state_mask = 1;
  Config c;
  c.ft = 2;
  c.drives = {0, 1};
  ASSERT_TRUE(set_config(0, c).ok());
  // The mask removes the 0x0A error states and membership in the volume adds 0x20, so the byte
  // goes from 0x8B to 0xA1.
  EXPECT_EQ(drive(0).data[104], 0x01 | 0x20 | 0x80);
}

// A drive with one phy behind an expander of a split box and one on the
// controller.
TEST_F(Identify, ADriveBehindASplitBoxExpander) {
  boot_with(4);
  two_connectors();
  PALDeviceInfo_t& e = *pal_device(0);
  e.InUse = 1;
  e.PALDeviceType = PAL_DEVICE_SAS;
  e.DevFlags &= ~PAL_DEVFLAG_DIRECT;  // no longer the AHCI port's own drive
  e.NumPhys = 2;
  e.NumPaths = 2;
  e.PathMap = 0x3;
  e.ActivePath = 0;
  // Phy 0 leads to device 8, the expander set up below, and belongs to the active path over port
  // 1. Phy 1 goes straight to the controller over port 0.
  e.PhyToIndex[0] = 8;
  e.PhyToIndex[1] = PAL_PHY_CONTROLLER;
  e.Path[0].Depth = 2;
  e.Path[0].Port = 1;
  e.Path[0].ParentIndex = 8;
  e.Path[1].Depth = 1;
  e.Path[1].Port = 0;
  e.Path[1].ParentIndex = PAL_PARENT_CONTROLLER;
  e.Path[1].ParentPhyMap[0] = 1u << 3;

  PALDeviceInfo_t& x = *pal_device(8);
  x.InUse = 1;
  x.PALDeviceType = PAL_DEVICE_EXPANDER;
  x.NumPhys = 4;
  // Every entry needs the no-index value first, because 0 is a valid index and means the drive
  // under test. Only phy 2 is then made to list it.
  for (unsigned i = 0; i < 4; ++i) x.PhyToIndex[i] = PAL_PHY_NO_INDEX;
  x.PhyToIndex[2] = 0;
  // Static because the manager's table keeps the address, which must stay valid after the test
  // body returns.
  static PALMgmtDevice m;
  m.BoxFlags = PAL_BOX_SPLIT;
  m.BoxIndex = 4;
  m.Phy[2].PortName = uint16_t('3' << 8 | 'E');
  PALMGR.MgmtDevice[8] = &m;
  // BoxIndex 4 above selects this enclosure record, which supplies the box number 2 in the reply.
  sas_enclosure[4].box_on_port = 2;

  Bytes p = drive(0).data;
  EXPECT_EQ(str(p, 112, 2), "3E") << "the expander's own connector of the phy that leads to the drive";
  EXPECT_EQ(p[114], 2) << "the box's number on its port, as its record keeps it (from 1)";
  EXPECT_EQ(p[115], 1);
  EXPECT_EQ(p[196], PAL_DEVICE_EXPANDER);
  EXPECT_EQ(p[197], 7);
  EXPECT_EQ(p[1480], 2) << "the expander phy that lists the drive";
  EXPECT_EQ(p[1481], 3) << "the controller phy";

  // No expander phy lists the drive: its port's connector names it, and
  // each far phy stays at its own phy's place.
  x.PhyToIndex[2] = PAL_PHY_NO_INDEX;
  p = drive(0).data;
  // The active path uses port 1, hence the second connector. The box number does not depend on the
  // phy lookup and stays 2.
  EXPECT_EQ(str(p, 112, 2), "2I");
  EXPECT_EQ(p[114], 2);
  EXPECT_EQ(p[1480], 0) << "nothing found for phy 0";
  EXPECT_EQ(p[1481], 3) << "phy 1's far phy is not moved up";
}

TEST_F(Identify, WherePositionsWithoutADriveSit) {
  boot_with(6);
  two_connectors();
  Config c;
  c.ft = 2;
  c.drives = {2, 3};
  ASSERT_TRUE(set_config(0, c).ok());
  // Cleared only after set_config, so position 2 is a configured member whose drive has gone.
  drive_params[2].drive_present = 0;
  Bytes p = drive(2).data;
  EXPECT_EQ(p[103], 0) << "nothing present";
  // With no drive to ask, the position is looked up in the connector masks: bit 2 is in 0xC, the
  // second connector. The bay is still the position + 1.
  EXPECT_EQ(str(p, 112, 2), "2I") << "the connector whose phys hold the configured position";
  EXPECT_EQ(p[115], 3);
  EXPECT_EQ(p[1792], 255);

  p = drive(20).data;
  EXPECT_EQ(str(p, 112, 2), "??") << "beyond the directly attached positions";
  EXPECT_EQ(p[115], 21);
  p = drive(30).data;
  EXPECT_EQ(str(p, 112, 2), "??") << "30 is no device";
  EXPECT_EQ(p[115], 31);
  EXPECT_EQ(le16(p, 194), 0u);

  // A drive in an enclosure: the enclosure's connector and box, its own bay.
  drive_params[1].box_index = 2;
  // The enclosure's bay replaces the usual position + 1, which would be 2 for drive 1.
  drive_params[1].phys_bay_in_box = 7;
  sas_enclosure[2].in_use = 1;
  sas_enclosure[2].port_id = uint16_t('1' << 8 | 'E');
  sas_enclosure[2].box_on_port = 3;
  p = drive(1).data;
  EXPECT_EQ(str(p, 112, 2), "1E");
  EXPECT_EQ(p[114], 3);
  EXPECT_EQ(p[115], 7);

  // An expander in an empty position: the reply ends after the place.
  PALDeviceInfo_t& e = *pal_device(5);
  e.InUse = 1;
  e.PALDeviceType = PAL_DEVICE_EXPANDER;
  e.NumPhys = 2;
  e.PhyToIndex[0] = PAL_PHY_NO_INDEX;
  e.PhyToIndex[1] = 9;
  drive_params[5].drive_present = 0;
  // Planted so that the 0 expected at 1792 proves the field was skipped: a filled one would show
  // 40, and the missing drive above gave 255.
  drive_params[5].current_temp = 40;
  p = drive(5).data;
  EXPECT_EQ(p[120], PAL_DEVICE_EXPANDER);
  EXPECT_EQ(p[196], 255);
  EXPECT_EQ(p[197], 255) << "index 9 is no device in the table";
  EXPECT_EQ(p[107], 0x10);
  EXPECT_EQ(p[1792], 0) << "flags and temperatures are not filled";

  // Number 30 still got a reply with a place in it; 32 is refused as a command, and the host's
  // buffer comes back at full length, all zero.
  zkhost::BmicResult beyond = drive(32);
  EXPECT_EQ(beyond.command_status, 4u);
  EXPECT_EQ(beyond.data, Bytes(2048, 0));
}

}  // namespace
