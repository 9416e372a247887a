// The I2C device models by themselves: a memory's page write wraps inside
// its page and is followed by its write cycle; a file-backed memory keeps
// its bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "i2c/i2c_memory.h"

namespace {

std::unique_ptr<zksim::I2cMemory> memory(const std::string& path = "") {
  auto store = std::make_unique<zksim::ByteStore>(256, path, [](uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = 0xFF;
  });
  return std::make_unique<zksim::I2cMemory>(0xA8, std::move(store), 8, 1);
}

void write(zksim::I2cMemory& m, uint8_t offset, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(m.start(false));
  ASSERT_TRUE(m.write(offset));
  for (uint8_t b : bytes) ASSERT_TRUE(m.write(b));
  m.stop();
}

TEST(I2cMemoryModel, APageWriteWrapsInsideItsPageAndThenRefusesItsAddressAWhile) {
  auto m = memory();
  write(*m, 6, {1, 2, 3, 4});  // offsets 6, 7, then 0 and 1 of the same page
  EXPECT_EQ(m->data()[6], 1);
  EXPECT_EQ(m->data()[7], 2);
  EXPECT_EQ(m->data()[0], 3);
  EXPECT_EQ(m->data()[1], 4);
  EXPECT_EQ(m->data()[8], 0xFF);
  // The write cycle: three address phases go unanswered.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(m->start(false)) << i;
  EXPECT_TRUE(m->start(true));
  uint8_t b = 0;
  EXPECT_TRUE(m->read(&b));
  m->stop();
  EXPECT_EQ(m->page_writes(), 1u);

  // A write abandoned by a new start commits nothing and starts no cycle.
  ASSERT_TRUE(m->start(false));
  ASSERT_TRUE(m->write(16));
  ASSERT_TRUE(m->write(0x42));
  EXPECT_TRUE(m->start(false));
  m->stop();
  EXPECT_EQ(m->data()[16], 0xFF);
  EXPECT_TRUE(m->start(false));
}

TEST(I2cMemoryModel, AFileBackedMemoryKeepsItsBytes) {
  std::string dir = ::testing::TempDir() + "i2c-store-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/memory.img";
  {
    auto m = memory(path);
    EXPECT_EQ(m->data()[0], 0xFF);  // new: the factory's contents
    write(*m, 0x20, {0x12, 0x34});
  }
  auto again = memory(path);
  EXPECT_EQ(again->data()[0x20], 0x12);
  EXPECT_EQ(again->data()[0x21], 0x34);
  EXPECT_EQ(again->data()[0], 0xFF);
  std::filesystem::remove_all(dir);
}

}  // namespace
