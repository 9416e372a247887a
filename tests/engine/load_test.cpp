// The engine under load: several tasks schedule overlapping, stripe-locked
// drive requests at once, the adapter answers them after random delays and
// in random order, and every request goes the whole way through locks,
// elevators and completion, leaving nothing behind.
#include <random>

#include "core/ldd.h"
#include "engine_fixture.h"
#include "kernel/completion.h"

namespace {

using enginetest::Completions;
using enginetest::EngineTest;

constexpr u32 kTasks = 4;
constexpr u32 kBatches = 6;
constexpr u32 kBatch = 10;
constexpr u32 kDrives = 4;
constexpr u32 kRowBlocks = 64;

struct Load {
  EngineTest* test;
  u32 seed;
  Completions done;
  completion finished;
};

// True when the elevator of the drive keeps each of its two sweeps in block order.
bool elevator_sorted(u32 drive) {
  const pdd_record& q = pdd[drive];
  for (const physical_request* r = q.elev_q_head; r && r->elevator_down; r = r->elevator_down)
    if (r != q.sweep_end && r->elevator_down->block < r->block) return false;
  return true;
}

std::atomic<u32> g_unsorted{0}, g_unlocked_sends{0}, g_queued_sends{0};
// How busy it got: the most requests queued at a drive and waiting for locks.
std::atomic<u32> g_most_queued{0}, g_most_waiting{0};

void check_send(physical_request* r) {
  // The adapter is called under the global lock: the queues stand still.
  u32 d = r->actual_drive;
  if (!elevator_sorted(d)) ++g_unsorted;
  if (r->elevator_down) ++g_queued_sends;
  if (r->stripe_operation && !stripe_locked(r)) ++g_unlocked_sends;
  if (pdd[d].queued > g_most_queued) g_most_queued = pdd[d].queued;
  if (locked_stripe_waiting > g_most_waiting) g_most_waiting = locked_stripe_waiting;
}

int run_load(void* arg) {
  auto* load = static_cast<Load*>(arg);
  std::mt19937 random(load->seed);
  for (u32 b = 0; b < kBatches; ++b) {
    u32 target = load->done.count + kBatch;
    for (u32 i = 0; i < kBatch; ++i) {
      u32 drive = random() % kDrives;
      u64 lba = random() % 512;
      u32 blocks = 1 + random() % 96;  // some cross a row
      physical_request* p = load->test->request(drive, lba, blocks, random() % 2, &load->done);
      if (random() % 4) {
        p->stripe = lba;
        p->stripe_length = blocks;
        p->stripe_operation = 1;
        p->unlock_count = 1;
        p->sequence = p;  // its completion releases the lock
      }
      schedule_drive_request(p, 1);
    }
    while (load->done.count < target) msleep(1);
  }
  complete(&load->finished);
  return 0;
}

TEST_F(EngineTest, EveryRequestIsLockedQueuedSentCompletedAndUnlocked) {
  zktest::set_configuration_loaded(true);
  logical_data& unit = zktest::unit_record(0);
  std::memset(&unit, 0, sizeof unit);
  unit.volume_state = VOL_STATE_OK;
  unit.blocks_per_row = kRowBlocks;
  for (u32 d = 0; d < 256; ++d) unit.spare_map[d] = static_cast<u8>(d);
  for (u32 d = 0; d < kDrives; ++d) adapter_->add_drive(d, PAL_DEVICE_SAS, 3);
  adapter_->on_send = check_send;
  adapter_->set_delays(3);
  adapter_->set_mode(zktest::TestAdapter::Mode::Background);
  u32 physicals = physical_requests_available();
  u32 logicals = logical_requests_available();

  Load loads[kTasks];
  for (u32 t = 0; t < kTasks; ++t) {
    loads[t].test = this;
    loads[t].seed = 17 + t;
    init_completion(&loads[t].finished);
    wake_up_process(kthread_create(run_load, &loads[t], "load%u", t));
  }
  for (Load& l : loads) wait_for_completion(&l.finished);

  u32 total = 0;
  for (Load& l : loads) {
    total += l.done.count;
    EXPECT_EQ(l.done.failed, 0u);
  }
  EXPECT_EQ(total, kTasks * kBatches * kBatch);
  EXPECT_EQ(adapter_->sent_count(), total);
  EXPECT_EQ(g_unsorted, 0u) << "an elevator lost its block order";
  EXPECT_EQ(g_queued_sends, 0u) << "a request was sent while still queued";
  EXPECT_EQ(g_unlocked_sends, 0u) << "a lock-taking request was sent without its lock";
  EXPECT_GT(g_most_queued, 1u) << "the load never queued at a drive";
  EXPECT_GT(g_most_waiting, 1u) << "the load never waited for a lock";
  // The last completions give their requests back just after they count.
  for (int i = 0; i < 1000 && physical_requests_available() != physicals; ++i) kernel().sleep(1);
  OS_global_lock_guard g;
  EXPECT_EQ(locked_stripes, 0u);
  EXPECT_EQ(locked_stripe_waiting, 0u);
  EXPECT_EQ(ldd[0].stripe_wait_head, nullptr);
  for (u32 d = 0; d < kDrives; ++d) {
    EXPECT_EQ(pdd[d].queued, 0u) << d;
    EXPECT_EQ(pdd[d].outstanding, 0u) << d;
    EXPECT_EQ(pdd[d].elev_q_head, nullptr) << d;
    EXPECT_EQ(pdd[d].huge, 0u) << d;
  }
  EXPECT_EQ(IoPathVars.timeout_head, nullptr);
  EXPECT_EQ(IoPathVars.physicals_outstanding, 0u);
  EXPECT_EQ(physical_requests_available(), physicals);
  EXPECT_EQ(logical_requests_available(), logicals);
}

}  // namespace
