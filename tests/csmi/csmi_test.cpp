// The storage-management pass-through (0x68) and the drive adapter's
// pass-through (0x6B) on a booted AHCI machine, driven through the big
// pass-through ioctl as a management tool sends them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "management_client.h"
#include "support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }

class Csmi : public zktest::SimTest {
 protected:
  void SetUp() override {
    raidstack_sob_logging = 1;
    ASSERT_EQ(boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // One CSMI buffer of `size` bytes (the rest filled with `fill`), the
  // CDB's count `count`, sent and read back whole.
  zkhost::BmicResult csmi(uint32_t code, size_t size, uint8_t phy = 0, size_t count = 0, uint8_t fill = 0,
                          std::vector<std::string>* lines = nullptr) {
    if (!count) count = size;
    Bytes b(size, fill);
    std::memset(b.data(), 0, std::min<size_t>(size, 32));
    b[16] = uint8_t(code);
    b[17] = uint8_t(code >> 8);
    b[18] = uint8_t(code >> 16);
    b[19] = uint8_t(code >> 24);
    if (size > 28) b[28] = phy;
    zkhost::PassthruCommand p;
    p.cdb = {0x27, 0, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code), 0x68,
             uint8_t(count >> 8), uint8_t(count), 0};
    p.out = b;
    p.in = size;
    p.both = true;
    zkhost::BmicResult r;
    auto said = zkhost::firmware_lines_during(sim(), [&] { r = zkhost::passthru_command(sim(), p); });
    if (lines) *lines = said;
    return r;
  }
  static bool said(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Controller command 0x6B with CDB byte 11 naming a device.
  zkhost::BmicResult pal(uint8_t device, std::vector<std::string>* lines) {
    zkhost::PassthruCommand p;
    p.cdb = {0x26, 0, 0, 0, 0, 0, 0x6B, 0, 0, 0, 64, device, 2, 0, 0, 0};
    p.in = 64;
    zkhost::BmicResult r;
    *lines = zkhost::firmware_lines_during(sim(), [&] { r = zkhost::passthru_command(sim(), p); });
    return r;
  }
};

// The AHCI board's six phys; SATA drives on phys 0-3.
TEST_F(Csmi, PhyInformationDescribesEveryPhy) {
  zkhost::BmicResult r = csmi(0xCC770014, 2080);
  ASSERT_TRUE(r.ok()) << r.command_status;
  ASSERT_EQ(r.data.size(), 2080u);
  EXPECT_EQ(le32(r.data, 20), 0u);
  EXPECT_EQ(r.data[28], 6);
  for (unsigned i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    size_t e = 32 + 64 * i;
    EXPECT_EQ(r.data[e], 0x10);       // an end device
    EXPECT_EQ(r.data[e + 2], 0x0F);   // every initiator protocol
    EXPECT_EQ(r.data[e + 20], i);     // its phy identifier
    EXPECT_EQ(r.data[e + 36], i < 4 ? 0x10 : 0x00) << "attached device";
    EXPECT_EQ(r.data[e + 39], i < 4 ? 0x05 : 0x00) << "SATA and STP";
  }
  // The same with the short code.
  zkhost::BmicResult s = csmi(20, 2080);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Bytes(s.data.begin() + 28, s.data.end()), Bytes(r.data.begin() + 28, r.data.end()));
}

TEST_F(Csmi, ReturnCodesOfEachControlCode) {
  struct Case {
    const char* what;
    uint32_t code;
    size_t size;
    uint8_t phy;
    uint32_t rc;
    const char* line;
  } const cases[] = {
      {"signature on phy 0", 26, 52, 0, 0, nullptr},
      {"signature, long form", 0xCC770020, 52, 0, 0, nullptr},
      {"signature on a phy with no drive", 26, 52, 5, 2009, nullptr},
      {"signature beyond the phys", 26, 52, 6, 2002, nullptr},
      {"link errors of phy 40", 0xCC770016, 48, 40, 2002, nullptr},
      {"link errors of phy 1", 22, 48, 1, 0, nullptr},
      {"set phy information", 21, 2080, 0, 0, "CC_CSMI_SAS_SET_PHY_INFO trapped"},
      {"SSP pass-through", 0xCC770018, 28, 0, 2, "CC_CSMI_SAS_SSP_PASSTHRU not supported in 1st release"},
      {"STP pass-through", 25, 28, 0, 2, "CC_CSMI_SAS_STP_PASSTHRU not currently supported, may eventually"},
      {"an unknown code", 2, 28, 0, 2, "Unknown CSMI command: 0x2"},
  };
  Bytes signature;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    zkhost::BmicResult r = csmi(c.code, c.size, c.phy, 0, 0, &lines);
    ASSERT_TRUE(r.ok()) << "the outcome is only in the return code: " << r.command_status;
    EXPECT_EQ(le32(r.data, 20), c.rc);
    if (c.line) {
      EXPECT_TRUE(said(lines, c.line));
    }
    if (c.code == 26 || c.code == 0xCC770020) {
      if (c.rc) continue;
      EXPECT_EQ(r.data[32], 0x34) << "a D2H register FIS";
      Bytes fis(r.data.begin() + 32, r.data.begin() + 52);
      if (signature.empty()) signature = fis;
      EXPECT_EQ(fis, signature);
    }
    if (c.code == 22) {
      EXPECT_EQ(Bytes(r.data.begin() + 32, r.data.end()), Bytes(16, 0));
    }
  }
}

// A phy-information request that says its buffer holds 100 bytes: the
// firmware warns and writes no more than those 100, and tells the host the
// rest of its buffer is left (an underrun).
TEST_F(Csmi, AShortBufferIsNotOverrun) {
  std::vector<std::string> lines;
  zkhost::BmicResult r = csmi(0xCC770014, 2080, 0, 100, 0xEE, &lines);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.command_status, 2u);
  EXPECT_TRUE(said(lines, "WARNING: CSMI buffer size requested not as large as expected (2080, 100)"));
  EXPECT_EQ(le32(r.data, 20), 0u);
  EXPECT_EQ(r.data[28], 6);
  EXPECT_EQ(Bytes(r.data.begin() + 100, r.data.end()), Bytes(2080 - 100, 0xEE));
}

// 0x6B names a device of the table by CDB byte 11: one beyond the table or
// not in use is refused without a request; a drive's request reaches the
// AHCI adapter, whose translation refuses it, and the host command ends
// with that refusal: ILLEGAL REQUEST, INVALID FIELD IN CDB.
TEST_F(Csmi, AdapterPassThroughEndsTheHostCommand) {
  std::vector<std::string> lines;
  for (uint8_t device : {uint8_t(30), uint8_t(40), uint8_t(5)}) {
    SCOPED_TRACE(int(device));
    zkhost::BmicResult r = pal(device, &lines);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.command_status, 4u);
    EXPECT_TRUE(said(lines, "BadReq:"));
  }
  zkhost::BmicResult r = pal(1, &lines);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.command_status, 1u) << "refused by the translation";
  EXPECT_EQ(r.scsi_status, 0x02);
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(r.sense[12], 0x24);
  EXPECT_TRUE(boot_commands_done()) << "every request given back";
}

}  // namespace
