// The hardware layer's delay never spins while the caller holds the global
// lock, and waits in firmware time otherwise.
#include <gtest/gtest.h>

#include "halapi/hal_timer.h"
#include "os/os.h"
#include "zkplat/kernel.h"

namespace {

constexpr int64_t kNsPerUs = 1000;

TEST(HalTimerDelay, ReturnsAtOnceUnderTheGlobalLock) {
  zkplat::KernelConfig cfg;
  cfg.scale = 1.0;
  zkplat::Kernel k(cfg);
  const u32 delay_us = 60u * 1000 * 1000;  // a minute of firmware time
  OS_int_global_disable();
  ASSERT_EQ(OS_interrupt_status_get(), 0u);
  int64_t before = k.clock().now_ns();
  EXPECT_EQ(HAL_API_Timer_Delay(delay_us), 0);
  int64_t elapsed = k.clock().now_ns() - before;
  OS_int_global_enable();
  EXPECT_LT(elapsed, static_cast<int64_t>(delay_us) * kNsPerUs);
}

TEST(HalTimerDelay, WaitsTheGivenTimeWithoutTheLock) {
  zkplat::KernelConfig cfg;
  cfg.scale = 1000.0;
  zkplat::Kernel k(cfg);
  ASSERT_EQ(OS_interrupt_status_get(), 1u);
  for (u32 us : {50u, 250000u, 2000000u}) {
    int64_t before = k.clock().now_ns();
    EXPECT_EQ(HAL_API_Timer_Delay(us), 0);
    EXPECT_GE(k.clock().now_ns() - before, static_cast<int64_t>(us) * kNsPerUs) << us << " us";
  }
}

TEST(HalTimer, LowPrecisionTimerIsTheOsLayers) {
  zkplat::Kernel k;
  k.skip(1230);
  u32 os = OS_LP_Timer();
  u32 hal = HAL_API_Timer_ReadLPTimer();
  EXPECT_GE(hal, os);
  EXPECT_LE(hal - os, 1000u * 100);  // within a second of counts
  EXPECT_GE(os, 123u * 1000);
  EXPECT_EQ(tb_timer_freq, 100000u);
}

}  // namespace
