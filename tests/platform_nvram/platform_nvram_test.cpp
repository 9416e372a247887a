// The platform (bootstrap) NVRAM: the factory image as the firmware reads it
// at start-up and on request, and images with broken table chains.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "i2c/nvram_images.h"
#include "machine/machine.h"
#include "pal/pal.h"
#include "project_marlow/platform_nvram.h"
#include "support/sim_fixture.h"
#include "tasks/task.h"

namespace {

using zksim::BootstrapImage;
using zksim::BootstrapTable;

uint32_t board_id(const char* key) { return zkboard::find_board_key(key)->board_id(); }

// A booted machine whose bootstrap NVRAM the test rewrites at will: the
// firmware reads the device afresh on every query, over the cache module's
// I2C engine.
class PlatformNvram : public zktest::SimTest {
 protected:
  void boot_board(const char* key) {
    ASSERT_EQ(boot(zktest::memory_machine(key, true)), 0);
    ASSERT_EQ(parse_ready_to_accept_cmd, 1);
  }
  void put(const std::vector<uint8_t>& image) {
    ASSERT_EQ(image.size(), zksim::kBootstrapNvramSize);
    memcpy(sim().machine().nvram_image(I2C_BOOTSTRAP_NVRAM), image.data(), image.size());
  }
  // Console lines printed from now on.
  uint64_t start_capture() {
    raidstack_sob_logging = 1;
    return kernel().klog().next_seq();
  }
  std::vector<std::string> console_since(uint64_t seq) {
    std::vector<std::string> out;
    for (auto& l : kernel().klog().lines_since(seq)) out.push_back(l.text);
    return out;
  }
};

TEST_F(PlatformNvram, FactoryImageOfASasBoardReadsBack) {
  boot_board("sas");
  EXPECT_EQ(getBootloaderRev(), zksim::kBootloaderRevision);
  EXPECT_EQ(getPlatformNvramFormatRev(), zksim::kPlatformNvramFormatRevision);
  EXPECT_EQ(getPlatformNvramRev(), zksim::kPlatformNvramRevision);
  EXPECT_EQ(roTableSupportsChecksums(), 1);
  EXPECT_EQ(testTableChecksum(nullptr, 0), 0) << "the factory chain must sum to 0";

  EXPECT_EQ(findNvramTableWithId(zksim::kBoardTableId), 264u);
  EXPECT_EQ(findNvramTableWithId(zksim::kReadOnlyTableId), 300u);
  EXPECT_EQ(findNvramTableWithId(zksim::kMiscCtrlTableId), 316u);

  // The board table carries the board id, as the factory wrote it.
  std::array<uint8_t, 36> board{};
  uint32_t off = 0;
  ASSERT_EQ(readNvramTableById(board.data(), board.size(), zksim::kBoardTableId, &off), PNVRAM_TABLE_OK);
  EXPECT_EQ(off, 264u);
  EXPECT_EQ(board[0], 9);
  uint32_t id;
  memcpy(&id, &board[4], 4);
  EXPECT_EQ(id, board_id("sas"));
  EXPECT_EQ(get_MPI_misc_ctrl(), zksim::kFactoryMiscCtrl);
}

TEST_F(PlatformNvram, FactoryImageOfAnAhciBoardHasNoSasControlTable) {
  boot_board("ahci");
  EXPECT_EQ(getPlatformNvramRev(), zksim::kPlatformNvramRevision);
  EXPECT_EQ(testTableChecksum(nullptr, 0), 0);
  EXPECT_EQ(findNvramTableWithId(zksim::kMiscCtrlTableId), PNVRAM_TABLE_NOT_FOUND);
  uint8_t buf[32];
  EXPECT_EQ(readNvramTableById(buf, sizeof buf, zksim::kMiscCtrlTableId, nullptr), PNVRAM_TABLE_ABSENT);
  EXPECT_EQ(get_MPI_misc_ctrl(), 0);
}

// Broken and unusual chains. Every image starts from the SAS board's factory
// parts with table 2's control byte set to 0x5A; `checksums` says whether
// the read-only table claims a chain checksum. The lookups do not check it
// (only testTableChecksum does): a claimed checksum changes nothing.
struct ChainCase {
  const char* name;
  std::function<void(BootstrapImage&)> edit;
  bool checksums;
  uint8_t id;
  uint32_t offset;  // findNvramTableWithId's answer
  uint32_t status;  // readNvramTableById's status with a 1 KiB buffer
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Fills the chain after the read-only table up to the end of the device with
// a 1020-byte table (id 0x10) and a 712-byte table (id 0x42), no end mark.
void fill_to_the_end(BootstrapImage& img) {
  img.tables.resize(2);
  BootstrapTable a{0x10, std::vector<uint8_t>(1020, 0x11), {}};
  BootstrapTable b{0x42, std::vector<uint8_t>(712, 0x22), {}};
  img.tables.push_back(a);
  img.tables.push_back(b);
  img.end_mark = false;
}

const ChainCase kChainCases[] = {
    {"intact", [](BootstrapImage&) {}, true, 2, 316, PNVRAM_TABLE_OK},
    {"id_not_found", [](BootstrapImage&) {}, true, 9, PNVRAM_TABLE_NOT_FOUND, PNVRAM_TABLE_ABSENT},
    {"bad_checksum", [](BootstrapImage& i) { i.checksum_delta = 1; }, true, 2, 316, PNVRAM_TABLE_OK},
    {"bad_checksum_not_claimed", [](BootstrapImage& i) { i.checksum_delta = 1; }, false, 2, 316, PNVRAM_TABLE_OK},
    // A zero length ends the chain: table 2 becomes the end mark.
    {"zero_length", [](BootstrapImage& i) { i.table(2)->length_words = 0; }, false, 2, PNVRAM_TABLE_NOT_FOUND,
     PNVRAM_TABLE_ABSENT},
    {"zero_length_checksummed", [](BootstrapImage& i) { i.table(2)->length_words = 0; }, true, 2,
     PNVRAM_TABLE_NOT_FOUND, PNVRAM_TABLE_ABSENT},
    // Table 2 at 1336 claims 1020 bytes: 308 of them lie past the device.
    {"length_past_the_end",
     [](BootstrapImage& i) {
       BootstrapTable misc = *i.table(2);
       misc.length_words = 255;
       i.tables.resize(2);
       i.tables.push_back({0x10, std::vector<uint8_t>(1020, 0x11), {}});
       i.tables.push_back(misc);
     },
     false, 2, PNVRAM_TABLE_NOT_FOUND, PNVRAM_TABLE_ABSENT},
    {"length_past_the_end_checksummed",
     [](BootstrapImage& i) {
       BootstrapTable misc = *i.table(2);
       misc.length_words = 255;
       i.tables.resize(2);
       i.tables.push_back({0x10, std::vector<uint8_t>(1020, 0x11), {}});
       i.tables.push_back(misc);
     },
     true, 2, PNVRAM_TABLE_NOT_FOUND, PNVRAM_TABLE_ABSENT},
    // A chain that fills the device exactly: its last table is whole and found,
    // and a search for a missing id stops at the end of the device.
    {"chain_to_the_end_last_table", fill_to_the_end, false, 0x42, 1336, PNVRAM_TABLE_OK},
    {"chain_to_the_end_missing_id", fill_to_the_end, false, 0x77, PNVRAM_TABLE_NOT_FOUND, PNVRAM_TABLE_ABSENT},
    // With no end mark a claimed checksum cannot hold; the tables are read all the same.
    {"chain_to_the_end_checksummed", fill_to_the_end, true, 0x42, 1336, PNVRAM_TABLE_OK},
    // The first table is table 2: found at the head of the chain.
    {"first_table_is_table_2", [](BootstrapImage& i) { i.tables[0].id = 2; }, true, 2, 264, PNVRAM_TABLE_OK},
};

class PlatformNvramChain : public PlatformNvram, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(PlatformNvramChain, FindAndReadStayInsideTheDevice) {
  const ChainCase& c = GetParam();
  boot_board("sas");
  BootstrapImage img = zksim::bootstrap_nvram_parts(board_id("sas"));
  img.table(2)->bytes[zksim::kMiscCtrlByte] = 0x5A;
  img.table(zksim::kReadOnlyTableId)->bytes[zksim::kRoFlagsByte] = c.checksums ? zksim::kRoChecksumValid : 0;
  c.edit(img);
  std::vector<uint8_t> image = img.serialise();
  put(image);

  EXPECT_EQ(findNvramTableWithId(c.id), c.offset);

  std::vector<uint8_t> buf(1024, 0xEE);
  uint32_t off = 0xABCD;
  EXPECT_EQ(readNvramTableById(buf.data(), static_cast<uint32_t>(buf.size()), c.id, &off), c.status);
  if (c.status == PNVRAM_TABLE_OK) {
    EXPECT_EQ(off, c.offset);
    size_t len = image[c.offset] * 4u;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(len), image.begin() + c.offset));
    EXPECT_EQ(buf[len], 0xEE) << "copied beyond the table";
  } else {
    EXPECT_EQ(off, 0xABCDu) << "no offset for a table not handed out";
    EXPECT_EQ(buf[0], 0xEE) << "nothing copied for a table not handed out";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformNvramChain, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlatformNvram, ReadingATableIntoASmallBufferCutsIt) {
  boot_board("sas");
  BootstrapImage img = zksim::bootstrap_nvram_parts(board_id("sas"));
  for (size_t i = 2; i < 28; ++i) img.table(2)->bytes[i] = static_cast<uint8_t>(0xA0 + i);
  put(img.serialise());

  std::array<uint8_t, 12> buf;
  buf.fill(0xEE);
  EXPECT_EQ(readNvramTableById(buf.data(), 8, 2, nullptr), PNVRAM_TABLE_CUT);
  const uint8_t first8[] = {7, 2, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  EXPECT_EQ(memcmp(buf.data(), first8, 8), 0);
  EXPECT_EQ(buf[8], 0xEE);

  // A buffer of exactly the table's size holds it whole.
  std::array<uint8_t, 28> whole{};
  EXPECT_EQ(readNvramTableById(whole.data(), 28, 2, nullptr), PNVRAM_TABLE_OK);

  EXPECT_EQ(readNvramTableById(nullptr, 8, 2, nullptr), PNVRAM_TABLE_BAD_ARG);
  EXPECT_EQ(readNvramTableById(buf.data(), 0, 2, nullptr), PNVRAM_TABLE_BAD_ARG);
}

// get_MPI_misc_ctrl on images given before boot: start-up puts the value in
// g_MPI_misc_ctrl, and asking again reads the device again.
struct MiscCtrlCase {
  const char* name;
  const char* board;
  std::function<void(BootstrapImage&)> edit;
  uint8_t expected;
};
void PrintTo(const MiscCtrlCase& c, std::ostream* os) { *os << c.name; }

const MiscCtrlCase kMiscCtrlCases[] = {
    {"table_2", "sas", [](BootstrapImage& i) { i.table(2)->bytes[zksim::kMiscCtrlByte] = 0x04; }, 0x04},
    {"no_table_2", "ahci", [](BootstrapImage&) {}, 0},
    // The chain's checksum is not a gate for the control byte.
    {"table_2_bad_checksum",
     "sas",
     [](BootstrapImage& i) {
       i.table(2)->bytes[zksim::kMiscCtrlByte] = 0x04;
       i.checksum_delta = 0x80;
     },
     0x04},
    // A 24-byte table 2 has no byte 25; what follows it is the end mark.
    {"table_2_too_short",
     "sas",
     [](BootstrapImage& i) {
       i.table(2)->bytes.resize(24);
       i.table(2)->bytes[23] = 0x04;
     },
     0},
};

class MiscCtrlAtStartUp : public zktest::SimTest, public ::testing::WithParamInterface<MiscCtrlCase> {};

TEST_P(MiscCtrlAtStartUp, StartUpTakesTheControlByteFromTable2) {
  const MiscCtrlCase& c = GetParam();
  zkhost::SimOptions opts = zktest::memory_machine(c.board, true);
  sim_ = std::make_unique<zkhost::Simulator>(opts);
  BootstrapImage img = zksim::bootstrap_nvram_parts(board_id(c.board));
  c.edit(img);
  std::vector<uint8_t> image = img.serialise();
  memcpy(sim().machine().nvram_image(I2C_BOOTSTRAP_NVRAM), image.data(), image.size());

  ASSERT_EQ(sim().boot(), 0);
  ASSERT_EQ(parse_ready_to_accept_cmd, 1);
  EXPECT_EQ(g_MPI_misc_ctrl, c.expected);
  EXPECT_EQ(get_MPI_misc_ctrl(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MiscCtrlAtStartUp, ::testing::ValuesIn(kMiscCtrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlatformNvram, ChecksumOfTheDeviceChain) {
  boot_board("ahci");
  BootstrapImage img = zksim::bootstrap_nvram_parts(board_id("ahci"));
  img.checksum_delta = 3;
  put(img.serialise());
  EXPECT_EQ(testTableChecksum(nullptr, 0), 3);

  // A chain with no end inside the device cannot be checked.
  fill_to_the_end(img);
  put(img.serialise());
  EXPECT_EQ(testTableChecksum(nullptr, 0), 0xFF);

  // No checksum claimed: nothing to check, and the console says why.
  img = zksim::bootstrap_nvram_parts(board_id("ahci"));
  img.table(zksim::kReadOnlyTableId)->bytes[zksim::kRoFlagsByte] = 0;
  img.checksum_delta = 3;
  put(img.serialise());
  EXPECT_EQ(roTableSupportsChecksums(), 0);
  uint64_t seq = start_capture();
  lf_debug_enabled = 1;
  EXPECT_EQ(testTableChecksum(nullptr, 0), 0);
  auto lines = console_since(seq);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  testTableChecksum: Read 1792 bytes from bootstrap NVRAM");
  EXPECT_EQ(lines[1], "  testTableChecksum: 'Checksum Valid' bit not set");
  EXPECT_EQ(lines[2], "    RO Table: 04 03 00 00 00 00 00 00");
}

TEST(PlatformNvramImage, ChecksumOfACallersImageStaysInsideIt) {
  // A chain whose second table would begin past the image's 8 bytes.
  const std::array<uint8_t, 8> unterminated = {2, 1, 0, 0, 0, 0x01, 0, 0};
  EXPECT_EQ(testTableChecksum(unterminated.data(), unterminated.size()), 0xFF);
  // An end mark in the last byte leaves no checksum byte inside the image.
  const std::array<uint8_t, 9> end_at_last_byte = {2, 1, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(testTableChecksum(end_at_last_byte.data(), end_at_last_byte.size()), 0xFF);
  // Intact: the byte after the end mark balances the sum.
  const std::array<uint8_t, 10> intact = {2, 1, 0, 0, 0, 0x01, 0, 0, 0, static_cast<uint8_t>(0x100 - 4)};
  EXPECT_EQ(testTableChecksum(intact.data(), intact.size()), 0);
}

TEST(PlatformNvramImage, CalculateChecksum) {
  const uint8_t bytes[] = {0x01, 0x02, 0xFF, 0x80, 0x80};
  EXPECT_EQ(calculateChecksum(bytes, 3), 0x02);
  EXPECT_EQ(calculateChecksum(bytes, 5), 0x02);
  EXPECT_EQ(calculateChecksum(bytes, 0), 0);
  EXPECT_EQ(calculateChecksum(nullptr, 5), 0);
}

TEST(PlatformNvramImage, FactoryImageSumsToZeroFromTheReadOnlyTable) {
  for (const char* key : {"sas", "sas-blade", "ahci", "ahci-b", "ahci-c"}) {
    std::vector<uint8_t> image = zksim::make_bootstrap_nvram(board_id(key));
    ASSERT_EQ(image.size(), 2048u) << key;
    EXPECT_EQ(image[305] & 1, 1) << key;
    size_t end = 300;
    while (image[end] != 0) end += image[end] * 4u;
    EXPECT_EQ(calculateChecksum(image.data() + 300, static_cast<uint32_t>(end + 2 - 300)), 0) << key;
  }
}

// "   " followed by sixteen " %02X".
bool is_dump_row(const std::string& line) {
  if (line.size() != 3 + 16 * 3 || line.compare(0, 3, "   ") != 0) return false;
  for (size_t i = 3; i < line.size(); i += 3)
    if (line[i] != ' ' || !isxdigit(line[i + 1]) || !isxdigit(line[i + 2]) || islower(line[i + 1]) ||
        islower(line[i + 2]))
      return false;
  return true;
}

TEST_F(PlatformNvram, DumpShowsThePlatformArea) {
  boot_board("sas");
  uint64_t seq = start_capture();
  EXPECT_EQ(dumpBootNvramToSerial(), 2048u);
  auto lines = console_since(seq);
  ASSERT_EQ(lines.size(), 1u + 112u + 2u);
  EXPECT_EQ(lines[0], "  Beginning of dump of Platform NVRAM:");
  // Bytes 256-271: the last of the head, then the board table with the board id.
  EXPECT_EQ(lines[1], "    00 00 00 00 00 00 00 00 09 01 00 00 A7 1E 01 33");
  for (size_t i = 1; i <= 112; ++i) EXPECT_TRUE(is_dump_row(lines[i])) << lines[i];
  EXPECT_EQ(lines[112], "    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
  EXPECT_EQ(lines[113], "    and len=0x700");
  EXPECT_EQ(lines[114], "");
}

TEST_F(PlatformNvram, UpdateWritesNothingAndSaysWhy) {
  boot_board("ahci");
  std::vector<uint8_t> before(sim().machine().nvram_image(I2C_BOOTSTRAP_NVRAM),
                              sim().machine().nvram_image(I2C_BOOTSTRAP_NVRAM) + 2048);
  uint64_t seq = start_capture();
  EXPECT_EQ(updateBootstrapNvram(), 1u);
  auto lines = console_since(seq);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Unable to read controller's Board ID from Bootstrap NVRAM");

  lf_debug_enabled = 1;
  seq = start_capture();
  EXPECT_EQ(updateBootstrapNvram(), 1u);
  lines = console_since(seq);
  ASSERT_EQ(lines.size(), 1u + 115u + 1u);
  EXPECT_EQ(lines[0], "Before updating bootstrap NVRAM, contents are:");
  EXPECT_EQ(lines[1], "  Beginning of dump of Platform NVRAM:");
  EXPECT_EQ(lines.back(), "Unable to read controller's Board ID from Bootstrap NVRAM");
  EXPECT_EQ(memcmp(before.data(), sim().machine().nvram_image(I2C_BOOTSTRAP_NVRAM), 2048), 0);

  EXPECT_EQ(bootstrapUpdateFromEmbedded(), 3u);
  nvram_fail_codes = 0x10;
  EXPECT_EQ(bootstrapUpdateFromEmbedded(), 2u);
  EXPECT_EQ(getNvramFailCodes(), 0x10u);
  EXPECT_EQ(platform_is_flashable(), 1u);
  EXPECT_EQ(get_nvram_lfs(), 0u);
  EXPECT_EQ(getPlatformId(), 255u);
}

TEST_F(PlatformNvram, LossFactorRecordPrint) {
  boot_board("ahci");
  nvram_lf_record r{};
  r.dis = 1;
  r.lf = 2;
  r.sl_sas = 3;
  r.sl_sata = 4;
  r.lfv = 5;
  r.pbp = 6;
  for (int p = 0; p < 8; ++p)
    for (int j = 0; j < 3; ++j) {
      r.port_a[p][j] = static_cast<uint8_t>(0x10 * p + j);
      r.port_b[p][j] = static_cast<uint8_t>(0x10 * p + 8 + j);
    }
  for (int p = 0; p < 8; ++p)
    for (int j = 0; j < 4; ++j) r.port_words[p][j] = 0x01000000u * static_cast<uint32_t>(p) + static_cast<uint32_t>(j);
  cldtble_ver = 0x12;
  cldtble_fmt_rev = 0x34;
  lf_debug_results = 0xCAFE;

  uint64_t seq = start_capture();
  print_lf_serial_debug(&r);
  auto lines = console_since(seq);
  ASSERT_EQ(lines.size(), 2u + 1u + 1u + 24u + 1u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2],
            "       DIS   LF    SL_SAS  SL_SATA    LFV   PBP   CLD TBL ver:0x12 FMT rev:0x34, DBG:0x0000CAFE");
  EXPECT_EQ(lines[3], "      0x01  0x02    0x03    0x04     0x05  0x06");
  EXPECT_EQ(lines[4 + 3 * 7], "Pt 7: 0x70  0x71  0x72");
  EXPECT_EQ(lines[5 + 3 * 7], "      0x78  0x79  0x7A");
  EXPECT_EQ(lines[6 + 3 * 7], "      0x07000000  0x07000001  0x07000002  0x07000003");
  EXPECT_EQ(lines.back(), "");
}

// Without the cache module no I2C engine reaches the device: every query
// reports the failure, and start-up says the memory is not accessible.
TEST_F(PlatformNvram, WithoutTheCacheModuleTheDeviceIsNotReached) {
  ASSERT_EQ(boot(zktest::memory_machine("sas")), 0);
  raidstack_sob_logging = 1;
  EXPECT_EQ(getBootloaderRev(), 0);
  EXPECT_EQ(findNvramTableWithId(2), PNVRAM_TABLE_NOT_FOUND);
  uint8_t buf[32];
  EXPECT_EQ(readNvramTableById(buf, sizeof buf, 2, nullptr), PNVRAM_TABLE_READ_FAILED);
  EXPECT_EQ(get_MPI_misc_ctrl(), 0);
  EXPECT_EQ(g_MPI_misc_ctrl, 0);
  EXPECT_EQ(dumpBootNvramToSerial(), 0u);
}

// A device that cannot be read: no I2C set-up, so every read comes back empty.
TEST(PlatformNvramUnreadable, EveryQueryReportsTheFailure) {
  zkplat::Kernel kernel;
  zksim::MachineDesc d;
  d.data_dir.clear();
  d.board = "sas";
  d.drive_size = 16 << 20;
  zksim::Machine machine(kernel, d);

  EXPECT_EQ(getBootloaderRev(), 0);
  EXPECT_EQ(getPlatformNvramFormatRev(), 0);
  EXPECT_EQ(getPlatformNvramRev(), 0);
  EXPECT_EQ(roTableSupportsChecksums(), 0);
  EXPECT_EQ(findNvramTableWithId(2), PNVRAM_TABLE_NOT_FOUND);
  uint8_t buf[32];
  EXPECT_EQ(readNvramTableById(buf, sizeof buf, 2, nullptr), PNVRAM_TABLE_READ_FAILED);
  EXPECT_EQ(get_MPI_misc_ctrl(), 0);
  EXPECT_EQ(testTableChecksum(nullptr, 0), 0xFF);
  raidstack_sob_logging = 1;
  uint64_t seq = kernel.klog().next_seq();
  EXPECT_EQ(dumpBootNvramToSerial(), 0u);
  EXPECT_TRUE(kernel.klog().lines_since(seq).empty());
}

}  // namespace
