// What a drive's answer through the pass-through carries: an allocation
// shorter than the answer gets the answer cut to it, good, as a disk
// answers (the SATA drives' answers are made by the adapter's translation);
// a longer one is an underrun with the bytes left over as its residual.
// And a VERIFY with a byte check is either compared (a SAS disk) or refused
// (a SATA drive, whose verify command moves no data), never answered good
// unchecked.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "support/sim_fixture.h"
#include "support/text.h"

namespace {

using zktest::has;

// The bytes of the "data XXXX:" lines of a passthru reply.
std::vector<uint8_t> data_of(const std::string& said) {
  std::vector<uint8_t> bytes;
  std::istringstream in(said);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("data ", 0) != 0 || line.rfind("data_in", 0) == 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    unsigned v;
    while (words >> std::hex >> v) bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

class PassThroughAnswers : public zktest::SimTest {
 protected:
  // `sata_bay0`: on the SAS board, the first bay's drive is a SATA drive
  // (the adapter translates for it).
  void start(const std::string& board, bool sata_bay0 = false) {
    sas_ = board == "sas";
    zkhost::SimOptions o = zktest::memory_machine(board);
    if (sata_bay0) o.machine.sata_ports = 1;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  std::string passthru(const std::string& cdb, const std::string& data) {
    char lun[20];
    snprintf(lun, sizeof lun, "000000000000%02x01", sas_ ? 8 : 0);
    return run("passthru " + std::string(lun) + " " + cdb + (data.empty() ? "" : " " + data));
  }
  bool sas_ = false;
};

TEST_F(PassThroughAnswers, ShortAllocationsGetTheAnswerCutAndLongOnesTheirResidual) {
  ASSERT_NO_FATAL_FAILURE(start("ahci"));
  const struct {
    const char* what;
    std::string whole_cdb;  // the same question with room for the whole answer
    uint32_t whole;
    std::string cdb;
    uint32_t asked;
  } rows[] = {
      {"READ CAPACITY(10) into 4 bytes", "25000000000000000000", 8, "25000000000000000000", 4},
      {"READ CAPACITY(16), 12 asked", "9e100000000000000000000000200000", 32, "9e1000000000000000000000000c0000", 12},
      {"the serial number page, 2 asked", "120180001800", 24, "120180000200", 2},
      {"the ATA information page, 256 asked", "120189023c00", 572, "120189010000", 256},
      {"the standard INQUIRY, 20 asked", "120000002400", 36, "120000001400", 20},
      {"the caching mode page, 16 asked", "1a0008002500", 37, "1a0008001000", 16},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string whole = passthru(r.whole_cdb, "in " + std::to_string(r.whole));
    ASSERT_TRUE(has(whole, "command_status 0 success\n")) << whole;
    std::vector<uint8_t> answer = data_of(whole);
    ASSERT_EQ(answer.size(), r.whole);
    std::string said = passthru(r.cdb, "in " + std::to_string(r.asked));
    EXPECT_TRUE(has(said, "command_status 0 success\n")) << said;
    EXPECT_TRUE(has(said, "residual 0\n")) << said;
    std::vector<uint8_t> cut(answer.begin(), answer.begin() + r.asked);
    EXPECT_EQ(hex_of(data_of(said)), hex_of(cut));
  }
  // 36 bytes of a standard INQUIRY into 96: the other 60 are the residual.
  std::string inquiry = passthru("120000006000", "in 96");
  EXPECT_TRUE(has(inquiry, "command_status 2 data_underrun\n")) << inquiry;
  EXPECT_TRUE(has(inquiry, "residual 60\n")) << inquiry;
  std::vector<uint8_t> got = data_of(inquiry);
  ASSERT_EQ(got.size(), 96u);
  EXPECT_EQ(hex_of(std::vector<uint8_t>(got.begin(), got.begin() + 8)), "0000050238000000");
}

// VERIFY(10) and (16) with BYTCHK 01b (each block against its data) and 11b
// (every block against one), over blocks written on the drive itself: a SAS
// disk compares; a SATA drive, on the AHCI board or behind the SAS adapter,
// refuses.
TEST_F(PassThroughAnswers, AByteCheckIsComparedOnSasAndRefusedOnSata) {
  const struct {
    const char* board;
    bool sata;
    bool compares;
  } boards[] = {{"sas", false, true}, {"sas", true, false}, {"ahci", false, false}};
  for (const auto& on : boards) earlier_run([&] {
    SCOPED_TRACE(std::string(on.board) + (on.sata ? " with a SATA drive" : ""));
    ASSERT_NO_FATAL_FAILURE(start(on.board, on.sata));
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    zksim::Medium& medium = sim().machine().drive(0);
    for (uint64_t lba = 0; lba < 8; ++lba) ASSERT_TRUE(medium.write(lba, 1, block.data()).ok);
    std::string two = hex_of(block) + hex_of(block);
    std::string changed = two;
    changed.replace(2 * 700, 2, "00");  // byte 700: block 1, byte 188
    std::string ee;
    for (int i = 0; i < 4096; ++i) ee += "ee";
    const struct {
      const char* what;
      std::string cdb;
      std::string data;
      const char* sas;  // the SAS disk's answer (the SATA drive refuses each)
    } rows[] = {
        {"two matching blocks", "2f020000000000000200", "out " + two, "command_status 0 success\n"},
        {"a byte that differs", "2f020000000000000200", "out " + changed, "sense f0000e000002bc0a000000001d00"},
        {"eight blocks of 0xEE", "2f020000000000000800", "out " + ee, "sense f0000e000000000a000000001d00"},
        {"one block against four", "8f060000000000000000000000040000", "out " + hex_of(block),
         "command_status 0 success\n"},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      std::string said = passthru(r.cdb, r.data);
      if (on.compares) {
        EXPECT_TRUE(has(said, r.sas)) << said;
      } else {
        EXPECT_TRUE(has(said, "command_status 1 target_status\nscsi_status 0x02\n")) << said;
        EXPECT_TRUE(has(said, "sense_key 0x5 asc 0x24 ascq 0x00\n")) << said;
      }
    }
    // Without a byte check the medium alone is verified, on both.
    std::string plain = passthru("2f000000000000000800", "");
    EXPECT_TRUE(has(plain, "command_status 0 success\n")) << plain;
    std::vector<uint8_t> after(512);
    ASSERT_TRUE(medium.read(1, 1, after.data()).ok);
    EXPECT_EQ(after, block);
  });
}

}  // namespace
