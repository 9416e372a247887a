// The cache module's bring-up: its register windows, the error registers
// programmed and cleared, and the bring-up again after a reset.
#include <gtest/gtest.h>

#include <vector>

#include "hal_marlow/i2c.h"
#include "halapi/fenwick_regs.h"
#include "halapi/hal_api.h"
#include "i2c/nvram_images.h"
#include "os/os.h"
#include "support/cache_fixture.h"

namespace {

using zktest::cache_machine;
using zktest::CacheModuleTest;

// Boots a simulated machine with or without the cache module and compares the register windows,
// feature flags, controller registers and kernel log with what the bring-up should leave. The hook
// given to boot_with runs before the load, which lets a memory error be pending when the firmware
// starts. The last test boots, changes the NVRAM device and initialises again, looking only at log
// lines after its mark.
class Bringup : public CacheModuleTest {};

TEST_F(Bringup, MapsTheWindowsAndProgramsTheErrorRegisters) {
  // A corrected memory error pending before the load (masked: no interrupt).
  ASSERT_EQ(boot_with(cache_machine(),
                      [](zksim::Machine& m) { ASSERT_TRUE(m.cache_registers()->inject_ecc(1, 0x100, 0x64, 0)); }),
            0);
  auto* bar = reinterpret_cast<u8*>(raid_resource_inf.cache_reg_window);
  ASSERT_NE(bar, nullptr);
  // The windows lie one after another in the mapping, 0x1000 bytes each, so window 2 starts at bar
  // + 0x2000.
  for (u32 i = 0; i < FENWICK_WINDOWS; ++i) EXPECT_EQ(fenwick_reg[i], bar + 0x1000 * i) << i;
  u16 want = SW_RAID_MODULE_REGISTERS | SW_RAID_CORRIN_ENABLED | SW_RAID_MODULE_PRESENT | SW_RAID_I2C_WORKING;
  EXPECT_EQ(sw_raid_feature_flags & want, want);
  EXPECT_TRUE(klog_has("Enter function HAL_API_Init"));
  EXPECT_TRUE(klog_has("int_status at init: 0x0.  Updated status=0x0"));

  for (const auto& r : fenwick_error_regs) {
    if (r.type != FENWICK_MASK_REG && r.type != FENWICK_UPGRADE_REG) continue;
    SCOPED_TRACE(r.name);
    // This register is the exception to the table: its setup value must not replace the mask that
    // lets interrupts through.
    if (r.offset == FENWICK_INT_MASK)
      EXPECT_EQ(asic().peek(r.offset), FENWICK_INT_UNMASK) << "the host driver's unmasking stays";
    else
      EXPECT_EQ(asic().peek(r.offset), r.setup);
  }
  // The pending error was found, printed and cleared.
  EXPECT_TRUE(klog_has("Memory Controller-Specific (0x2000):"));
  EXPECT_TRUE(klog_has("   +0x2220: MC Correctable Error     = 0x00000004"));
  EXPECT_TRUE(klog_has("Found and cleared 1 errors"));
  EXPECT_EQ(asic().peek(0x2220), 0u);
}

TEST_F(Bringup, WithoutTheModuleNothingIsMappedAndTheEntryDoesNothing) {
  ASSERT_EQ(boot_with(zktest::memory_machine()), 0);
  for (u32 i = 0; i < FENWICK_WINDOWS; ++i) EXPECT_EQ(fenwick_reg[i], nullptr) << i;
  EXPECT_EQ(sw_raid_feature_flags & (SW_RAID_MODULE_REGISTERS | SW_RAID_CORRIN_ENABLED), 0);
  // HAL_LISR is called with the global lock held. Every window pointer is null here, so the entry
  // has to return before using one, even with all 32 source bits set.
  OS_int_global_disable();
  EXPECT_EQ(HAL_LISR(0, 0), 0u);
  EXPECT_EQ(HAL_LISR(0, 0xFFFFFFFF), 0u);
  OS_int_global_enable();
  EXPECT_FALSE(klog_has("Unexpected fenwick interrupt"));
}

TEST_F(Bringup, ReInitBringsTheEngineAndTheMemoriesBackUp) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  std::vector<uint8_t> image(4096);
  image[332] = 0x77;
  std::vector<uint8_t> device = zksim::make_local_nvram(image);
  // The device gets its new contents only after the boot, so the 0x77 found below shows that
  // HAL_API_ReInit read it again.
  memcpy(sim().machine().nvram_image(I2C_LOCAL_NVRAM), device.data(), device.size());
  uint64_t seq = mark();
  EXPECT_EQ(HAL_API_ReInit(), 0);
  // The windows were mapped before: the bring-up says so and goes on.
  EXPECT_TRUE(has_since(seq, "DEBUG ASSERT: !sw_raid_feature_flags.flag.fCorrinEnabled"));
  EXPECT_TRUE(has_since(seq, "Begin discovering i2c devices..."));
  EXPECT_TRUE(has_since(seq, "PASSED: I2C Initialization"));
  EXPECT_EQ(powerup_nvram_flags, 0x77);
  EXPECT_EQ(local_nvram_contents[332], 0x77);
}

}  // namespace
