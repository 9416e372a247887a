// The non-volatile memory commands on a machine with the cache module, and
// the manufacturing data parser over the module's own block and over
// blocks made here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmic/nvram_commands.h"
#include "cachemod/manufacturing_block.h"
#include "hw/board/board.h"
#include "management_client.h"
#include "pal/pal.h"
#include "ris/ris_services.h"
#include "support/cache_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSenseLocal = 0x43, kSenseFactory = 0x44, kSenseCache = 0x45, kPassthru = 0x46;
constexpr uint8_t kSetFactory = 0x47;

class NvramCommands : public zktest::CacheModuleTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot_with(zktest::memory_machine("ahci", true)), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // A read gives `in`, the number of bytes wanted back, and a write gives `out`. The offset and
  // device travel in `block`.
  zkhost::BmicResult bmic(uint8_t command, uint32_t block = 0, size_t in = 0, const Bytes& out = {}) {
    return zkhost::bmic_command(sim(), {command, 0, block, 0, out, in});
  }
  // Copies the memory's bytes straight from the simulated machine, without going through the
  // firmware, so a command's answer has something independent to be compared with. Nothing checks
  // `n`, so the caller must keep it within that memory's size.
  Bytes device(uint32_t handle, size_t n) {
    const uint8_t* p = sim().machine().nvram_image(handle);
    return Bytes(p, p + n);
  }
};

TEST_F(NvramCommands, SensesReturnTheMemoriesWhole) {
  zkhost::BmicResult r = bmic(kSenseLocal, 0, 8192);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data, device(7, 8192));
  r = bmic(kSenseCache, 0, 256);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data, device(3, 256));
  // The board has no host memory: the buffer goes back unread, as zeros.
  r = bmic(kSenseFactory, 0, 256);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data, Bytes(256, 0));
}

TEST_F(NvramCommands, SetFactoryNvramRefusedByTheBoardIsAFailedTransfer) {
  zkhost::BmicResult r = bmic(kSetFactory, 0, 0, Bytes(256, 0x5A));
  // The command itself gets through, so rc is 0 and the refusal shows only in the command status.
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.command_status, 0u);
}

TEST_F(NvramCommands, PassthruReadsWithinTheMemoryOnly) {
  // Taken before the command, so that the text gathered below holds only lines logged from here
  // on.
  uint64_t m = mark();
  // Device 0 (local memory), offset 8188, four bytes.
  zkhost::BmicResult r = bmic(kPassthru, 8188, 4);
  ASSERT_TRUE(r.ok());
  Bytes local = device(7, 8192);
  // 8188 + 4 = 8192, so this read ends exactly at the memory's last byte.
  EXPECT_EQ(r.data, Bytes(local.begin() + 8188, local.end()));
  std::string text;
  for (const auto& l : lines_since(m)) text += l + "\n";
  for (const char* line : {"i2c_nvram_passthru: block = 0x0000000000001ffc block_count = 4", "dev_id  = 0",
                           "iswrite = 0", "offset  = 8188", "length  = 4"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

  // The top byte of the block number names the device, bit 16 asks for a write and the low bits
  // are the offset: 0x02010000 is a write to device 2 at offset 0. The first case fails by two
  // bytes, as 8190 + 4 = 8194.
  struct Case {
    const char* name;
    uint32_t block;
    bool write;
  } const refused[] = {
      {"beyond the end", 8190, false},
      {"a write to device 0", 0x10000, true},
      {"a write to device 2", 0x02010000, true},
      {"device 6", 0x06000000, false},
  };
  for (const Case& c : refused) {
    zkhost::BmicResult x = c.write ? bmic(kPassthru, c.block, 0, Bytes(4, 1)) : bmic(kPassthru, c.block, 4);
    EXPECT_EQ(x.command_status, 4u) << c.name;
  }
  EXPECT_EQ(device(7, 8192), bmic(kSenseLocal, 0, 8192).data);
}

// The module's own block: serial number and revision.
TEST_F(NvramCommands, TheCacheModulesBlockGivesItsSerialAndRevision) {
  uint64_t m = mark();
  Bytes image = device(3, 256);
  // The handle also selects the globals that are filled: 3 sets the cache module's serial and
  // revision, while 2, used further down, sets the board's.
  parse_factory_nvram_data(3, image.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cache_serial_number)), zksim::kCacheModuleSerial);
  EXPECT_EQ(cache_i2c_autorev, zksim::kCacheModuleRevision);
  std::string text;
  for (const auto& l : lines_since(m)) text += l + "\n";
  EXPECT_NE(text.find(std::string("DIMM SN=") + zksim::kCacheModuleSerial), std::string::npos) << text;
  EXPECT_NE(text.find("DIMM HW Revision = 0x3"), std::string::npos) << text;
}

// Host images: two blocks, the first that passes gives the values.
Bytes block(std::vector<uint8_t> items, bool fix_sum = true, size_t sum_from = 0) {
  Bytes b(128, 0);
  std::copy(items.begin(), items.end(), b.begin());
  if (fix_sum) {
    // The byte before the end tag makes the sum 0.
    size_t end = items.size() - 1;
    // `s` covers the bytes from `sum_from` up to the checksum byte, and the end tag is added
    // separately. If `s` is 0x10 and the tag 0x78, a checksum byte of 0 becomes 0x78, and 0x10 +
    // 0x78 + 0x78 is 0 in eight bits.
    uint8_t s = 0;
    for (size_t i = sum_from; i < end; ++i) s = uint8_t(s + b[i]);
    b[end - 1] = uint8_t(b[end - 1] - (s + b[end]));
  }
  return b;
}

// The item's length counts the sub-item's three header bytes as well as the text, low byte first.
// Fifteen characters give 18, and 21 bytes in all.
std::vector<uint8_t> serial_item(const std::string& serial) {
  std::vector<uint8_t> v = {0x8D, uint8_t(3 + serial.size()), 0, 0x3D, uint8_t(serial.size()), 0};
  v.insert(v.end(), serial.begin(), serial.end());
  return v;
}

std::vector<uint8_t> with_end(std::vector<uint8_t> v, uint8_t revision) {
  // The 0 is the checksum's place, which block() fills in, so the end tag has to stay last.
  v.insert(v.end(), {0x72, revision, 0, 0x78});
  return v;
}

TEST_F(NvramCommands, HostBlocksAreTriedInTurn) {
  struct Case {
    const char* name;
    Bytes first;
    const char* serial;  // expected
    uint8_t revision;
  };
  Bytes good_second = block(with_end(serial_item("SECONDBLOCK0001"), 7));
  // A sub-item whose length runs past the block, with a serial before it.
  std::vector<uint8_t> long_sub = serial_item("FIRSTBLOCK00001");
  // The item grows by the three header bytes added next, so it still ends inside the block and
  // only the sub-item's length of 255 is wrong.
  long_sub[1] = uint8_t(long_sub[1] + 3);
  long_sub.insert(long_sub.end(), {0x3C, 0xFF, 0x00});
  // The checksum start moved to byte 6 by a 0x3B sub-item.
  std::vector<uint8_t> moved = {0x8D, 0x20, 0x00, 0x3B, 0x00, 0x00};
  std::vector<uint8_t> rest = serial_item("MOVEDSUM0000001");
  moved.insert(moved.end(), rest.begin(), rest.end());
  // The six bytes left out add up to 0xE8, so a sum taken from byte 0 would not be 0 and the block
  // passes only if the start really moves.
  Bytes moved_block = block(with_end(moved, 2), true, 6);
  Bytes no_end(128, 0x01);
  Bytes bad_sum = block(with_end(serial_item("BADSUM000000001"), 5));
  // Byte 20 is the serial's last character. Changing it leaves tags and lengths intact, so only
  // the sum can reject the block.
  bad_sum[20] ^= 0x01;
  const Case cases[] = {
      {"a good first block", block(with_end(serial_item("FIRSTBLOCK00001"), 4)), "FIRSTBLOCK00001", 4},
      {"a sub-item past the block", block(long_sub, false), "SECONDBLOCK0001", 7},
      {"an item past the block", block({0x8D, 0x80, 0x00}, false), "SECONDBLOCK0001", 7},
      {"no end item", no_end, "SECONDBLOCK0001", 7},
      {"a wrong sum", bad_sum, "SECONDBLOCK0001", 7},
      {"the sum from byte 6", moved_block, "MOVEDSUM0000001", 2},
  };
  for (const Case& c : cases) {
    Bytes image = c.first;
    image.insert(image.end(), good_second.begin(), good_second.end());
    // Several cases in a row expect 7, so a value left by the previous one must not count.
    host_i2c_autorev = 0;
    parse_factory_nvram_data(2, image.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(board_serial_number)), c.serial) << c.name;
    EXPECT_EQ(host_i2c_autorev, c.revision) << c.name;
  }
  // No block passes: the serial number is blanks and nothing is printed.
  uint64_t m = mark();
  Bytes none(256, 0x01);
  parse_factory_nvram_data(2, none.data());
  // The last case left MOVEDSUM0000001 here, so blanks show that a failed parse clears the old
  // serial.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(board_serial_number)), std::string(15, ' '));
  for (const auto& l : lines_since(m)) EXPECT_EQ(l.find("Mfg NVRAM"), std::string::npos) << l;
}

TEST_F(NvramCommands, TheSasAddressComesOnlyFromThePassingBlock) {
  uint8_t before[8];
  std::copy(wwid_number, wwid_number + 8, before);
  // First block: an address, then a sub-item running past the block.
  std::vector<uint8_t> first = {0x8D, 0x0E, 0x00, 0x3C, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x3D, 0x60, 0x00};
  // The 0x3D sub-item claims 96 bytes although its item ends at byte 17, and the block has no end
  // tag, so it fails after its address has already been met.
  Bytes image = block(first, false);
  // This block carries no address, so nothing valid can replace the one in place.
  Bytes second = block(with_end(serial_item("NOADDRESS000001"), 1));
  image.insert(image.end(), second.begin(), second.end());
  parse_factory_nvram_data(2, image.data());
  EXPECT_TRUE(std::equal(before, before + 8, wwid_number));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(board_serial_number)), "NOADDRESS000001");
}

}  // namespace
