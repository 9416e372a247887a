// The dirty queue's priority ring and its busy rule, on lines that real
// host writes made dirty while the flush is held: the ring hands out only
// queued, prioritised lines and keeps the one it hands out; a busy one is
// counted and not handed out; a requeue moves a still-prioritised line to
// the ring's end and forgets one that is no longer. With the second cache
// flag word's bit 3 a line waits exactly while its blocks' stripe is locked.
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_internal.h"
#include "halapi/hal_timer.h"
#include "os/os.h"
#include "raid/stripe_lock.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "write_back_fixture.h"

namespace {

using DirtyQueue = cache_test::WriteBackTest;

constexpr u32 kLines = 4;

class DirtyQueueLines : public DirtyQueue {
 protected:
  void SetUp() override {
    boot_with_volume();
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      cache.flush_hold = 1;  // the lines stay queued
    }
    ASSERT_EQ(run("write 0:0:0:0 0 " + std::to_string(kLines * 32) + " 5"), "wrote 128 blocks\n");
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    for (u32 t = 0; t < kLines; ++t) {
      line_[t] = find_line_in_set(cache_set_of(0, t), t, 0);
      ASSERT_NE(line_[t], CACHE_NO_LINE);
      ASSERT_EQ(cache.usage[line_[t]] & (CU_DIRTY_Q | CU_FLUSHING), CU_DIRTY_Q);
    }
  }
  void TearDown() override {
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      cache.flush_hold = 0;
    }
    ASSERT_EQ(run("skip 20"), "ok\n");
    EXPECT_EQ(run("check 0:0:0:0 0 " + std::to_string(kLines * 32) + " 5"), "check ok 128 blocks\n");
    EXPECT_FALSE(sim().fatal());
  }
  u32 line_[kLines];
};

// One boot serves both: the ring, then the busy rule.
TEST_F(DirtyQueueLines, ThePriorityRingAndTheStripeLockRuleOfBusyLines) {
  zkplat::KernelEntry in;
  OS_global_lock_guard g;
  {
    SCOPED_TRACE("the priority ring");
    u32 flag = 0;
    ASSERT_EQ(cache.priority_read, cache.priority_write) << "the ring starts empty";
    EXPECT_EQ(DirtyQNextPriorityLine(&flag), CACHE_NO_LINE);
    EXPECT_EQ(flag, 0u);

    // Line 0 loses its priority mark and line 1 is being flushed: both are
    // dropped from the ring's head; line 2 is handed out and stays there.
    for (u32 t = 0; t < 3; ++t) DirtyQPrioritize(line_[t]);
    cache.table[line_[0]].line_flags &= static_cast<u8>(~CLF_PRIORITY);
    cache.usage[line_[1]] |= CU_FLUSHING;
    EXPECT_EQ(DirtyQNextPriorityLine(&flag), line_[2]);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(cache.priority_ring[cache.priority_read], line_[2]);
    flag = 0;
    EXPECT_EQ(DirtyQNextPriorityLine(&flag), line_[2]) << "a handed-out line stays in the ring";
    cache.usage[line_[1]] &= static_cast<u8>(~CU_FLUSHING);

    // A busy line (host data moving into it) is counted, not handed out, and
    // stays at the head.
    u32 busy = cache.priority_flush_line_busy;
    cache.usage[line_[2]] |= CU_DMA_IN;
    flag = 0;
    EXPECT_EQ(DirtyQNextPriorityLine(&flag), CACHE_NO_LINE);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(cache.priority_flush_line_busy, busy + 1);
    cache.usage[line_[2]] &= static_cast<u8>(~CU_DMA_IN);
    EXPECT_EQ(DirtyQNextPriorityLine(&flag), line_[2]);

    // A requeue takes the head to the ring's end while it is prioritised...
    DirtyQPrioritize(line_[3]);
    DirtyQPriorityRequeue(line_[2]);
    EXPECT_EQ(DirtyQNextPriorityLine(&flag), line_[3]);
    DirtyQPriorityRequeue(line_[3]);
    EXPECT_EQ(DirtyQNextPriorityLine(&flag), line_[2]) << "line 2 went behind line 3";
    // ...and drops it once it is not.
    cache.table[line_[2]].line_flags &= static_cast<u8>(~CLF_PRIORITY);
    DirtyQPriorityRequeue(line_[2]);
    EXPECT_EQ(DirtyQNextPriorityLine(&flag), line_[3]);
    cache.table[line_[3]].line_flags &= static_cast<u8>(~CLF_PRIORITY);
    DirtyQPriorityRequeue(line_[3]);
    EXPECT_EQ(cache.priority_read, cache.priority_write);
    EXPECT_EQ(DirtyQNextPriorityLine(&flag), CACHE_NO_LINE);
    EXPECT_EQ(DirtyQLength(), kLines) << "the ring moves no line off the queue";
  }

  // With the second cache flag word's bit 3 a line is busy exactly while
  // a lock holds its blocks' stripe.
  SCOPED_TRACE("the busy rule");
  cache_volume& v = cache.vol[0];
  u32 saved_mccf = global_ris->ctlr.mccf;
  u16 saved_outstanding = v.outstanding_flushes;
  u32 line = line_[1];
  cache_line& d = cache.table[line];
  d.sequential = 0;  // the rule for sequential lines stays out of it
  u32 now = HAL_API_Timer_ReadLPTimer();
  struct Case {
    u32 mccf;
    u16 outstanding;
    bool locked;
    u32 busy;
  };
  const Case cases[] = {
      {0x08, 1, true, 1},   // bit 3, stripe locked
      {0x08, 1, false, 0},  // bit 3, stripe free
      {0x00, 1, true, 0},   // without bit 3 the lock does not count
      {0x08, 0, true, 0},   // no flush outstanding: never busy
  };
  for (const Case& c : cases) {
    global_ris->ctlr.mccf = c.mccf;
    v.outstanding_flushes = c.outstanding;
    if (c.locked) lock_stripe_internal(d.tag * 32 + 8, 4, 0, 1, nullptr);
    EXPECT_EQ(cache_line_busy(&v, &d, line, now), c.busy)
        << "mccf 0x" << std::hex << c.mccf << " outstanding " << c.outstanding << " locked " << c.locked;
    if (c.locked) unlock_stripe(d.tag * 32 + 8, 4, 0, get_logical_data(0));
  }
  // A line the next tag's stripe lock does not cover is free.
  global_ris->ctlr.mccf = 0x08;
  v.outstanding_flushes = 1;
  lock_stripe_internal((d.tag + 1) * 32, 32, 0, 1, nullptr);
  EXPECT_EQ(cache_line_busy(&v, &d, line, now), 0u);
  unlock_stripe((d.tag + 1) * 32, 32, 0, get_logical_data(0));
  global_ris->ctlr.mccf = saved_mccf;
  v.outstanding_flushes = saved_outstanding;
}

}  // namespace
