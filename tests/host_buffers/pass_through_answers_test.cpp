// What a drive's answer through the pass-through carries: an allocation
// shorter than the answer gets the answer cut to it, good, as a disk
// answers (the SATA drives' answers are made by the adapter's translation);
// a longer one is an underrun with the bytes left over as its residual.
// And a VERIFY with a byte check is either compared (a SAS disk) or refused
// (a SATA drive, whose verify command moves no data), never answered good
// unchecked; a page the drive lacks is refused, never answered with
// another; a buffer going the other way than the command's data is
// refused before the drive is asked.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "sas/sas_target.h"
#include "sata/sata_drive.h"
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
  // An allocation of 0 with no buffer: good, nothing moved, nothing the
  // firmware takes for its own fault.
  for (const char* cdb :
       {"120000000000", "120180000000", "120189000000", "1a0008000000", "9e100000000000000000000000000000"}) {
    SCOPED_TRACE(cdb);
    std::string said = passthru(cdb, "");
    EXPECT_TRUE(has(said, "command_status 0 success\n")) << said;
  }
  EXPECT_FALSE(klog_has("DEBUG ASSERT")) << run("klog 20");
  // 36 bytes of a standard INQUIRY into 96: the other 60 are the residual.
  std::string inquiry = passthru("120000006000", "in 96");
  EXPECT_TRUE(has(inquiry, "command_status 2 data_underrun\n")) << inquiry;
  EXPECT_TRUE(has(inquiry, "residual 60\n")) << inquiry;
  std::vector<uint8_t> got = data_of(inquiry);
  ASSERT_EQ(got.size(), 96u);
  EXPECT_EQ(hex_of(std::vector<uint8_t>(got.begin(), got.begin() + 8)), "0000050238000000");
}

// A drive command whose host buffer goes the other way than the command
// moves its data is refused before the drive is asked, on each board: a
// WRITE over a buffer the host reads into would write what the driver left
// there and answer good, a READ into a buffer the host sends would hand it
// nothing. An ATA PASS-THROUGH's way is its PIO protocol's, whatever T_DIR
// says.
TEST_F(PassThroughAnswers, DriveBuffersGoingTheWrongWayAreRefused) {
  const struct {
    const char* board;
    bool sata;
  } boards[] = {{"ahci", false}, {"sas", false}, {"sas", true}};
  const std::string block = std::string(1024, 'd');  // 512 bytes of 0xdd
  for (const auto& on : boards) earlier_run([&] {
    SCOPED_TRACE(std::string(on.board) + (on.sata ? " with a SATA drive" : ""));
    ASSERT_NO_FATAL_FAILURE(start(on.board, on.sata));
    zksim::Medium& medium = sim().machine().drive(0);
    std::vector<uint8_t> before(8 * 512);
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 3 + 7);
    ASSERT_TRUE(medium.write(0, 8, before.data()).ok);
    auto sent = [&] {
      if (!sas_ || on.sata) {
        zksim::SataDrive::IoCounts c = sim().machine().sata_drive(0)->io_counts();
        return c.reads + c.writes;
      }
      return sim().machine().sas_target(0)->commands();
    };
    const struct {
      const char* what;
      std::string cdb;
      std::string data;
    } rows[] = {
        {"WRITE(10) of 1 block over a buffer the host reads into", "2a000000000000000100", "in 512"},
        {"WRITE SAME(16) of 4 blocks over a buffer the host reads into", "93000000000000000000000000040000", "in 512"},
        {"READ(16) of 1 block into a buffer the host sends", "88000000000000000000000000010000", "out " + block},
        {"ATA PASS-THROUGH(12) data-out over a buffer the host reads into", "a10a06000100000040300000", "in 512"},
        {"ATA PASS-THROUGH(16) data-in into a buffer the host sends", "85080e0000000100000000000040ec00",
         "out " + block},
        {"ATA PASS-THROUGH(16) data-in, T_DIR clear, into a buffer the host sends",
         "8508060000000100000000000040ec00", "out " + block},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      uint64_t commands = sent();
      std::string said = passthru(r.cdb, r.data);
      EXPECT_TRUE(has(said, "command_status 1 target_status\nscsi_status 0x02\n")) << said;
      EXPECT_TRUE(has(said, "sense_key 0x5 asc 0x24 ascq 0x00 (ILLEGAL REQUEST: INVALID FIELD IN CDB)\n")) << said;
      EXPECT_EQ(sent(), commands) << "the drive was sent the command";
    }
    std::vector<uint8_t> after(8 * 512);
    ASSERT_TRUE(medium.read(0, 8, after.data()).ok);
    EXPECT_TRUE(after == before) << "the drive's blocks changed";
  });
}

// A drive's data read into a longer buffer: the bytes left over are the
// residual, on each board, whoever moves them (the disk, the SAS adapter's
// translation, the AHCI port for a READ or an ATA PASS-THROUGH); the
// data read come first.
TEST_F(PassThroughAnswers, AReadIntoALongerBufferReportsWhatItLeftOver) {
  const struct {
    const char* board;
    bool sata;
  } boards[] = {{"ahci", false}, {"sas", false}, {"sas", true}};
  for (const auto& on : boards) earlier_run([&] {
    SCOPED_TRACE(std::string(on.board) + (on.sata ? " with a SATA drive" : ""));
    ASSERT_NO_FATAL_FAILURE(start(on.board, on.sata));
    std::vector<uint8_t> block(1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 5 + 1);
    ASSERT_TRUE(sim().machine().drive(0).write(6, 2, block.data()).ok);
    const struct {
      const char* what;
      std::string cdb;
      uint32_t buffer, moved;
      bool ata;  // an ATA command (a SAS disk refuses it)
    } rows[] = {
        {"READ(10) of one block into 1024 bytes", "28000000000600000100", 1024, 512, false},
        {"READ(16) of two blocks into 1536 bytes", "88000000000000000006000000020000", 1536, 1024, false},
        {"READ(10) of two blocks into 1024 bytes", "28000000000600000200", 1024, 1024, false},
        {"IDENTIFY DEVICE through ATA PASS-THROUGH into 1024 bytes", "85080e0000000100000000000040ec00", 1024, 512,
         true},
        // PIO data-in moves the data to the host whatever T_DIR says.
        {"IDENTIFY DEVICE with T_DIR clear into 512 bytes", "8508060000000100000000000040ec00", 512, 512, true},
    };
    for (const auto& r : rows) {
      if (r.ata && !on.sata && std::string(on.board) == "sas") continue;
      SCOPED_TRACE(r.what);
      std::string said = passthru(r.cdb, "in " + std::to_string(r.buffer));
      if (r.moved < r.buffer) {
        EXPECT_TRUE(has(said, "command_status 2 data_underrun\n")) << said;
        EXPECT_TRUE(has(said, "residual " + std::to_string(r.buffer - r.moved) + "\n")) << said;
      } else {
        EXPECT_TRUE(has(said, "command_status 0 success\nscsi_status 0x00\nsense_len 0\nresidual 0\n")) << said;
      }
      std::vector<uint8_t> got = data_of(said);
      ASSERT_EQ(got.size(), r.buffer);
      if (!r.ata) EXPECT_EQ(hex_of(std::vector<uint8_t>(got.begin(), got.begin() + r.moved)),
                            hex_of(std::vector<uint8_t>(block.begin(), block.begin() + r.moved)));
    }
  });
}

// An answer never carries more than the CDB's allocation length, however
// long the host's buffer: the rest of the buffer is the residual, from a
// SAS disk, the SAS adapter's translation and the AHCI translation alike.
TEST_F(PassThroughAnswers, AnAnswerStopsAtItsAllocationWhateverTheBuffer) {
  const struct {
    const char* board;
    bool sata;
  } boards[] = {{"ahci", false}, {"sas", false}, {"sas", true}};
  for (const auto& on : boards) earlier_run([&] {
    SCOPED_TRACE(std::string(on.board) + (on.sata ? " with a SATA drive" : ""));
    ASSERT_NO_FATAL_FAILURE(start(on.board, on.sata));
    const struct {
      const char* what;
      std::string whole_cdb;  // the same question, allocation and buffer the same
      std::string cdb;
      uint32_t allocation, buffer;
      bool mode_sense;  // the SAS adapter's translation has no MODE SENSE
      bool ata_page;    // nor a SAS disk an ATA information page
    } rows[] = {
        {"standard INQUIRY, 5 asked", "120000002400", "120000000500", 5, 36, false, false},
        {"serial number page, 4 asked", "120180001800", "120180000400", 4, 24, false, false},
        {"ATA information page, 4 asked", "120189002400", "120189000400", 4, 600, false, true},
        {"READ CAPACITY(16), 12 asked", "9e100000000000000000000000200000", "9e1000000000000000000000000c0000", 12, 32,
         false, false},
        {"caching mode page, 4 asked", "1a0008002500", "1a0008000400", 4, 64, true, false},
    };
    for (const auto& r : rows) {
      if ((r.mode_sense && on.sata) || (r.ata_page && !on.sata && std::string(on.board) == "sas")) continue;
      SCOPED_TRACE(r.what);
      std::string whole = passthru(r.whole_cdb, "in " + std::to_string(r.whole_cdb.size() == 32 ? 32 : 36));
      std::vector<uint8_t> answer = data_of(whole);
      ASSERT_GE(answer.size(), r.allocation) << whole;
      std::string said = passthru(r.cdb, "in " + std::to_string(r.buffer));
      EXPECT_TRUE(has(said, "command_status 2 data_underrun\n")) << said;
      EXPECT_TRUE(has(said, "residual " + std::to_string(r.buffer - r.allocation) + "\n")) << said;
      std::vector<uint8_t> got = data_of(said);
      ASSERT_EQ(got.size(), r.buffer);
      std::vector<uint8_t> expected(answer.begin(), answer.begin() + r.allocation);
      expected.resize(r.buffer, 0);
      EXPECT_EQ(hex_of(got), hex_of(expected));
    }
  });
}

// Pages a drive does not have are refused, never answered with another:
// a subpage of the caching or control mode page (a SAS disk refuses it,
// and the SAS adapter's translation refuses MODE SENSE whole), and a page
// code without EVPD in an INQUIRY. And the control page's answer the AHCI
// translation makes is cut or reports its residual as the caching page's
// does; an allocation of 0 gets nothing and is good.
TEST_F(PassThroughAnswers, PagesADriveLacksAreRefusedAndTheControlPageIsCut) {
  const struct {
    const char* board;
    bool sata;
  } boards[] = {{"ahci", false}, {"sas", false}, {"sas", true}};
  for (const auto& on : boards) earlier_run([&] {
    SCOPED_TRACE(std::string(on.board) + (on.sata ? " with a SATA drive" : ""));
    ASSERT_NO_FATAL_FAILURE(start(on.board, on.sata));
    for (const char* cdb : {"1a000801ff00", "1a000a01ff00", "1a000a02ff00", "120080002400"}) {
      SCOPED_TRACE(cdb);
      std::string said = passthru(cdb, "in 255");
      EXPECT_TRUE(has(said, "command_status 1 target_status\nscsi_status 0x02\n")) << said;
      EXPECT_TRUE(has(said, "sense_key 0x5 ")) << said;
    }
  });
  ASSERT_NO_FATAL_FAILURE(start("ahci"));
  std::string whole = passthru("1a000a001800", "in 24");
  ASSERT_TRUE(has(whole, "command_status 0 success\n")) << whole;
  std::vector<uint8_t> page = data_of(whole);
  ASSERT_EQ(page.size(), 24u);
  EXPECT_EQ(page[0], 23);
  EXPECT_EQ(page[12], 0x0A);
  std::string longer = passthru("1a000a004000", "in 64");
  EXPECT_TRUE(has(longer, "command_status 2 data_underrun\n")) << longer;
  EXPECT_TRUE(has(longer, "residual 40\n")) << longer;
  std::vector<uint8_t> got = data_of(longer);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(hex_of(std::vector<uint8_t>(got.begin(), got.begin() + 24)), hex_of(page));
  std::string none = passthru("1a000a000000", "");
  EXPECT_TRUE(has(none, "command_status 0 success\n")) << none;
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
        EXPECT_TRUE(has(said, "sense_key 0x5 asc 0x24 ascq 0x00 (ILLEGAL REQUEST: INVALID FIELD IN CDB)\n")) << said;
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
