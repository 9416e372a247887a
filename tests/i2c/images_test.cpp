// The non-volatile memory images on a machine with the cache module: the
// local memory's two copies with their checks and repair, the cache
// module's memory, the bounds by handle, and an image that survives a
// restart of the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "i2c/nvram_images.h"
#include "os/os.h"
#include "project_marlow/board_callouts.h"
#include "support/cache_fixture.h"

namespace {

using zktest::cache_machine;
using zktest::CacheModuleTest;

constexpr uint32_t kCopy = 4096;

// The image used throughout: a few known bytes in a blank image.
std::vector<uint8_t> sample_image(uint8_t tag) {
  std::vector<uint8_t> image(kCopy, 0);
  image[6] = 0xC0;  // the configuration signature
  image[332] = tag;
  image[684] = 0xB0;  // the primary boot unit id
  return image;
}

uint8_t body_sum(const uint8_t* copy) {
  uint8_t s = 0;
  for (uint32_t i = 6; i < kCopy; ++i) s = static_cast<uint8_t>(s + copy[i]);
  return s;
}

class Images : public CacheModuleTest {
 protected:
  uint8_t* device() { return sim().machine().nvram_image(I2C_LOCAL_NVRAM); }
  uint8_t* cache_device() { return sim().machine().nvram_image(I2C_CACHE_NVRAM); }
  zksim::I2cMemory* local_memory() {
    return dynamic_cast<zksim::I2cMemory*>(sim().machine().i2c_device(0, 0xA4));
  }
  // Boots with the local memory holding `image` in both copies, changed by `edit`.
  void boot_local(const std::vector<uint8_t>& image, const std::function<void(uint8_t*)>& edit = {}) {
    ASSERT_EQ(boot_with(cache_machine(),
                        [&](zksim::Machine& m) {
                          std::vector<uint8_t> d = zksim::make_local_nvram(image);
                          if (edit) edit(d.data());
                          memcpy(m.nvram_image(I2C_LOCAL_NVRAM), d.data(), d.size());
                        }),
              0);
  }
};

TEST_F(Images, TheLocalImageIsWrittenToBothCopiesOnceAndOnlyWhenItChanged) {
  boot_local(sample_image(0x01));
  uint8_t head[6];
  memcpy(head, device(), 6);
  device()[2] = 0x77;  // a first-copy header byte the firmware never writes
  local_nvram_contents[1000] = 0x42;
  uint64_t pages = local_memory()->page_writes();
  EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents), 8186);
  EXPECT_EQ(device()[2], 0x77);
  EXPECT_EQ(device()[1000], 0x42);
  EXPECT_EQ(device()[kCopy + 1000], 0x42);
  EXPECT_EQ(device()[kCopy], 0);  // the second copy's marker
  EXPECT_TRUE(zksim::local_nvram_body_ok(device()));
  EXPECT_TRUE(zksim::local_nvram_body_ok(device() + kCopy));
  EXPECT_TRUE(zksim::local_nvram_header_ok(device() + kCopy));
  EXPECT_EQ(body_sum(local_nvram_contents), 0) << "the caller's image carries the check byte too";

  // The same image again: nothing to write.
  pages = local_memory()->page_writes();
  EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents), 4096);
  EXPECT_EQ(local_memory()->page_writes(), pages);
}

// A copy failing its check is never taken: the other copy is, and rewrites
// it at start-up.
struct OneBadCopy {
  const char* name;
  uint32_t bad_at;   // the corrupted byte
  const char* line;  // what start-up prints
};
void PrintTo(const OneBadCopy& c, std::ostream* os) { *os << c.name; }

class LocalImageWithOneBadCopy : public Images, public ::testing::WithParamInterface<OneBadCopy> {};

TEST_P(LocalImageWithOneBadCopy, IsReadFromTheGoodCopyWhichRepairsTheBadOne) {
  const OneBadCopy& c = GetParam();
  boot_local(sample_image(0x5A), [&](uint8_t* d) {
    d[0] = 0x33;  // the first copy's own header, kept whatever copy is read
    d[c.bad_at] ^= 0xFF;
  });
  EXPECT_TRUE(klog_has(c.line));
  EXPECT_FALSE(klog_has("Local NVRAM not accessible"));
  EXPECT_EQ(local_nvram_contents[0], 0x33);
  EXPECT_EQ(local_nvram_contents[332], 0x5A);
  EXPECT_EQ(local_nvram_contents[684], 0xB0);
  EXPECT_EQ(powerup_nvram_flags, 0x5A);
  EXPECT_TRUE(zksim::local_nvram_body_ok(device()));
  EXPECT_TRUE(zksim::local_nvram_body_ok(device() + kCopy));
  EXPECT_EQ(memcmp(device() + 6, device() + kCopy + 6, kCopy - 6), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, LocalImageWithOneBadCopy,
    ::testing::Values(OneBadCopy{"first", 684, "Local NVRAM copy 1 failed its checksum: rewritten from copy 2"},
                      OneBadCopy{"second", kCopy + 684, "Local NVRAM copy 2 failed its checksum: rewritten from copy 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both copies bad: the body is zeroed and start-up says the memory is not
// accessible, also when the two copies' sums happen to cancel out (the first
// copy is never taken on the strength of the second's sum).
class LocalImageWithBothCopiesBad : public Images, public ::testing::WithParamInterface<bool> {};

TEST_P(LocalImageWithBothCopiesBad, GivesAZeroedBody) {
  bool cancelling = GetParam();
  boot_local(sample_image(0x5A), [&](uint8_t* d) {
    d[684] = static_cast<uint8_t>(d[684] + 1);                                        // first copy's body sum: 1
    d[kCopy + 684] = static_cast<uint8_t>(d[kCopy + 684] + (cancelling ? 0xFF : 1));  // second: -1 or 1
  });
  EXPECT_TRUE(klog_has("I2C_Init: Local NVRAM not accessible!!!"));
  EXPECT_EQ(local_nvram_contents[332], 0);
  EXPECT_EQ(local_nvram_contents[684], 0);
  EXPECT_EQ(powerup_nvram_flags, 0);
  EXPECT_EQ(I2C_ReadDevice(I2C_LOCAL_NVRAM, local_nvram_contents), 0);
}

INSTANTIATE_TEST_SUITE_P(Sums, LocalImageWithBothCopiesBad, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "cancelling" : "not_cancelling"); });

// A read that comes back short fails at once: nothing is taken from the
// other copy.
TEST_F(Images, AShortReadOfTheLocalMemoryFailsAtOnce) {
  boot_local(sample_image(0x5A));
  device_faults(0, 0xA4, [](zksim::I2cFaults& f) {
    f.short_read_after = 100;
    f.short_read_times = 3;  // every attempt of the first read
  });
  std::vector<uint8_t> buf(kCopy, 0xEE);
  EXPECT_EQ(I2C_ReadDevice(I2C_LOCAL_NVRAM, buf.data()), 0);
  EXPECT_EQ(buf[332], 0);
  EXPECT_EQ(buf[4095], 0);
  EXPECT_FALSE(klog_has("failed its checksum")) << "a short read is not a bad copy";
}

// A bad first copy and a second copy that cannot be read whole: the read
// fails at once, without trying the first copy a third time.
TEST_F(Images, ABadFirstCopyAndAShortSecondFailWithoutAThirdRead) {
  boot_local(sample_image(0x5A));
  device()[684] ^= 0xFF;
  device_faults(0, 0xA4, [](zksim::I2cFaults& f) { f.unreadable_from = kCopy + 100; });
  zksim::I2cDevice* memory = sim().machine().i2c_device(0, 0xA4);
  uint64_t reads = memory->read_transactions();
  std::vector<uint8_t> buf(kCopy, 0xEE);
  EXPECT_EQ(I2C_ReadDevice(I2C_LOCAL_NVRAM, buf.data()), 0);
  EXPECT_EQ(buf[684], 0);
  // One read of the first copy and the second copy's attempts (of three,
  // one goes to bringing the engine back after the first stopped short); no
  // third read.
  EXPECT_EQ(memory->read_transactions() - reads, 3u);
}

TEST_F(Images, AWriteIsGoodWhenOneCopyHoldsTheImageWhole) {
  boot_local(sample_image(0x01));
  struct Case {
    int failing;  // write transactions refused after 5 bytes
    int result;
    uint8_t second_copy_byte;
  };
  // Three failures spoil every attempt at the first copy (5 bytes taken: two
  // offset bytes, three of data); six spoil the second's too.
  for (const Case& c : {Case{3, 3 + 4096, 0x61}, Case{6, 0, 0x61}}) {
    SCOPED_TRACE(c.failing);
    local_nvram_contents[2000] = static_cast<uint8_t>(0x60 + c.failing / 3);
    device_faults(0, 0xA4, [&](zksim::I2cFaults& f) {
      f.nak_data_after = 5;
      f.nak_data_times = c.failing;
    });
    EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents), c.result);
    EXPECT_EQ(device()[kCopy + 2000], c.second_copy_byte);
  }
  // The failed write is not taken for done: the same image is written again.
  EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents), 8186);
  EXPECT_EQ(device()[2000], 0x62);
  EXPECT_EQ(device()[kCopy + 2000], 0x62);
}

TEST_F(Images, TheCacheModulesImage) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  std::vector<uint8_t> factory(cache_device() + 128, cache_device() + 256);
  cache_nvram_contents[100] = 0x5C;
  EXPECT_EQ(I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents), 128);
  uint8_t sum = 0;
  for (int i = 0; i < 128; ++i) sum = static_cast<uint8_t>(sum + cache_device()[i]);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(cache_device()[100], 0x5C);
  EXPECT_EQ(std::vector<uint8_t>(cache_device() + 128, cache_device() + 256), factory)
      << "the factory's half is never written";

  std::vector<uint8_t> buf(256);
  EXPECT_EQ(I2C_ReadDevice(I2C_CACHE_NVRAM, buf.data()), 256);
  EXPECT_EQ(buf[100], 0x5C);

  // A bad sum: the working half is zeroed and the load status says why.
  cache_device()[10] ^= 1;
  EXPECT_EQ(I2C_ReadDevice(I2C_CACHE_NVRAM, buf.data()), 0);
  EXPECT_EQ(buf[100], 0);
  EXPECT_EQ(buf[200], 0xFF);
  EXPECT_EQ(cache_nvram_load_status & CACHE_NVRAM_LOAD_BAD_CHECKSUM, CACHE_NVRAM_LOAD_BAD_CHECKSUM);
  // A short read zeroes all of it.
  device_faults(0, 0xA8, [](zksim::I2cFaults& f) {
    f.short_read_after = 10;
    f.short_read_times = 3;
  });
  EXPECT_EQ(I2C_ReadDevice(I2C_CACHE_NVRAM, buf.data()), 0);
  EXPECT_EQ(buf[200], 0);
}

// With the global lock held no transfer runs: the images answer from the
// last device copy.
TEST_F(Images, ReadsWithTheLockHeldRecoverTheDeviceCopy) {
  boot_local(sample_image(0x5A));
  std::vector<uint8_t> buf(kCopy, 0xEE);
  OS_int_global_disable();
  int local = I2C_ReadDevice(I2C_LOCAL_NVRAM, buf.data());
  std::vector<uint8_t> cache_buf(256, 0xEE);
  int cache = I2C_ReadDevice(I2C_CACHE_NVRAM, cache_buf.data());
  OS_int_global_enable();
  EXPECT_EQ(local, 0);
  EXPECT_EQ(cache, 0);
  EXPECT_EQ(buf[332], 0x5A);
  EXPECT_EQ(memcmp(buf.data(), local_nvram, kCopy), 0);
  EXPECT_EQ(memcmp(cache_buf.data(), cache_nvram, 256), 0);
  EXPECT_TRUE(klog_has("Recovering cached local i2c"));
  EXPECT_TRUE(klog_has("Recovering cached cache i2c"));
}

TEST_F(Images, BoundsAndRefusalsByHandle) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  std::vector<uint8_t> buf(2048, 0);
  struct Case {
    const char* name;
    bool write;
    u32 handle, offset, length;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"bootloader bytes", true, I2C_BOOTSTRAP_NVRAM, 255, 1, 0, "WARNING: Attempted to overwrite bootloader"},
      {"bootstrap area", true, I2C_BOOTSTRAP_NVRAM, 256, 1792, 1792, nullptr},
      {"past the bootstrap area", true, I2C_BOOTSTRAP_NVRAM, 256, 1793, 0, nullptr},
      {"read past the bootstrap area", false, I2C_BOOTSTRAP_NVRAM, 2000, 49, 0, nullptr},
      {"index 0 read", false, 0, 0, 1, 0, "ALERT: Detected an attempt to read from I2C index 0"},
      {"index 0 write", true, 0, 0, 1, 0, "ALERT: Detected an attempt to write to I2C index 0"},
      {"cache module memory end", false, I2C_CACHE_NVRAM, 200, 56, 56, nullptr},
      {"past it", false, I2C_CACHE_NVRAM, 200, 57, 0, nullptr},
      {"local memory end", false, I2C_LOCAL_NVRAM, 8000, 192, 192, nullptr},
      {"past it", false, I2C_LOCAL_NVRAM, 8000, 193, 0, nullptr},
      {"host memory (not on these boards)", false, I2C_HOST_NVRAM, 0, 16, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t seq = mark();
    int n = c.write ? I2C_Write(c.handle, buf.data(), c.offset, c.length) : I2C_Read(c.handle, buf.data(), c.offset, c.length);
    EXPECT_EQ(n, c.result);
    if (c.line) {
      EXPECT_TRUE(has_since(seq, c.line));
    }
  }
  EXPECT_EQ(I2C_Read(I2C_CACHE_NVRAM, nullptr, 0, 1), 0);

  // Whole images.
  EXPECT_EQ(I2C_WriteDevice(I2C_BOOTSTRAP_NVRAM, buf.data()), 0);
  EXPECT_EQ(I2C_WriteDevice(I2C_HOST_NVRAM, buf.data()), 0);
  for (u32 h : {1u, 5u, 6u, 8u}) EXPECT_EQ(I2C_ReadDevice(h, buf.data()), 0) << h;
  EXPECT_EQ(I2C_ReadDevice(I2C_HOST_NVRAM, buf.data()), 0);
  EXPECT_EQ(I2C_ReadDevice(I2C_SPD, buf.data()), 80);
  EXPECT_EQ(buf[8], 0x03);  // a 64-bit bus
}

TEST_F(Images, TheIdentifierCounterIsTwoBytes) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  local_nvram_contents[351] = 0x99;  // the serial history begins after it
  set_local_nvram_id_counter(0x1234);
  EXPECT_EQ(local_nvram_contents[349], 0x34);
  EXPECT_EQ(local_nvram_contents[350], 0x12);
  EXPECT_EQ(local_nvram_contents[351], 0x99);
  EXPECT_EQ(local_nvram_id_counter(), 0x1234);
}

// A server that keeps its data in a directory: what the firmware writes to
// the local memory is there after `quit` and a new boot. The first run is a
// child process of its own.
TEST_F(Images, ASettingWrittenToTheLocalMemorySurvivesARestart) {
  std::string dir = ::testing::TempDir() + "i2c-nvram-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  zkhost::SimOptions opts = cache_machine();
  opts.machine.data_dir = dir;
  opts.machine.drives = 1;

  EXPECT_EXIT(
      {
        zkhost::Simulator first(opts);
        if (first.boot() != 0) std::_Exit(10);
        OS_int_global_disable();
        for (int i = 0; i < 16; ++i) local_nvram_fields()->primary_boot_unit_id[i] = static_cast<u8>(0xA0 + i);
        set_local_nvram_id_counter(0x0102);
        OS_int_global_enable();
        if (I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents) == 0) std::_Exit(11);
        std::ostringstream out;
        first.execute("quit", out);
        std::_Exit(out.str() == "module unloaded\n" ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_EQ(boot_with(opts), 0);
  EXPECT_FALSE(klog_has("Local NVRAM not accessible"));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(local_nvram_contents[684 + i], 0xA0 + i) << i;
  EXPECT_EQ(local_nvram_id_counter(), 0x0102);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  sim_.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
