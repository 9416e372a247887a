// The host's pass-through to a physical drive: a CISS command addressed to
// the drive by its LUN address reaches the drive and comes back; refused
// addresses get their exact status; TAPE_INQ and RESET_DEVICE.
#include <algorithm>
#include <sstream>

#include "parse/direct_scsi.h"
#include "tasks/io_path.h"

#include "emulation/sg_tools.h"
#include "machine/machine.h"
#include "management_client.h"
#include "media/medium.h"
#include "passthru_output.h"
#include "support/sim_fixture.h"

namespace {

using bringup::data_of;
using bringup::hex;
using bringup::drive_lun;

class PassThrough : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("ahci");
    o.machine.drives = 2;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
};

// INQUIRY through the pass-through decodes as the drive's own in sg_inq;
// the 60 bytes of the 96 asked that the 36-byte answer leaves are its
// residual.
TEST_F(PassThrough, InquiryReachesTheDrive) {
  std::string out = run("passthru " + drive_lun(1) + " 120000006000 in 96");
  ASSERT_NE(out.find("command_status 2 data_underrun\n"), std::string::npos) << out;
  EXPECT_NE(out.find("residual 60\n"), std::string::npos) << out;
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

// A pass-through answers with its own outcome only: a refusal that comes
// right after a short INQUIRY (its residual 219 left in the pooled request)
// reports no residual of its own, as on the SAS board.
TEST_F(PassThrough, ARefusalCarriesNothingOfTheCommandBefore) {
  std::string out = run("passthru " + drive_lun(0) + " 12000000FF00 in 255");
  ASSERT_EQ(data_of(out).size(), 255u) << out;
  out = run("passthru " + drive_lun(0) + " C50000000000 in 16");
  EXPECT_NE(out.find("command_status 1"), std::string::npos) << out;
  EXPECT_NE(out.find("sense_key 0x5 asc 0x24"), std::string::npos) << out;
  EXPECT_NE(out.find("residual 0\n"), std::string::npos) << out;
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

// Block reads and writes of a physical drive: the controller's BMIC read
// or write to unit 0x80 + the drive, sent to the controller's address.
std::string direct(unsigned drive, bool write, uint32_t block, uint16_t count) {
  char c[32];
  snprintf(c, sizeof c, "%02X%02X%08X%02X%04X00", write ? 0x27 : 0x26, 0x80 | drive, block, write ? 0x30 : 0x20, count);
  return std::string("passthru 0000000000000000 ") + c;
}

// A direct read or write that its drive failed leaves the next one alone:
// once the fault is gone, the blocks are read and written again.
TEST_F(PassThrough, DirectAccessAfterAFailedCommand) {
  zksim::Medium* m = sim().machine().medium_on_port(sim().machine().drive_port(1));
  ASSERT_NE(m, nullptr);
  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 5 + 1);
  std::string out = run(direct(1, true, 100, 1) + " out " + hex(block));
  ASSERT_NE(out.find("command_status 0"), std::string::npos) << out;

  m->inject(100, 1, zksim::Medium::Fault::Both);
  out = run(direct(1, false, 100, 1) + " in 512");
  EXPECT_NE(out.find("command_status 1"), std::string::npos) << out;
  EXPECT_NE(out.find("sense_key 0x3"), std::string::npos) << out;
  out = run(direct(1, true, 100, 1) + " out " + hex(block));
  EXPECT_NE(out.find("command_status 1"), std::string::npos) << out;

  m->clear_faults();
  out = run(direct(1, false, 100, 1) + " in 512");
  ASSERT_NE(out.find("command_status 0"), std::string::npos) << out;
  EXPECT_EQ(data_of(out), block);
  std::reverse(block.begin(), block.end());
  out = run(direct(1, true, 100, 1) + " out " + hex(block));
  ASSERT_NE(out.find("command_status 0"), std::string::npos) << out;
  std::vector<uint8_t> media(512);
  ASSERT_TRUE(m->read(100, 1, media.data()).ok);
  EXPECT_EQ(media, block);
}

// A read whose host buffer is shorter than the blocks it asks for is
// refused before the drive is asked (the drive would send more than the
// buffer holds), and the next read is answered as usual.
TEST_F(PassThrough, ADirectReadLongerThanItsBufferIsRefused) {
  std::string out = run(direct(1, false, 100, 2) + " in 512");
  EXPECT_NE(out.find("command_status 4"), std::string::npos) << out;
  out = run(direct(1, false, 100, 2) + " in 1024");
  EXPECT_NE(out.find("command_status 0"), std::string::npos) << out;
  out = run(direct(1, false, 100, 1) + " in 512");
  EXPECT_NE(out.find("command_status 0"), std::string::npos) << out;
}

// A drive that belongs to a volume is reached block by block only while the
// diagnostics option allows it.
TEST_F(PassThrough, DirectAccessToAVolumesDriveNeedsTheDiagnosticsOption) {
  std::string said = run("create 1 0,1 8M");
  ASSERT_NE(said.find("created U00"), std::string::npos) << said;
  std::string out = run(direct(0, false, 100, 1) + " in 512");
  EXPECT_NE(out.find("command_status 4"), std::string::npos) << out;
  IoPathVars.diags_options |= DIAGS_DIRECT_ACCESS_CONFIGURED;
  out = run(direct(0, false, 100, 1) + " in 512");
  EXPECT_NE(out.find("command_status 0"), std::string::npos) << out;
  IoPathVars.diags_options &= ~DIAGS_DIRECT_ACCESS_CONFIGURED;
}

}  // namespace
