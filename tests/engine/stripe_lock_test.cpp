// Stripe locks and scheduling: what a lock covers, how many unlocks free it,
// the stripe-wait list and its order, the raising of flush work a host
// request waits behind, the DMA gate, and the drive a request is routed to.
#include <vector>

#include "core/ldd.h"
#include "engine_fixture.h"
#include "tasks/request_type.h"

namespace {

using enginetest::Completions;
using enginetest::EngineTest;

constexpr u32 kRow = 64;

class StripeLocks : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    hold_time();
    zktest::set_configuration_loaded(true);
    for (u8 u : {0, 1}) {
      logical_data& ld = zktest::unit_record(u);
      std::memset(&ld, 0, sizeof ld);
      ld.volume_state = VOL_STATE_OK;
      ld.blocks_per_row = kRow;
      for (u32 d = 0; d < 256; ++d) ld.spare_map[d] = static_cast<u8>(d);
    }
    for (u32 d = 0; d < 4; ++d) adapter_->add_drive(d);
  }
  void TearDown() override {
    zktest::set_configuration_loaded(false);
    EngineTest::TearDown();
  }

  // A lock-taking request of drive 0 over [start, start + length) of the unit.
  physical_request* locker(u64 start, u32 length, u8 unit = 0, u8 unlocks = 1) {
    physical_request* p = request(0, start, 1, false, &done_, unit);
    p->stripe = start;
    p->stripe_length = length;
    p->stripe_operation = 1;
    p->unlock_count = unlocks;
    return p;
  }
  std::vector<physical_request*> sent_requests() {
    std::vector<physical_request*> v;
    for (const auto& s : adapter_->sent()) v.push_back(s.request);
    return v;
  }
  stripe_lock* lookup(u64 block, u32 length, u8 unit = 0) {
    return stripe_locked_internal(block, length, unit, &zktest::unit_record(unit));
  }

  Completions done_;
};

// Rows are 64 blocks: [100, 110) lies in row 1, [60, 70) crosses rows 0-1,
// and [16452, 16460) lies in row 257, which shares row 1's bucket.
TEST_F(StripeLocks, ALockCoversExactlyItsRangeWhateverBucketItIsIn) {
  lock_stripe_internal(100, 10, 0, 1, nullptr);
  lock_stripe_internal(60, 10, 0, 1, nullptr);
  lock_stripe_internal(16452, 8, 0, 1, nullptr);
  EXPECT_EQ(locked_stripes, 3u);
  struct {
    u64 block;
    u32 length;
    u64 held;  // start of the lock found; 0: none
  } cases[] = {
      {105, 0, 100},     // an empty range inside a lock conflicts
      {110, 0, 0},       // ... but not at its end
      {100, 0, 100},
      {90, 10, 0},       // ends where the lock begins
      {90, 11, 100},
      {109, 50, 100},
      {0, 60, 0},        // up to the crossing lock
      {0, 61, 60},
      {66, 1, 60},       // found from row 1 through the cross-row bucket
      {60 + 64 * 256, 8, 0},  // row 256 shares row 0's bucket, not its blocks
      {16450, 3, 16452},
      {16400, 40, 0},
      {0, 200, 60},      // several rows: the first lock in row order
      {64 * 257, 4, 0},
  };
  for (const auto& c : cases) {
    stripe_lock* l = lookup(c.block, c.length);
    EXPECT_EQ(l ? l->start : 0, c.held) << c.block << "+" << c.length;
  }
  EXPECT_EQ(lookup(100, 10, 1), nullptr);  // locks are per unit
  for (u64 start : {100, 60, 16452}) unlock_stripe(start, start == 16452 ? 8 : 10, 0, &zktest::unit_record(0));
  EXPECT_EQ(locked_stripes, 0u);
  EXPECT_EQ(lookup(100, 10), nullptr);
}

// A lock taken with an unlock count of 3 needs three unlocks of its start;
// the first two wake nobody. One taken with 0 counts as 1 rather than never
// being released.
TEST_F(StripeLocks, UnlockCountsAndAZeroCountThatIsStillReleased) {
  logical_request owner{};
  lock_stripe_internal(0, 32, 0, 3, &owner);
  physical_request* waiter = locker(8, 8);
  schedule_drive_request(waiter, 1);
  EXPECT_EQ(locked_stripe_waiting, 1u);
  unlock_stripe(0, 32, 0, &zktest::unit_record(0));
  unlock_stripe(0, 32, 0, &zktest::unit_record(0));
  EXPECT_EQ(adapter_->sent_count(), 0u);
  unlock_stripe(0, 32, 0, &zktest::unit_record(0));
  EXPECT_EQ(sent_requests(), std::vector<physical_request*>{waiter});
  EXPECT_EQ(locked_stripe_waiting, 0u);
  EXPECT_NE(lookup(8, 8), nullptr);  // the waiter took its own lock as it left

  lock_stripe_internal(200, 4, 0, 0, &owner);
  unlock_stripe(200, 4, 0, &zktest::unit_record(0));
  EXPECT_EQ(lookup(200, 4), nullptr);
}

// An unlock with another length than the lock was taken with computes the
// other kind of bucket; the lock is found there all the same.
TEST_F(StripeLocks, AnUnlockWithAnotherLengthStillFindsItsLock) {
  lock_stripe_internal(60, 10, 0, 1, nullptr);   // crosses rows
  lock_stripe_internal(130, 70, 0, 1, nullptr);  // crosses rows
  lock_stripe_internal(10, 4, 0, 1, nullptr);    // within row 0
  unlock_stripe(60, 2, 0, &zktest::unit_record(0));
  unlock_stripe(130, 1, 0, &zktest::unit_record(0));
  unlock_stripe(10, 100, 0, &zktest::unit_record(0));
  EXPECT_EQ(locked_stripes, 0u);
}

TEST_F(StripeLocks, UnlockingARangeThatIsNotHeldStopsTheFirmware) {
  lock_stripe_internal(10, 4, 0, 1, nullptr);
  std::thread([] { unlock_stripe(11, 4, 0, &zktest::unit_record(0)); }).detach();
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_EQ(current_lockup_code, LU_REQ_INVALID_STRIPE_TO_UNLOCK);
  EXPECT_TRUE(klog_has("LOCKUP: function=unlock_stripe, file=core/stripe_lock, line=319"));
}

TEST_F(StripeLocks, AnExhaustedLockPoolStopsTheFirmware) {
  for (u32 i = 0; i < STRIPE_LOCKS; ++i) lock_stripe_internal(i * 8, 8, 0, 1, nullptr);
  std::thread([] { lock_stripe_internal(1u << 20, 8, 0, 1, nullptr); }).detach();
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_EQ(current_lockup_code, LU_ASSERTION_ERROR);
  EXPECT_TRUE(klog_has("ASSERT: free_lock_list != NULL, function=lock_stripe_internal, file=core/stripe_lock"));
}

// Waiters leave in arrival order: a lock-taking waiter stays behind an
// earlier one it overlaps while that one is still blocked, and a new
// request does not overtake an earlier waiter it overlaps.
TEST_F(StripeLocks, WaitersAreRestartedInArrivalOrder) {
  logical_request owner{};
  lock_stripe_internal(0, 20, 0, 1, &owner);  // A: [0, 20)
  physical_request* w1 = locker(5, 10);       // [5, 15)
  physical_request* w2 = locker(10, 15);      // [10, 25)
  physical_request* w3 = request(1, 0, 4, false, &done_);
  w3->stripe = 0;
  w3->stripe_length = 4;                      // reads [0, 4) without taking a lock
  for (physical_request* w : {w3, w1, w2}) schedule_drive_request(w, 1);

  // [22, 26) is not locked, but w2 waits for a range overlapping it.
  u32 fair1 = stripe_lock_fairness_counter1;
  physical_request* late = locker(22, 4);
  schedule_drive_request(late, 1);
  EXPECT_EQ(stripe_lock_fairness_counter1, fair1 + 1);
  physical_request* w4 = locker(18, 6);       // [18, 24)
  schedule_drive_request(w4, 1);
  EXPECT_EQ(locked_stripe_waiting, 5u);
  EXPECT_EQ(adapter_->sent_count(), 0u);

  // w3 goes; w1 goes with its lock; w2 is blocked by it; `late` is not
  // under A; w4 is free of locks but stays behind w2, which overlaps it.
  u32 fair2 = stripe_lock_fairness_counter2;
  unlock_stripe(0, 20, 0, &zktest::unit_record(0));
  EXPECT_EQ(sent_requests(), (std::vector<physical_request*>{w3, w1}));
  EXPECT_EQ(stripe_lock_fairness_counter2, fair2 + 1);
  EXPECT_EQ(ldd[0].stripe_wait_head, w2);
  EXPECT_EQ(ldd[0].stripe_wait_tail, w4);

  unlock_stripe(5, 10, 0, &zktest::unit_record(0));
  EXPECT_EQ(sent_requests(), (std::vector<physical_request*>{w3, w1, w2}));
  unlock_stripe(10, 15, 0, &zktest::unit_record(0));  // `late` goes and blocks w4
  EXPECT_EQ(sent_requests(), (std::vector<physical_request*>{w3, w1, w2, late}));
  unlock_stripe(22, 4, 0, &zktest::unit_record(0));
  EXPECT_EQ(sent_requests(), (std::vector<physical_request*>{w3, w1, w2, late, w4}));
  EXPECT_EQ(locked_stripe_waiting, 0u);
  EXPECT_EQ(ldd[0].stripe_wait_head, nullptr);
  EXPECT_EQ(ldd[0].stripe_wait_tail, nullptr);
  EXPECT_EQ(locked_stripes, 1u);  // w4's
}

// A host request waiting behind a flush's lock moves every queued piece of
// that flush into the elevators at once; a second waiter finds the flush
// already raised and moves nothing.
TEST_F(StripeLocks, AHostRequestRaisesTheFlushItWaitsBehind) {
  logical_request* flush = request(0, 0, 1)->logical;  // its physical request is left unsent
  flush->request_type = RT_FLUSH;
  lock_stripe_internal(0, 64, 0, 1, flush);
  std::vector<physical_request*> pieces;
  for (u32 d = 1; d < 4; ++d) {
    physical_request* p = request(d, 100 * d, 8);
    p->logical = flush;
    pieces.push_back(p);
    OS_global_lock_guard g;
    elevator_queue(p, 0);
    EXPECT_EQ(pdd[d].lowP_q_head, p);
  }
  physical_request* host = locker(10, 4);
  host->logical->request_type = RT_HOST;
  u32 before = prioritized_lp_reqs_lock_wait;
  schedule_drive_request(host, 1);
  EXPECT_EQ(flush->request_type & RT_PRIORITIZED, RT_PRIORITIZED);
  EXPECT_EQ(prioritized_lp_reqs_lock_wait, before + 3);
  for (u32 d = 1; d < 4; ++d) {
    EXPECT_EQ(pdd[d].lowP_q_head, nullptr);
    EXPECT_EQ(pdd[d].elev_q_head, pieces[d - 1]);
  }
  physical_request* second = locker(20, 4);
  second->logical->request_type = RT_HOST;
  schedule_drive_request(second, 1);
  EXPECT_EQ(prioritized_lp_reqs_lock_wait, before + 3);
}

// Requests whose data the DMA engine still moves wait, and leave in the
// order they came even when their transfers end in another order.
TEST_F(StripeLocks, RequestsLeaveTheDmaWaitListInArrivalOrder) {
  physical_request* r[3];
  for (u32 i = 0; i < 3; ++i) {
    r[i] = request(1, i * 8, 8);
    r[i]->wcxc_transfer_status.sequence_count = 1;
    schedule_drive_request(r[i], 0);
  }
  EXPECT_EQ(adapter_->sent_count(), 0u);
  r[2]->wcxc_transfer_status.sequence_count = 0;
  r[1]->wcxc_transfer_status.sequence_count = 0;
  process_ready_physicals(nullptr);
  EXPECT_EQ(adapter_->sent_count(), 0u);  // r[0] still moves
  r[0]->wcxc_transfer_status.sequence_count = 0;
  u32 processed = physicals_processed;
  process_ready_physicals(nullptr);
  EXPECT_EQ(sent_requests(), (std::vector<physical_request*>{r[0], r[1], r[2]}));
  EXPECT_EQ(physicals_processed, processed + 3);
  EXPECT_EQ(wait_physical_head, nullptr);
}

struct RouteCase {
  const char* what;
  u8 member_state;       // unit_drive_state of the member (drive 1)
  u8 spare_state;        // of its spare (drive 3), or 255: no spare mapped
  bool write;
  u8 volume_state;
  int sent_to;           // drive the request goes to, or -1 when it completes at once
  u8 driver_status;      // of a request completed at once
  u8 level = FT_RAID0;   // the unit's fault tolerance
};

const RouteCase kRoutes[] = {
    {"good member", 0, 255, false, VOL_STATE_OK, 1, 0},
    {"write to a failed member of a degraded mirror", 1, 255, true, VOL_STATE_DEGRADED, -1, 2, FT_RAID1},
    {"write to a failed member of a RAID 0 unit left degraded", 1, 255, true, VOL_STATE_DEGRADED, -1, 4},
    {"write to a failed member of a failed unit", 1, 255, true, VOL_STATE_FAILED, -1, 4},
    {"read from a failed member", 1, 255, false, VOL_STATE_DEGRADED, -1, 4},
    {"read from a member being rebuilt", 2, 255, false, VOL_STATE_DEGRADED, -1, 4},
    {"write to a member being rebuilt", 2, 255, true, VOL_STATE_DEGRADED, 1, 0},
    {"failed member, good spare", 1, 0, false, VOL_STATE_OK, 3, 0},
    {"good member, spare being rebuilt: read", 0, 2, false, VOL_STATE_OK, 1, 0},
    {"good member, spare being rebuilt: write", 0, 2, true, VOL_STATE_OK, 3, 0},
    {"good member, failed spare: write", 0, 1, true, VOL_STATE_OK, 1, 0},
};

// The drive a request of a member goes to by the unit's drive states, or
// its completion without a drive.
TEST_F(StripeLocks, RequestsGoToTheDriveThatHoldsTheirData) {
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.what);
    logical_data& ld = zktest::unit_record(0);
    ld.volume_state = c.volume_state;
    // Only redundancy carries a write to a failed member: a RAID 0 unit has
    // none, whatever its state.
    ld.fault_tolerance = c.level;
    for (u32 d = 0; d < 256; ++d) ld.spare_map[d] = static_cast<u8>(d), ld.unit_drive_state[d] = 0;
    ld.unit_drive_state[1] = c.member_state;
    if (c.spare_state != 255) {
      ld.spare_map[1] = 3;
      ld.unit_drive_state[3] = c.spare_state;
    }
    Completions done;
    physical_request* p = request(1, 0, 8, c.write, &done);
    u32 sent = adapter_->sent_count();
    schedule_drive_request(p, 0);
    if (c.sent_to < 0) {
      EXPECT_EQ(adapter_->sent_count(), sent);
      ASSERT_TRUE(eventually([&] { return done.count == 1; }));
      EXPECT_EQ(done.failed, c.driver_status > 3 ? 1u : 0u);
    } else {
      ASSERT_EQ(adapter_->sent_count(), sent + 1);
      EXPECT_EQ(adapter_->last_sent().drive, static_cast<u32>(c.sent_to));
      adapter_->complete(p);
    }
  }
}

TEST_F(StripeLocks, AnUnknownOperationTypeStopsTheFirmware) {
  physical_request* p = request(1, 0, 8);
  p->operation_type = RECOVER_OPERATION_POTENTIAL;
  std::thread([p] { schedule_drive_request(p, 0); }).detach();
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_EQ(current_lockup_code, LU_REQ_INVALID_PHYSICAL_OP);
  EXPECT_TRUE(klog_has("file=core/schedule_drive_request"));
}

}  // namespace
