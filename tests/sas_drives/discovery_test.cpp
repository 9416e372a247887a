// Discovery behind the SAS adapter: the expander's bays, the handles the
// adapter model hands out, the firmware's console lines for each, the
// drives the host is shown and the addresses it reads with REPORT PHYSICAL
// LUNS (a SATA drive's hashed from its model and serial number, computed
// here independently).
#include "sas_drives_fixture.h"

namespace sasdrives {
namespace {

class Discovery : public SasDrivesTest {};

// The address a SATA drive is known by: its identify strings in reading
// order, summed as little-endian 32-bit words.
uint64_t hashed_address(const std::string& model, const std::string& serial) {
  std::string text = model;
  text.resize(40, ' ');
  std::string s = serial;
  s.resize(20, ' ');
  text += s;
  uint32_t low = 0, high = 0;
  for (size_t off = 0; off < 60; off += 4) {
    uint32_t w;
    std::memcpy(&w, text.data() + off, 4);
    ((off / 4) % 2 ? high : low) += w;
  }
  if (((high >> 4) & 0xF) == 5) high |= 0x80;
  return static_cast<uint64_t>(high) << 32 | low;
}

std::vector<uint8_t> bytes_of(const std::string& said) {
  std::vector<uint8_t> b;
  size_t at = said.find("data ");
  if (at == std::string::npos) return b;
  for (size_t i = at + 5; i + 1 < said.size() && isxdigit(said[i]) && isxdigit(said[i + 1]); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(said.substr(i, 2), nullptr, 16)));
  return b;
}

TEST_F(Discovery, EveryBayIsAddedAndReportedWithItsAddress) {
  start(machine({6, 7}));
  std::ostringstream m;
  sim().machine().describe(m);
  const std::string listing = m.str();
  EXPECT_NE(listing.find("expander address"), std::string::npos) << listing;
  for (int b = 0; b < 8; ++b) {
    zksim::SasIoc::BayStatus s = ioc().bay_status(b);
    ASSERT_TRUE(s.present);
    ASSERT_NE(s.handle, 0);
    EXPECT_NE(listing.find("bay " + std::to_string(b) + (b >= 6 ? " sata" : " sas")), std::string::npos) << listing;
    EXPECT_EQ(klog_count("PAL Shim: Target added DH: " + hex(s.handle)), 1u) << b;
  }
  // The expander is no drive; its bays are D008 on, in bay order.
  EXPECT_EQ(adapter()->map[0].dev_handle, ioc().expander_handle());
  for (int b = 0; b < 8; ++b) {
    EXPECT_EQ(map_index(b), 8 + b);
    EXPECT_EQ(drive_of(b), 8 + b);
  }
  // The host is shown the eight drives, and no expander.
  std::string drives = run("drives");
  for (int d = 8; d < 16; ++d) {
    char name[32];
    snprintf(name, sizeof name, "D%03d present", d);
    EXPECT_NE(drives.find(name), std::string::npos) << drives;
  }
  EXPECT_NE(drives.rfind("D000 ", 0), 0u) << drives;
  EXPECT_EQ(drives.find("\nD000 "), std::string::npos) << drives;

  // REPORT PHYSICAL LUNS, extended: each drive's address and type.
  std::string said = run("scsi 0:2:0:0 c3020000000000001000000000 in 4096");
  std::vector<uint8_t> data = bytes_of(said);
  ASSERT_GE(data.size(), 8u) << said;
  uint32_t list = static_cast<uint32_t>(data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3]);
  const size_t entry = 24;
  std::map<uint64_t, uint8_t> reported;
  for (size_t at = 8; at + entry <= data.size() && at < 8 + list; at += entry) {
    uint64_t a = 0;
    for (int i = 0; i < 8; ++i) a = a << 8 | data[at + 8 + static_cast<size_t>(i)];
    reported[a] = data[at + 16];
  }
  for (int b = 0; b < 8; ++b) {
    auto t = ioc().target(b);
    uint64_t want = b >= 6 ? hashed_address(t->model(), t->serial()) : t->sas_address();
    ASSERT_TRUE(reported.count(want)) << "bay " << b << " " << said;
    EXPECT_EQ(reported[want], b >= 6 ? 1 : 2) << b;
  }
}

}  // namespace
}  // namespace sasdrives
