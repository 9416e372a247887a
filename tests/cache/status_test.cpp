// The enable decision on the states of a flash-backed module: each failure
// the backup controller reports disables the cache with its reason, a
// reason of 16 or more is recorded (configuration and NVRAM byte 100) and
// one below is not, the cache option to cache despite the flash state
// lets it run, and the cache comes back once the state clears (a failed
// backup controller stays recorded for the next start). The sense
// command's status word and reason follow. A battery configuration that
// cannot be made good disables the cache ahead of every other reason, and
// dirty data are kept over a brown-out only where the backup and the reason
// allow it.
#include <gtest/gtest.h>

#include <cstring>

#include "cache/cache_internal.h"
#include "hal_marlow/fbwc_internal.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "os/os.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "write_back_fixture.h"

namespace {

using CacheStatus = cache_test::WriteBackTest;

struct Case {
  const char* name;
  u32 byte;
  u8 value;
  u16 reason;
  bool kept;  // still recorded once the cache runs again
};

TEST_F(CacheStatus, FlashBackedModuleStatesDecideTheReason) {
  boot_with_volume();
  const Case cases[] = {
      {"backup failed", FBWC_BACKUP_FAILED, 1, 27, false},
      {"restore failed", FBWC_RESTORE_FAILED, 1, 28, false},
      {"controller not responding", FBWC_CONTROLLER_STATE, 1, 29, true},
      {"charge error", FBWC_CHARGE_ERROR, 1, 30, false},
      {"erase running", FBWC_ERASE_STATE, 2, 13, false},
      {"erase needed", FBWC_ERASE_STATE, 1, 3, false},
  };
  zkplat::KernelEntry in;
  OS_global_lock_guard g;
  ASSERT_EQ(cache.enabled, 1);
  fbwc_flash_data[FBWC_MODULE_KIND] = 2;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fbwc_flash_data[k.byte] = k.value;
    update_cache_status();
    EXPECT_EQ(cache.enabled, 0);
    EXPECT_EQ(cache.status_reason, k.reason);
    bool recorded = k.reason >= 16;
    EXPECT_EQ((global_ris->ctlr.cache_flags & 0x02) != 0, recorded);
    EXPECT_EQ(cache_nvram_contents[100], recorded ? k.reason : 0);
    // The sense command's word: bit 2 for a failure of 16 or more (or a
    // failed backup controller), bit 1 below.
    u16 reason = 0;
    u32 word = 0;
    get_cache_status(&reason, &word, 1);
    EXPECT_EQ(reason, k.reason);
    EXPECT_EQ(word & 0x07u, recorded ? 0x04u : 0x02u);
    fbwc_flash_data[k.byte] = 0;
    cache.invalidate_pending = 0;  // what the next host request would do
    update_cache_status();
    EXPECT_EQ(cache.enabled, 1);
    EXPECT_EQ((global_ris->ctlr.cache_flags & 0x02) != 0, k.kept);
    EXPECT_EQ(cache_nvram_contents[100], k.kept ? k.reason : 0);
    get_cache_status(&reason, &word, 0);
    EXPECT_EQ(word & 0x07u, 0x01u);
    global_ris->ctlr.cache_flags &= static_cast<u8>(~0x02);  // as a reset of the configuration leaves it
  }
  // Caching despite the flash state.
  u8 ccf = global_ris->ctlr.cache_cfg_flags;
  global_ris->ctlr.cache_cfg_flags = static_cast<u8>(ccf | 0x02);
  fbwc_flash_data[FBWC_BACKUP_FAILED] = 1;
  update_cache_status();
  EXPECT_EQ(cache.enabled, 1);
  fbwc_flash_data[FBWC_BACKUP_FAILED] = 0;
  global_ris->ctlr.cache_cfg_flags = ccf;

  // A flash-backed module without its flash memory (flags 0x10) shows bit
  // 17; the flags clear, it does not.
  u16 reason = 0;
  u32 word = 0;
  u8 flags = fbwc_flash_data[FBWC_FLAGS];
  fbwc_flash_data[FBWC_FLAGS] = static_cast<u8>((flags & ~0x30) | 0x10);
  get_cache_status(&reason, &word, 1);
  EXPECT_EQ(word & 0x20000u, 0x20000u);
  fbwc_flash_data[FBWC_FLAGS] = static_cast<u8>(flags & ~0x30);
  get_cache_status(&reason, &word, 1);
  EXPECT_EQ(word & 0x20000u, 0u);
  fbwc_flash_data[FBWC_FLAGS] = flags;
  fbwc_flash_data[FBWC_MODULE_KIND] = 0;

  // A reason below 16 that a configuration holds as recorded reads 255
  // while the cache is off.
  global_ris->ctlr.cache_flags |= 0x02;
  u8 recorded = cfg_recorded_reason();
  cfg_set_recorded_reason(5);
  cache.enabled = 0;
  get_cache_status(&reason, &word, 1);
  EXPECT_EQ(reason, 255);
  cache.enabled = 1;
  cfg_set_recorded_reason(recorded);
  global_ris->ctlr.cache_flags &= static_cast<u8>(~0x02);

  // Memory-error and battery losses noted in the cache NVRAM under another
  // configuration's signature are forgotten (and the image written), not
  // reported.
  u8 saved[5];
  memcpy(saved, cache_nvram_contents + 103, 5);
  cache_nvram_contents[103] = 0x06;
  cache_nvram_contents[104] ^= 0xFF;
  cache_data_lost_ecc = 1;
  cache_nvram_contents_updated = 0;
  get_cache_status(&reason, &word, 1);
  EXPECT_EQ(word & 0x810u, 0u);
  EXPECT_EQ(cache_nvram_contents[103] & 0x1E, 0);
  EXPECT_EQ(cache_nvram_contents_updated, 1);
  memcpy(cache_nvram_contents + 104, saved + 1, 4);
  get_cache_status(&reason, &word, 1);
  EXPECT_EQ(word & 0x800u, 0x800u) << "under this configuration's signature the loss is reported";
  cache_data_lost_ecc = 0;
  cache_nvram_contents[103] = saved[0];

  // A battery configuration that no state of the batteries could make good
  // (more good batteries required than a flash-backed module holds) disables
  // the cache with reason 25 ahead of every other reason, recorded. Dirty
  // data are kept over a brown-out only by a flash-backed module (or one
  // allowed to cache whatever its state) whose cache runs or stopped for a
  // passing reason.
  fbwc_flash_data[FBWC_MODULE_KIND] = 2;
  EXPECT_EQ(cache_persistent(), 1u);

  u32 min_good = min_good_battery_count;
  min_good_battery_count = 2;
  cache_module_read_error = 1;  // reason 17 otherwise
  update_cache_status();
  EXPECT_EQ(cache.enabled, 0);
  EXPECT_EQ(cache.status_reason, 25);
  EXPECT_EQ(global_ris->ctlr.cache_flags & 0x02, 0x02);
  EXPECT_EQ(cfg_recorded_reason(), 25);
  EXPECT_EQ(cache_nvram_contents[100], 25);
  EXPECT_EQ(cache_persistent(), 0u);
  cache_module_read_error = 0;
  min_good_battery_count = min_good;
  cache.invalidate_pending = 0;
  update_cache_status();
  EXPECT_EQ(cache.enabled, 1);
  global_ris->ctlr.cache_flags &= static_cast<u8>(~0x02);

  // Stopped for a passing reason (3, an erase needed), it is kept.
  fbwc_flash_data[FBWC_ERASE_STATE] = 1;
  update_cache_status();
  EXPECT_EQ(cache.status_reason, 3);
  EXPECT_EQ(cache_persistent(), 1u);
  fbwc_flash_data[FBWC_ERASE_STATE] = 0;
  cache.invalidate_pending = 0;
  update_cache_status();

  // Without flash backup only the option to cache whatever the backup's
  // state keeps it.
  fbwc_flash_data[FBWC_MODULE_KIND] = 0;
  EXPECT_EQ(cache_persistent(), 0u);
  global_ris->ctlr.cache_cfg_flags = static_cast<u8>(ccf | 0x02);
  EXPECT_EQ(cache_persistent(), 1u);
  global_ris->ctlr.cache_cfg_flags = ccf;
}

}  // namespace

namespace {

// A volume on solid-state SATA drives is of drive class 1, fast beside its
// three data drives; on disks of unknown speed it is of class 4.
class DriveClass : public cache_test::WriteBackTest {};

TEST_F(DriveClass, SolidStateSataMembersMakeAFastVolume) {
  boot_with_volume();
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    EXPECT_EQ(cache.vol[0].drive_class, 4);
    EXPECT_EQ(cache.vol[0].fast_drive, 0);
  }
  sim_.reset();
  zkhost::SimOptions o = machine();
  o.machine.solid_state_ports = 0xF;
  sim_ = std::make_unique<zkhost::Simulator>(o);
  ASSERT_EQ(sim_->boot(), 0);
  zkplat::KernelEntry in;
  OS_global_lock_guard g;
  EXPECT_EQ(cache.vol[0].drive_class, 1);
  EXPECT_EQ(cache.vol[0].fast_drive, 1);
}

}  // namespace
