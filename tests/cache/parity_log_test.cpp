// The cache NVRAM's log of memory errors in the module's memory: its ring
// of twelve entries with the marker after the newest, and an image read
// from the device without any marker.
#include <gtest/gtest.h>

#include <cstring>

#include "cache/cache.h"
#include "cache/parity_log.h"
#include "hal_marlow/i2c.h"
#include "os/os.h"
#include "support/cache_fixture.h"

namespace {

class ParityLog : public zktest::CacheModuleTest {
 protected:
  struct Entry {
    u32 address, length;
  };
  Entry entry(int i) {
    Entry e;
    std::memcpy(&e, cache_nvram_contents + 4 + 8 * i, 8);
    return e;
  }
  void log(u32 address, u32 length, u32 type) {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    log_parity_error(address, length, type);
  }
};

TEST_F(ParityLog, TheMarkerAlwaysFollowsTheNewestAndTheRingWraps) {
  ASSERT_EQ(boot_with(zktest::cache_machine()), 0);
  for (u32 i = 0; i < 12; ++i) log(0x1000 * (i + 1), 8, i % 2 ? 0 : 128);
  // The background task's next pass takes the request to save the log with
  // the configuration (and clears it) as soon as the machine is idle: the
  // last error and what it asks for are read in one hold of the machine.
  bool save_asked;
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    log_parity_error(0x1000 * 13, 8, 128);
    save_asked = ecc_error_needs_logging != 0;
  }
  EXPECT_TRUE(save_asked);
  EXPECT_EQ(entry(0).address, 0x1000u * 13 / 8) << "the 13th wrapped to the first";
  EXPECT_EQ(entry(0).length, 8u);  // a read error
  EXPECT_EQ(entry(1).length, 0u) << "the marker after the newest";
  EXPECT_EQ(entry(2).address, 0x3000u / 8);
  EXPECT_EQ(entry(1 + 1).length, 8u);
  EXPECT_EQ(entry(3).length, 8u | 0x80000000u) << "a write error";
  EXPECT_EQ(cache_nvram_contents[0] | cache_nvram_contents[1] << 8, 7);  // reads
  EXPECT_EQ(cache_nvram_contents[2] | cache_nvram_contents[3] << 8, 6);  // writes
}

// A checksum-valid image whose log has no marker: the error goes into entry
// 0 and the marker after it.
TEST_F(ParityLog, ALogWithoutAMarkerStartsAgainAtTheFirstEntry) {
  ASSERT_EQ(boot_with(zktest::cache_machine()), 0);
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    for (int i = 0; i < 12; ++i) {
      u32 e[2] = {0x100u + i, 512};
      std::memcpy(cache_nvram_contents + 4 + 8 * i, e, 8);
    }
  }
  log(0x8000, 16, 128);
  EXPECT_EQ(entry(0).address, 0x8000u / 8);
  EXPECT_EQ(entry(0).length, 16u);
  EXPECT_EQ(entry(1).length, 0u);
  EXPECT_EQ(entry(2).address, 0x102u) << "the others are kept";
}

}  // namespace
