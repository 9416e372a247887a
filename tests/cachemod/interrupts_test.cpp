// The cache module's interrupt entry: dispatch by source, the error
// interrupt and its threshold.
#include <gtest/gtest.h>

#include "halapi/fenwick_regs.h"
#include "halapi/hal_api.h"
#include "kernel/completion.h"
#include "os/os.h"
#include "support/cache_fixture.h"

namespace {

using zktest::cache_machine;
using zktest::CacheModuleTest;

class CacheInterrupts : public CacheModuleTest {
 protected:
  // The entry as the host driver calls it: with the global lock held.
  void lisr(u32 status) {
    OS_int_global_disable();
    HAL_LISR(0, status);
    OS_int_global_enable();
  }
  bool take_i2c_event() { return try_wait_for_completion(&OS_thread_event[EVENT_SLOT_I2C_DONE]) != 0; }
};

TEST_F(CacheInterrupts, TheEntryDispatchesBySource) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  // Holding the machine: firmware time moves only in the test's own waits,
  // never between two of its steps.
  zkplat::KernelEntry in;
  while (take_i2c_event()) {
  }
  struct Case {
    u32 status;
    bool i2c_event;
    const char* line;  // the error report, or null
  };
  const Case cases[] = {
      {0x1, false, nullptr},
      {0x80000, true, nullptr},
      {0x20, false, "Unexpected fenwick interrupt! IS=0x20. Non-Fatal. Threshold=1/20"},
      {0x2, false, "Unexpected fenwick interrupt! IS=0x2. Fatal!. Threshold=2/20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    uint64_t seq = mark();
    lisr(c.status);
    EXPECT_EQ(take_i2c_event(), c.i2c_event);
    if (c.line) {
      EXPECT_TRUE(has_since(seq, c.line));
    } else {
      EXPECT_FALSE(has_since(seq, "Unexpected fenwick interrupt"));
    }
  }

  // The DMA vector does not acknowledge the status; the other entry reads
  // the status itself and acknowledges what it found.
  asic().raise(zksim::CacheModuleRegisters::kDmaDone);
  ASSERT_TRUE(eventually([&] { return asic().status() & zksim::CacheModuleRegisters::kDmaDone; }));
  kernel().irq().drain();
  EXPECT_NE(asic().status() & zksim::CacheModuleRegisters::kDmaDone, 0u);
  lisr(0);
  EXPECT_EQ(asic().status() & zksim::CacheModuleRegisters::kDmaDone, 0u);
}

TEST_F(CacheInterrupts, AnErrorFromTheModuleIsReportedAndAcknowledged) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  // The bring-up's engine completions may leave status bit 0 set (their
  // vector does not acknowledge it): cleared, so the status is the error's.
  asic().mmio_write(0x6400, 1, 4);
  asic().raise(0x20);
  ASSERT_TRUE(eventually([&] { return klog_has("Unexpected fenwick interrupt! IS=0x20. Non-Fatal. Threshold=1/20"); }));
  kernel().irq().drain();  // the handler has printed everything
  EXPECT_TRUE(klog_has("********* Run Time Mask/Upgrade Settings *********"));
  EXPECT_TRUE(klog_has("********* Error Registers. IS=0x00000020 *********"));
  EXPECT_TRUE(klog_has("Packet Converter-Specific (0x6000):"));
  EXPECT_TRUE(eventually([&] { return (asic().status() & FENWICK_INT_ERRORS) == 0; }));
}

// Past twenty error interrupts the error sources are masked; the others
// stay as they were.
TEST_F(CacheInterrupts, TheTwentyFirstErrorInterruptMasksTheErrorSources) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  for (int i = 1; i <= 20; ++i) lisr(0x20);
  EXPECT_EQ(asic().mask(), FENWICK_INT_UNMASK);
  lisr(0x20);
  EXPECT_TRUE(klog_has("Threshold=21/20"));
  EXPECT_EQ(asic().mask(), FENWICK_INT_UNMASK | FENWICK_INT_ERRORS);
  EXPECT_EQ(kernel().klog().count("Run Time Mask/Upgrade Settings"), 1u);
}

}  // namespace
