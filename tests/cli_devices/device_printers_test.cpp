// The device printers over a device table no adapter of this machine
// builds: expanders whose phys the expander model reports through the
// drive-adapter layer, enclosure processors answered by the enclosure model
// (their module firmware versions by READ BUFFER), and drives with every
// suffix of the device line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_test.h"
#include "cli/show_devices.h"
#include "core/internal_command.h"
#include "console/cli_fixture.h"
#include "encl/encl_services.h"
#include "pal/palapi.h"
#include "sas_link/sas_link_fixture.h"
#include "support/text.h"

namespace {

using zktest::lines_of;

using zksim::EnclosureTarget;
using zksim::SmpExpander;

// Both management devices sit above the lowest_mgmt_index of 20 that SetUp sets, while the tests'
// drives take indices below it. The names D022 and D023 in the expected texts come from these
// numbers.
constexpr u32 kExpander = 22;
constexpr u32 kSep = 23;
constexpr u8 kBox = 2;

// The line that begins with the text, or "".
std::string line_starting(const std::string& text, const std::string& start) {
  // rfind with position 0 matches only at the start of a line. The first match wins, which matters
  // because a device is listed twice: in the device table and again, later, in the additional
  // table of WWNs.
  for (const std::string& l : lines_of(text))
    if (l.rfind(start, 0) == 0) return l;
  return "";
}

// The SAS address hash as the standard's generator gives it, computed here
// on its own.
uint32_t reference_hash(uint64_t address) {
  uint32_t h = 0;
  for (int i = 63; i >= 0; --i) {
    // Long division over GF(2), highest address bit first: each bit enters at position 24, and
    // when that position ends up set, the 25-bit polynomial is XORed in, which clears it again. So
    // h is below 2^24 after each round. Address 1 stays at 0 until the last round, which gives
    // 0x1000000 ^ 0x1DB2777 = 0xDB2777.
    h = (h << 1) ^ static_cast<uint32_t>(((address >> i) & 1) << 24);
    if (h & (1u << 24)) h ^= 0x1DB2777;
  }
  return h & 0xFFFFFF;
}

void put_address(u8* at, uint64_t a) {
  // Big-endian, whatever the host's byte order: at[0] takes bits 63-56, so 0x5000C50000000000
  // begins 50 00 C5. The caller provides eight bytes.
  for (int i = 0; i < 8; ++i) at[i] = static_cast<u8>(a >> (56 - 8 * i));
}

// Fixture that fills the global device tables by hand, so each test picks exactly the fields a
// printer reads. A test builds its devices with drive(), twelve_phy_expander() and sep(), then
// runs a printer through printed(), which returns only that printer's text.
class DevicePrinters : public sas_link::SasLink {
 protected:
  void SetUp() override {
    SasLink::SetUp();
    // PALMGR is global and outlives the test, so the old index is kept here for TearDown to put
    // back.
    saved_lowest_ = PALMGR.lowest_mgmt_index;
    PALMGR.lowest_mgmt_index = 20;
    PALMGR.num_phys = 0;
    for (u32 i = 0; i < PAL_MAX_CONNECTORS; ++i) {
      // The digit goes in the high byte and the letter in the low one: connector 0 becomes 0x3149,
      // printed as "1I". The expected P1I and P2E rest on these names.
      PALMGR.OEIntConn[i].name = static_cast<u16>(('1' + i) << 8 | 'I');
      PALMGR.OEExtConn[i].name = static_cast<u16>(('1' + i) << 8 | 'E');
    }
    clear_sas_enclosures(SAS_ENCLOSURE_BOXES);
    // Taken last, so console text from the set-up above stays out of the first out().
    mark_ = clitest::ConsoleMark();
  }
  void TearDown() override {
    clear_sas_enclosures(SAS_ENCLOSURE_BOXES);
    PALMGR.lowest_mgmt_index = saved_lowest_;
    PALMGR.num_phys = 0;
    SasLink::TearDown();
  }

  std::string out() {
    // Reads up to now and then moves the mark, so no text is returned by two calls.
    std::string s = mark_.since();
    mark_ = clitest::ConsoleMark();
    return s;
  }
  // What the printer printed, run in the PARSE task (where it may read
  // firmware versions).
  std::string printed(std::function<void()> f) {
    // Drops whatever building the devices has printed since the last mark; without it the exact
    // comparisons would see that text too.
    out();
    run(std::move(f));
    return out();
  }

  // A SAS drive with an identity of its own.
  drive_parms& drive(u32 d, u8 type = PAL_DEVICE_SAS, const char* serial = "SER") {
    adapter_->add_drive(d, type);
    drive_parms& p = drive_params[d];
    p.box_index = 255;
    p.block_size = 512;
    p.capacity = 1 << 20;
    p.rpm = 7200;
    // Standard INQUIRY layout: vendor at 8, product at 16, revision at 32. The fields are of fixed
    // width with no terminator, so the strings must fill them exactly.
    std::memcpy(p.inquiry_data + 8, "ZKVENDOR", 8);
    std::memcpy(p.inquiry_data + 16, "ZK TEST DISK    ", 16);
    std::memcpy(p.inquiry_data + 32, "R001", 4);
    std::memset(p.serial_number, 0, sizeof p.serial_number);
    // The buffer was zeroed just above, so a short serial number ends in zeros. The length is not
    // checked here: the text must fit the field.
    std::memcpy(p.serial_number, serial, std::strlen(serial));
    // The index is added to the address, so each drive has its own WWN: drive 6 gets
    // 5000C50000000006, which the path test looks for.
    put_address(entry(d).Path[0].SASAddress, 0x5000C50000000000ull + d);
    return p;
  }

  // The expander's phys as its model reports them in DISCOVER, handed to
  // the layer as an adapter would.
  void read_phys(u32 index, SmpExpander& x) {
    for (u32 phy = 0; phy < x.phy_count(); ++phy) {
      std::vector<uint8_t> frame(16, 0);
      frame[0] = 0x40;
      frame[1] = SmpExpander::kDiscover;
      frame[9] = static_cast<uint8_t>(phy);
      std::vector<uint8_t> r = x.answer(frame);
      // A fatal assertion in a helper returns from the helper only; the calling test goes on with
      // the phys read so far.
      ASSERT_GE(r.size(), 8u);
      PALExpPhyStatus s{};
      s.Phy = static_cast<u8>(phy);
      s.Result = r[2];
      // Rate and routing are taken only from a reply long enough to hold byte 44. For a shorter
      // one both stay 0 from the initializer, and the result code alone describes the phy.
      if (r.size() > 44) {
        s.Rate = r[13];
        s.Routing = static_cast<u8>(r[44] & 0x0F);
      }
      PAL_API_UpdateExpanderPhyStatus(0, entry(index).Path[0].Handle, &s);
    }
  }

  // An expander of 12 phys: 0-8 at 6 Gbit/s (8 subtractive), 9 at a
  // future rate and table routed, 10 vacant, 11 at 3 Gbit/s.
  SmpExpander& twelve_phy_expander() {
    SmpExpander& x = add_expander(kExpander, 12);
    entry(kExpander).NumPhys = 12;
    entry(kExpander).Path[0].ParentIndex = PAL_PARENT_CONTROLLER;
    entry(kExpander).Path[0].Depth = 1;
    // Port counts from 0, so with External set this is the second external connector, printed as
    // P2E.
    entry(kExpander).Path[0].Port = 1;
    entry(kExpander).External = 1;
    put_address(entry(kExpander).Path[0].SASAddress, 0x500143800000A000ull);
    drive_params[kExpander].box_index = 255;
    for (u16 p = 0; p < 12; ++p) {
      SmpExpander::Phy ph = x.phy_copy(p);
      ph.link_rate = 0x0A;
      // Routing 0, 1 and 2 print as D, S and T. Phys 0-7 and 11 are direct, 8 subtractive and 9
      // table routed; with the vacant phy 10 this gives DDDDDDDDSTVD.
      ph.routing = p == 8 ? 1 : p == 9 ? 2 : 0;
      if (p == 9) ph.link_rate = 0x0D;
      if (p == 10) ph.vacant = true;
      if (p == 11) ph.link_rate = 0x09;
      x.update_phy(p, ph);
    }
    // Must follow the loop: the layer gets the phys as the model answers at this moment, so later
    // changes to the model need another read_phys.
    read_phys(kExpander, x);
    return x;
  }

  EnclosureTarget& sep(uint8_t byte54, const std::string& product) {
    EnclosureTarget& e = add_enclosure(kSep, 0x500143801234A000ull, 8);
    e.set_product(product);
    e.set_inquiry_bytes(byte54, 0);
    std::vector<uint8_t> in;
    const uint8_t cdb[16] = {0x12, 0, 0, 0, 60};
    // The INQUIRY data comes from the model itself, so the product and byte 54 have to be set
    // before this call. Byte 4 of the command asks for 60 bytes, and the copy below is capped at
    // the same number.
    e.execute(std::span<const uint8_t>(cdb, 16), {}, in, 60);
    std::memcpy(drive_params[kSep].inquiry_data, in.data(), std::min<size_t>(in.size(), 60));
    drive_params[kSep].box_index = 255;
    // Discovery keeps the serial number of page 0x80.
    std::memset(drive_params[kSep].serial_number, ' ', sizeof drive_params[kSep].serial_number);
    std::memcpy(drive_params[kSep].serial_number, e.serial().data(), e.serial().size());
    PALPath_t& path = entry(kSep).Path[0];
    // Places the processor one hop behind the expander, hence a depth of 2.
    path.ParentIndex = static_cast<u16>(kExpander);
    path.Depth = 2;
    return e;
  }

  std::string module_line(const char* name, const std::string& tail) {
    // The name has to be padded to six characters by the caller, as in "IOM   ", for the columns
    // to line up.
    return std::string(30, ' ') + name + std::string(30, ' ') + tail;
  }

  clitest::ConsoleMark mark_;
  u16 saved_lowest_ = 0;
};

TEST_F(DevicePrinters, DeviceLinesCarryTheirSuffixesAndTotals) {
  // The leading blanks of the serial number are expected to be dropped and the rest padded to 20
  // columns.
  drive(0, PAL_DEVICE_SAS, "  ABC").rpm = 15000;
  drive_parms& ssd = drive(1);
  ssd.rpm = 1;
  // 512 << 3 = 4096, which is the PBS=4KiB of the expected line.
  ssd.physical_block_size_shift_factor = 3;
  drive_parms& big = drive(2, PAL_DEVICE_SATA);
  entry(2).DevFlags |= PAL_DEVFLAG_NCQ;
  // No speed is printed for 0, while 1 prints as SSD and 7200 as 07K.
  big.rpm = 0;
  // 2^32 blocks of 512 bytes are exactly 2 TiB, one block more than a 32-bit block number can
  // reach.
  big.capacity = 0x100000000ull;
  drive(3).block_size = 4096;
  // Puts the ** before the revision and makes this the one drive in the count of devices that need
  // new firmware.
  drive(4).bad_drive_fw_flags = 1;
  drive_parms& carried = drive(5);
  carried.vc_fw_version = 3;
  carried.vc_carrier_type = 2;
  entry(5).Path[0].Port = 9;  // beyond the connector tables
  twelve_phy_expander();
  EnclosureTarget& e = sep(0x05, "ZKPSOC-12 SEP");
  e.add_module_version(8, 0, "0102");

  std::string s = printed([] { display_discovered_device_info(); });
  EXPECT_EQ(line_starting(s, "D000 "),
            "D000 p0|0x1 [??]P1I:00:00,Disk ZKVENDOR,ZK TEST DISK    ,R001,ABC                 ,15K")
      << s;
  EXPECT_EQ(line_starting(s, "D001 "),
            "D001 p0|0x1 [??]P1I:00:00,Disk ZKVENDOR,ZK TEST DISK    ,R001,SER                 ,SSD    ,PBS=4KiB");
  EXPECT_EQ(line_starting(s, "D002 "),
            "D002 p0|0x1 [??]P1I:00:00,Disk ZKVENDOR,ZK TEST DISK    ,R001,SER                 ,NCQ,>2TiB");
  EXPECT_EQ(line_starting(s, "D003 "),
            "D003 p0|0x1 [??]P1I:00:00,Disk ZKVENDOR,ZK TEST DISK    ,R001,SER                 ,07K,LBS=4096");
  EXPECT_EQ(line_starting(s, "D004 "),
            "D004 p0|0x1 [??]P1I:00:00,Disk ZKVENDOR,ZK TEST DISK    ,**R001,SER                 ,07K");
  EXPECT_EQ(line_starting(s, "D005 "),
            "D005 p0|0x1 [??]P?I:00:00,Disk ZKVENDOR,ZK TEST DISK    ,R001,SER                 ,07K,VCFW=3,VCTYPE=2");
  // twelve_phy_expander writes no inquiry data or serial number, so these columns are expected
  // blank but at full width.
  EXPECT_EQ(line_starting(s, "D022 "), "D022 p0|0x1 [??]P2E:00:00,Exp  " + std::string(8, ' ') + "," + std::string(16, ' ') +
                                           ",    ," + std::string(20, ' '));
  EXPECT_EQ(line_starting(s, "D023 "),
            "D023 p0|0x1 [??]   :00:00,SEP  ZKSIM   ,ZKPSOC-12 SEP   ,0100,SLSEP23             ,MIO_SUPPORT,VC_SUPPORT");
  // The search text spans the line break, so the module line must come directly below its
  // processor's line.
  EXPECT_NE(s.find("VC_SUPPORT\n" + module_line("IOM   ", "0102") + "\n"), std::string::npos) << s;
  // Drives 0, 1, 3, 4 and 5 are the five SAS devices; drive 2 is the SATA one.
  for (const char* total : {"Total Discovered   SAS Devices =    5\n", "Total Discovered  SATA Devices =    1\n",
                            "Total Discovered SAS Expanders =    1\n", "Total Discovered   SEP Devices =    1\n",
                            "Total Discovered Other Devices =    0\n",
                            "** 1 DEVICE(S) NEED THEIR FIRMWARE TO BE UPDATED!\n"})
    EXPECT_NE(s.find(total), std::string::npos) << total;
  // The additional table: each device's active WWN, its hash and handle.
  EXPECT_NE(s.find("D000 p0|0x1 [??]P1I:00:00,5000C50000000000, 0x" + [] {
              char b[8];
              std::snprintf(b, sizeof b, "%06X", reference_hash(0x5000C50000000000ull));
              return std::string(b);
            }() + ",00000100\n"),
            std::string::npos)
      << s;
  EXPECT_EQ(e.version_reads(), 1u);
}

TEST_F(DevicePrinters, LinkRatesAndRoutingOfAnExpanderOfTwelvePhys) {
  twelve_phy_expander();
  PALMGR.num_phys = 4;
  PALMGR.LinkRate[0] = 0x0B;
  PALMGR.LinkRate[1] = 0x0C;  // a future code counts as other among the controller's phys
  PALMGR.LinkRate[2] = 0x01;
  PALMGR.LinkRate[3] = 0x08;
  PALRoot[0].min_link_rate = 8;
  PALRoot[0].max_link_rate = 0x0B;

  std::string s = printed([] { display_link_rates(); });
  std::vector<std::string> l = lines_of(s);
  ASSERT_GE(l.size(), 16u) << s;
  EXPECT_EQ(l[1], "***** Controller and Expander Physical Link Rates *****");
  // Phys print in groups of ten: 0-9, a blank, then the vacant phy 10 and phy 11.
  EXPECT_EQ(l[3], "D022 p0|0x1 [??]P2E:00:00,AAAAAAAAAD V9");
  EXPECT_EQ(l[4], "D031 (Controller)        :BC18");
  EXPECT_EQ(l[5], "Adapter supported link rates: Min=0x8, Max=0xB");
  // Controller and expander phys are added up together. The future phy is the expander's 0x0D, the
  // other one the controller's 0x0C; the nine at 6 Gbit/s are expander phys 0-8.
  const char* totals[] = {"Total        Future     phys =    1", "Total       12 Gbps (B) phys =    1",
                          "Total        6 Gbps (A) phys =    9", "Total        3 Gbps (9) phys =    1",
                          "Total      1.5 Gbps (8) phys =    1", "Total      Disabled (1) phys =    1",
                          "Total       Unknown (0) phys =    0", "Total        Vacant (V) phys =    1",
                          "Total         Other     phys =    1"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(l[6 + i], totals[i]);

  s = printed([] { cli_show_phy_info(); });
  EXPECT_EQ(s,
            "                 0        1         2         3\n"
            "ASIC Phy rates : BC18\n"
            "D022 Routing   : DDDDDDDDSTVD\n"
            "        Rate   : AAAAAAAAAD09\n"
            "\n");
}

TEST_F(DevicePrinters, PathsAndTheChainBehindEachPath) {
  twelve_phy_expander();
  drive(6);
  PALDeviceInfo_t& e = entry(6);
  e.PathMap = 0x05;  // paths 0 and 2
  e.RemovedPathMap = 0x01;
  e.ActivePath = 2;
  e.Path[0].Port = 0;
  e.Path[0].Depth = 1;
  e.Path[1].ParentIndex = 0xFFFF;
  // Copied after Port and Depth are set, and it brings the SAS address along, which is why p0 and
  // p2 print the same WWN.
  e.Path[2] = e.Path[0];
  e.Path[2].ParentIndex = kExpander;
  e.Path[2].ParentHandle = 0x116;
  e.Path[2].Handle = 0x1234;
  e.Path[2].Depth = 2;
  e.Path[3].ParentIndex = PAL_PARENT_CONTROLLER;

  std::string s = printed([] { show_pal_device_paths(); });
  std::vector<std::string> l = lines_of(s);
  size_t at = 0;
  while (at < l.size() && l[at].rfind("D006 ", 0) != 0) ++at;
  // Fails too when no line starts with D006, since at then equals the number of lines. It also
  // guards the four path lines read below.
  ASSERT_LT(at + 4, l.size()) << s;
  EXPECT_EQ(l[at], "D006 SAS   05|01 0x00000000 0x00000000");
  EXPECT_EQ(l[at + 1],
            " x p0 hops=01, handle=0x00000106, parent=Cntl, parent_handle=0x00000000, WWN=0x5000C50000000006");
  EXPECT_EQ(l[at + 2].substr(0, 45), "   p1 hops=00, handle=0x00000000, parent=None");
  // The star marks the active path, the x above a removed one; p1 and p3 are in neither map and
  // carry no mark.
  EXPECT_EQ(l[at + 3],
            " * p2 hops=02, handle=0x00001234, parent=D022, parent_handle=0x00000116, WWN=0x5000C50000000006");
  EXPECT_EQ(l[at + 4].substr(0, 45), "   p3 hops=00, handle=0x00000000, parent=Cntl");
  EXPECT_NE(s.find("D022 EXP   01|00"), std::string::npos);

  // The expander leads the chain when it is an IO module of its box.
  drive_params[kExpander].box_index = kBox;
  // Module index 0 prints as IOM1. The chain through path 2 starts at 2E, the expander's
  // connector, although path 2 itself holds Port 0.
  sas_enclosure[kBox].io_module[0].exp_chain[0] = kExpander;
  // The command takes writable char pointers, so the words live in strings rather than literals.
  std::string w0 = "show", w1 = "dev_path_detail", w2 = "6";
  char* words[] = {w0.data(), w1.data(), w2.data()};
  s = printed([&] { cli_show_dev_path_detail(3, words); });
  std::vector<std::string> chains = lines_of(s);
  ASSERT_EQ(chains.size(), 2u) << s;
  EXPECT_EQ(chains[0], "1E -> D006 SAS ");
  EXPECT_TRUE(std::regex_match(chains[1], std::regex(R"(2E -> Box \d\d, IOM1 \(D022\) -> D006 SAS )"))) << chains[1];

  // Devices outside the table, or no device, print the usage.
  for (const char* bad : {"30", "40"}) {
    std::string b = bad;
    char* w[] = {w0.data(), w1.data(), b.data()};
    EXPECT_EQ(printed([&] { cli_show_dev_path_detail(3, w); }),
              "Usage:  show dev_path_detail [device #]\n"
              "Note: use at your own risk in ISR context!  The current implementation is recursive!!\n");
  }
  EXPECT_NE(printed([&] { cli_show_dev_path_detail(2, words); }).find("Usage:  show dev_path_detail"),
            std::string::npos);

  // Parents that lead back to each other end the walk.
  drive(7);
  drive(8);
  entry(7).Path[0].ParentIndex = 8;
  entry(8).Path[0].ParentIndex = 7;
  w2 = "7";
  // The pointers are taken afresh because assigning to w2 may move its buffer.
  char* cyc[] = {w0.data(), w1.data(), w2.data()};
  EXPECT_EQ(printed([&] { cli_show_dev_path_detail(3, cyc); }), "1E -> D008 SAS \nD007 SAS \n");
}

TEST_F(DevicePrinters, ModuleVersionsFromTheEnclosureProcessor) {
  twelve_phy_expander();
  EnclosureTarget& e = sep(0x00, "ZKPSOC-25");
  e.add_module_version(8, 0x00, "0102");
  e.add_module_version(1, 0x01, "0100");
  // The middle argument selects the remark: 0x01 adds "FW not current", 0x02 reports an unreadable
  // version. Type 12 has no name and prints as Unkn without a version.
  e.add_module_version(5, 0x02, "????");
  e.add_module_version(0, 0x00, "0000");  // passed over
  e.add_module_version(12, 0x00, "0001");
  std::string s = printed([] { get_psoc_firmware_versions(kSep); });
  EXPECT_EQ(s, module_line("IOM   ", "0102") + "\n" + module_line("BPM   ", "0100,FW not current ") + "\n" +
                   std::string(30, ' ') + "ISMIC " + std::string(30, ' ') + " FW ver could not be read!\n" +
                   std::string(30, ' ') + "Unkn  ");

  // Replies whose length says less than a header, or more than the buffer
  // holds: nothing is read past the header or the buffer.
  for (uint16_t length : {0, 3}) {
    std::vector<uint8_t> reply(16, 0);
    reply[2] = static_cast<uint8_t>(length >> 8);
    // Bytes 2 and 3 hold the length, high byte first. Both values are below the four-byte header,
    // so the descriptor that follows must not be printed.
    reply[3] = static_cast<uint8_t>(length);
    reply[4] = 0x10;
    reply[5] = 7;
    reply[6] = 8;
    e.set_version_buffer(reply);
    EXPECT_EQ(printed([] { get_psoc_firmware_versions(kSep); }), "") << length;
  }
  std::vector<uint8_t> reply(600, 0);
  reply[2] = 600 >> 8;
  reply[3] = 600 & 0xFF;
  // Fills 74 whole descriptors, from offset 4 up to 596, so the reply really holds more than the
  // printer may take: (512 - 4) / 8 leaves 63.
  for (size_t at = 4; at + 8 <= reply.size(); at += 8) {
    const uint8_t d[8] = {0x10, 7, 8, 0, '0', '1', '0', '2'};
    std::memcpy(reply.data() + at, d, 8);
  }
  e.set_version_buffer(reply);
  s = printed([] { get_psoc_firmware_versions(kSep); });
  // 63 whole descriptors fit the 512 bytes read; the 64th runs past them.
  EXPECT_EQ(lines_of(s).size(), 63u);
  // One read for each of the four calls: the listed modules, lengths 0 and 3, and the long reply.
  EXPECT_EQ(e.version_reads(), 4u);

  // A product of neither list is not asked; the page reader's products go
  // to the enclosure services' reader instead.
  EnclosureTarget& other = sep(0x01, "ZKS-EXPANDER-EP");
  // A version is on offer, so a printer that did ask would be caught by the read count below.
  other.add_module_version(8, 0, "0102");
  s = printed([] { display_discovered_device_info(); });
  EXPECT_NE(s.find(",MIO_SUPPORT\n"), std::string::npos) << s;
  EXPECT_EQ(other.version_reads(), 0u);
}

// Raw block reads: READ(10) up to 32 bits of block number, READ(16) above.
TEST_F(DevicePrinters, RawReadsChooseTheirOperationByTheBlockNumber) {
  zksim::SasDisk& disk = add_disk(9);
  uint8_t block[512] = {};
  const uint8_t words[4] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(block, words, sizeof words);
  std::vector<uint8_t> in;
  // WRITE(10) with block number 5 in bytes 2-5 and a count of one block in bytes 7-8. It goes
  // straight to the disk model, so it is not among the operations checked at the end.
  const uint8_t write[16] = {0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0};
  ASSERT_EQ(disk.execute(std::span<const uint8_t>(write, 10), std::span<const uint8_t>(block, 512), in, 512).status, 0);

  u32 first = 0;
  std::string s = printed([&] {
    internal_command_desc d{};
    d.drive = 9;
    d.lba = 5;
    first = cli_read_physical_block("block=0x5", &d, 4);
  });
  EXPECT_EQ(s, "  D009 block=0x5: 12345678 \n");
  // The bytes 78 56 34 12 are read as a little-endian word.
  EXPECT_EQ(first, 0x12345678u);
  s = printed([&] {
    internal_command_desc d{};
    d.drive = 9;
    // Cut to 32 bits this would be block 5, whose data was just written; a lost upper half would
    // therefore show as a successful read.
    d.lba = 0x100000005ull;
    first = cli_read_physical_block("block=0x100000005", &d, 4);
  });
  EXPECT_NE(s.find("  D009 block=0x100000005 read error! status=0x"), std::string::npos) << s;
  EXPECT_EQ(first, 0u);
  // (The refused READ(16) may be sent again before it fails.)
  std::vector<u8> sent = ops(9);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], 0x28);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], 0x88);
}

TEST(SasAddressHash, FollowsTheGenerator) {
  // Besides two ordinary addresses: all bits set, none set, and the top bit alone, which passes
  // through all 64 rounds.
  for (uint64_t a : {0x5000C50012345678ull, 0x500605B000000001ull, ~0ull, 0ull, 0x8000000000000000ull}) {
    u8 bytes[8];
    put_address(bytes, a);
    EXPECT_EQ(sas_address_hash(bytes), reference_hash(a)) << std::hex << a;
  }
  u8 bytes[8];
  put_address(bytes, 0x5000C50012345678ull);
  // A fixed number, so an error shared by both implementations would still be noticed.
  EXPECT_EQ(sas_address_hash(bytes), 0xD3DC0Eu);
}

}  // namespace
