// The host's pass-through to a physical drive: a CISS command addressed to
// the drive by its LUN address reaches the drive and comes back; refused
// addresses get their exact status; TAPE_INQ and RESET_DEVICE.
#include <sstream>

#include "emulation/sg_tools.h"
#include "machine/machine.h"
#include "management_client.h"
#include "media/medium.h"
#include "support/sim_fixture.h"

namespace {

// The LUN address of drive d (bytes 6-7: the drive number form).
std::string drive_lun(unsigned d) {
  char s[17];
  snprintf(s, sizeof s, "000000000000%02X01", d);
  return s;
}

std::vector<uint8_t> data_of(const std::string& out) {
  std::vector<uint8_t> bytes;
  std::istringstream in(out);
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    if (line.rfind("data_in", 0) == 0) {
      data = true;
      continue;
    }
    if (!data) continue;
    size_t colon = line.find(':');
    std::istringstream hex(colon == std::string::npos ? line : line.substr(colon + 1));
    std::string b;
    while (hex >> b && b.size() == 2 && isxdigit(b[0]) && isxdigit(b[1])) bytes.push_back(uint8_t(std::stoul(b, nullptr, 16)));
  }
  return bytes;
}

class PassThrough : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("ahci", false, 50);
    o.machine.drives = 2;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
};

// INQUIRY through the pass-through decodes as the drive's own in sg_inq.
TEST_F(PassThrough, InquiryReachesTheDrive) {
  std::string out = run("passthru " + drive_lun(1) + " 120000006000 in 96");
  ASSERT_NE(out.find("command_status 0"), std::string::npos) << out;
  std::vector<uint8_t> inquiry = data_of(out);
  ASSERT_GE(inquiry.size(), 36u) << out;
  sgtool::Workdir dir;
  sgtool::Run r = sgtool::decode_file(dir, "sg_inq", inquiry);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Peripheral device type: disk"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ATA"), std::string::npos) << r.out;
}

// READ (10) returns the blocks on the medium.
TEST_F(PassThrough, ReadReturnsTheBlocksOnTheMedium) {
  zksim::Medium* m = sim().machine().medium_on_port(sim().machine().drive_port(0));
  ASSERT_NE(m, nullptr);
  std::vector<uint8_t> blocks(1024);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = uint8_t(i * 7 + 3);
  ASSERT_TRUE(m->write(200, 2, blocks.data()).ok);
  std::string out = run("passthru " + drive_lun(0) + " 28000000" "00C8000002" "00 in 1024");
  ASSERT_NE(out.find("command_status 0"), std::string::npos) << out;
  EXPECT_EQ(data_of(out), blocks);
}

// What the mapper refuses, by the exact status the host sees; a drive that
// does not take the command answers with its own sense.
TEST_F(PassThrough, RefusedAddressesAndTheDrivesOwnRefusals) {
  struct Case {
    const char* what;
    std::string lun;
  };
  const Case refused[] = {
      {"byte 0 set", "0100000000000001"},
      {"byte 3 0x80", "0000008000000001"},
      {"a drive number above 31", "0000000000002001"},
      {"path 5 named", "0000000000850001"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::string out = run("passthru " + c.lun + " 000000000000");
    EXPECT_NE(out.find("command_status 4"), std::string::npos) << out;
  }
  // An empty slot.
  std::string out = run("passthru " + drive_lun(5) + " 000000000000");
  EXPECT_NE(out.find("command_status 1"), std::string::npos) << out;
  EXPECT_NE(out.find("sense_key 0x5 asc 0x25 ascq 0x00"), std::string::npos) << out;
  // The drive's own answer to a command it does not know.
  out = run("passthru " + drive_lun(0) + " FF0000000000");
  EXPECT_NE(out.find("command_status 1"), std::string::npos) << out;
  EXPECT_NE(out.find("sense_key 0x5"), std::string::npos) << out;
}

// TAPE_INQ gives a device's three inquiries with their outcomes; an empty
// slot is refused.
TEST_F(PassThrough, TapeInquiryOfADiskAndOfAnEmptySlot) {
  zkhost::BmicResult r = zkhost::bmic_command(sim(), {0x92, 0, 1u << 24, 0, {}, 802});
  ASSERT_TRUE(r.ok()) << r.command_status;
  ASSERT_EQ(r.data.size(), 802u);
  EXPECT_EQ(r.data[0], 3) << "three sections";
  const uint8_t* standard = &r.data[4];
  EXPECT_EQ(standard[0], 0) << "the INQUIRY succeeded";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(standard + 10 + 8), 8), "ATA     ");
  const uint8_t* serial = &r.data[270];
  EXPECT_EQ(serial[10 + 1], 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(serial + 10 + 4), 12), "ZKSIMDRV0001");
  const uint8_t* vendor = &r.data[536];
  EXPECT_NE(vendor[0], 0) << "the drive has no vendor page: its adapter error is kept";

  r = zkhost::bmic_command(sim(), {0x92, 0, 9u << 24, 0, {}, 802});
  EXPECT_EQ(r.command_status, 1u);
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[2] & 0x0F, 5);
  EXPECT_EQ(r.sense[12], 0x3A);
}

// RESET_DEVICE resets a present drive on its active path; anything else is
// refused.
TEST_F(PassThrough, ResetDevice) {
  zkhost::BmicResult r = zkhost::bmic_command(sim(), {0x94, 0, 0, 0, {0, 1, 0, 0}, 0});
  EXPECT_TRUE(r.ok()) << r.command_status;
  r = zkhost::bmic_command(sim(), {0x94, 0, 0, 0, {0, 7, 0, 0}, 0});
  EXPECT_EQ(r.command_status, 4u);
  // The drive answers afterwards.
  std::string out = run("passthru " + drive_lun(1) + " 000000000000");
  EXPECT_NE(out.find("command_status 0"), std::string::npos) << out;
}

}  // namespace
