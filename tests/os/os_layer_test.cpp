// The firmware's OS layer: event slots, mailboxes, mutexes, the byte pool,
// timers and the global lock.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "cli/uart.h"
#include "kernel/completion.h"
#include "kernel/sched.h"
#include "os/os.h"
#include "zkplat/kernel.h"

namespace {

// Exercises the OS layer against a simulated kernel that each test builds for itself before its
// first OS call. Timing is checked by reading jiffies around a call, and refusals by return code
// or kernel log. Tests that need another thread share a struct on their own stack with it and wait
// for its last completion, so the struct outlives its users. Most run at a scale of 200; the two
// timer tests use 1e-6 and move time by hand, which makes tick counts exact.
zkplat::KernelConfig fast() {
  zkplat::KernelConfig c;
  c.scale = 200;
  return c;
}

TEST(EventSlots, EverySetIsCountedAndBadSlotsAreRefused) {
  zkplat::Kernel k(fast());
  u32 group = 99;
  ASSERT_EQ(OS_event_flags_create(&group, "g"), OS_SUCCESS);
  EXPECT_EQ(group, 0u);
  EXPECT_EQ(OS_num_thread_events, 18);
  // Two sets are kept as two wake-ups, and each serves one of the waits below. Were the slot a
  // plain flag, the second wait would already time out.
  OS_event_flags_set(nullptr, 17, 0);
  OS_event_flags_set(nullptr, 17, 0);
  u32 actual = 0;
  EXPECT_EQ(OS_event_flags_get(nullptr, 17, 0, &actual, 1), OS_SUCCESS);
  EXPECT_EQ(actual, 17u);
  EXPECT_EQ(OS_event_flags_get(nullptr, 17, 0, &actual, 1), OS_SUCCESS);
  // A third wait finds nothing: the time-out of 1 is ten ticks.
  unsigned long before = jiffies;
  EXPECT_EQ(OS_event_flags_get(nullptr, 17, 0, &actual, 1), OS_NO_EVENTS);
  EXPECT_GE(static_cast<unsigned long>(jiffies) - before, 10u);
  // The 18 slots are numbered 0 to 17, so 18 is the first bad one. It returns the same code as a
  // time-out; the log line tells them apart.
  EXPECT_EQ(OS_event_flags_get(nullptr, 18, 0, &actual, 1), OS_NO_EVENTS);
  EXPECT_TRUE(k.klog().contains("OS_event_flags_get: invalid requested_flags ask for 18"));
}

TEST(Mailboxes, CarryWakeUpsOnly) {
  zkplat::Kernel k(fast());
  u32 n = 99;
  char buf[24];
  ASSERT_EQ(OS_queue_create(&n, "PARSE", 4, buf, sizeof buf), OS_SUCCESS);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(k.klog().contains("OS_queue_create for PARSE successful, mailbox_number is 0, msgid is 0"));
  // The send comes before anyone waits, yet the receive succeeds with a wait of 0: the wake-up is
  // kept until it is taken.
  OS_queue_send(n, nullptr, 0);
  EXPECT_EQ(OS_queue_receive(n, nullptr, 0), OS_SUCCESS);
}

// The handshake runs held, release, done. The holder signals done only after putting the mutex
// back, so the test's next attempt without waiting cannot find it still held.
struct Holder {
  OS_mutex* m;
  completion held, release, done;
};

int hold_mutex(void* arg) {
  auto* h = static_cast<Holder*>(arg);
  OS_mutex_get(h->m, OS_WAIT_FOREVER);
  complete(&h->held);
  wait_for_completion(&h->release);
  OS_mutex_put(h->m);
  complete(&h->done);
  return 0;
}

TEST(Mutex, BoundedAttemptsOnAHeldMutexReturnNoEvents) {
  zkplat::Kernel k(fast());
  OS_mutex m{};
  ASSERT_EQ(OS_mutex_create(&m, "m"), OS_SUCCESS);
  Holder h{&m, {}, {}, {}};
  init_completion(&h.held);
  init_completion(&h.release);
  init_completion(&h.done);
  wake_up_process(kthread_create(hold_mutex, &h, "holder"));
  wait_for_completion(&h.held);
  unsigned long before = jiffies;
  // A positive count is a number of attempts, so 3 costs at least three ticks and ends in
  // OS_NO_EVENTS. A count of 0 tries without waiting and reports OS_FAILURE instead.
  EXPECT_EQ(OS_mutex_get(&m, 3), OS_NO_EVENTS);
  EXPECT_GE(static_cast<unsigned long>(jiffies) - before, 3u);  // a tick's sleep after each attempt
  EXPECT_EQ(OS_mutex_get(&m, 0), OS_FAILURE);
  complete(&h.release);
  wait_for_completion(&h.done);
  EXPECT_EQ(OS_mutex_get(&m, 0), OS_SUCCESS);
  OS_mutex_put(&m);
  EXPECT_EQ(OS_mutex_delete(&m), OS_SUCCESS);
  EXPECT_EQ(OS_mutex_delete(&m), OS_FAILURE);
  EXPECT_EQ(OS_mutex_get(nullptr, 0), OS_FAILURE);
  EXPECT_TRUE(k.klog().contains("<4>zkcv: Cannot get mutex"));
}

TEST(BytePool, SmallAllocationsComeFromTheBlockPoolOnly) {
  zkplat::Kernel k(fast());
  OS_byte_pool pool{};
  OS_byte_pool_create(&pool, "MEM_LPRAM", nullptr, 0x1FE8000);
  static void* blocks[OS_POOL_BLOCKS];
  for (u32 i = 0; i < OS_POOL_BLOCKS; ++i) ASSERT_EQ(OS_byte_allocate(&pool, &blocks[i], 100), 0) << i;
  void* extra = nullptr;
  EXPECT_EQ(OS_byte_allocate(&pool, &extra, 100), 1);  // the 1,201st fails
  EXPECT_TRUE(k.klog().contains("zknrd: OS_byte_alloc: 100 alloc failed for memory type 0x0"));
  void* big = nullptr;
  EXPECT_EQ(OS_byte_allocate(&pool, &big, 100000), 0);  // large ones use virtual memory
  EXPECT_EQ(OS_byte_free(blocks[7]), OS_SUCCESS);
  EXPECT_EQ(OS_byte_allocate(&pool, &extra, 100), 0);
  EXPECT_EQ(extra, blocks[7]);  // the lowest free block
  // The count covers both kinds of memory: 1,200 pool blocks plus the large one. The refused
  // request added nothing.
  EXPECT_EQ(dmo_count, OS_POOL_BLOCKS + 1);
  free_dm();
  EXPECT_EQ(dmo_count, 0u);
}

TEST(BytePool, FreeRefusesPointersItDidNotHandOut) {
  zkplat::Kernel k(fast());
  OS_byte_pool pool{};
  OS_byte_pool_create(&pool, "MEM_LPRAM", nullptr, 0x1FE8000);
  void* small = nullptr;
  void* big = nullptr;
  ASSERT_EQ(OS_byte_allocate(&pool, &small, 64), 0);
  ASSERT_EQ(OS_byte_allocate(&pool, &big, 70000), 0);
  // Both pointers lie inside live allocations but are not their starts. Adding 4096 keeps big's
  // position within a 4 KiB page, so alignment alone cannot make a pointer acceptable.
  EXPECT_EQ(OS_byte_free(static_cast<char*>(small) + 32), OS_FAILURE);
  EXPECT_EQ(OS_byte_free(static_cast<char*>(big) + 4096), OS_FAILURE);
  EXPECT_EQ(OS_byte_free(small), OS_SUCCESS);
  EXPECT_EQ(OS_byte_free(small), OS_FAILURE);  // twice
  EXPECT_EQ(OS_byte_free(big), OS_SUCCESS);
  EXPECT_EQ(dmo_count, 0u);
}

// The emergency pool is made by the first allocation only: once it could
// not be had, later allocations take virtual memory and do not try again.
TEST(BytePool, APoolThatCannotBeHadIsNotTriedAgain) {
  zkplat::Kernel k(fast());
  OS_byte_pool pool{};
  OS_byte_pool_create(&pool, "MEM_LPRAM", nullptr, 0x1FE8000);
  k.faults().arm("vmalloc", 1);  // the pool's own allocation
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(OS_byte_allocate(&pool, &first, 100), 0);
  ASSERT_EQ(OS_byte_allocate(&pool, &second, 100), 0);
  EXPECT_EQ(byte_pool_created, 0u);
  EXPECT_EQ(k.klog().count("Could not allocate static pool for OOM conditions"), 1u);
  // The header lies directly in front of the pointer handed out. An index of -1 marks virtual
  // memory, where pool blocks carry their position in the pool.
  EXPECT_EQ((static_cast<OS_block_header*>(second) - 1)->block_index, -1);
  free_dm();
  OS_free_byte_pool();
}

// Eight threads fill one row each, so the rows need no lock. Waiting on go makes their first
// allocations coincide, and left lets the last one to finish signal done.
struct FirstAllocations {
  OS_byte_pool* pool;
  void* blocks[8][50];
  std::atomic<int> left{8};
  completion go, done;
};

int allocate_fifty(void* arg) {
  auto* f = static_cast<FirstAllocations*>(arg);
  static std::atomic<int> next{0};
  int me = next++;
  wait_for_completion(&f->go);
  for (auto& b : f->blocks[me]) OS_byte_allocate(f->pool, &b, 64);
  if (--f->left == 0) complete(&f->done);
  return 0;
}

// Allocations that all come first share the one pool made for them.
TEST(BytePool, ConcurrentFirstAllocationsMakeOnePool) {
  zkplat::Kernel k(fast());
  OS_byte_pool pool{};
  OS_byte_pool_create(&pool, "MEM_LPRAM", nullptr, 0x1FE8000);
  FirstAllocations f;
  f.pool = &pool;
  init_completion(&f.go);
  init_completion(&f.done);
  for (int i = 0; i < 8; ++i) wake_up_process(kthread_create(allocate_fifty, &f, "allocator"));
  // complete_all also lets through a thread that reaches its wait after this call; a single
  // complete would release one thread only.
  complete_all(&f.go);
  wait_for_completion(&f.done);
  ASSERT_EQ(byte_pool_created, 1u);
  std::set<void*> distinct;
  for (auto& row : f.blocks)
    for (void* b : row) {
      ASSERT_NE(b, nullptr);
      distinct.insert(b);
      auto* h = static_cast<OS_block_header*>(b) - 1;
      // A header must sit at its index times the block size from the start of the pool: index 3 is
      // three blocks in. A block from a second pool would fail this.
      EXPECT_EQ(reinterpret_cast<u8*>(h), byte_pool + static_cast<u32>(h->block_index) * OS_POOL_BLOCK_SIZE);
    }
  EXPECT_EQ(distinct.size(), 400u);
  EXPECT_EQ(dmo_count, 400u);
  EXPECT_EQ(k.klog().count("Could not allocate static pool"), 0u);
  free_dm();
  OS_free_byte_pool();
}

TEST(BytePool, OnlyTheGeneralPoolNameIsAccepted) {
  zkplat::Kernel k(fast());
  OS_byte_pool pool{};
  // The 7 is a marker. A refused name still returns OS_SUCCESS, so the untouched type and the log
  // line are what show the refusal.
  pool.type = 7;
  EXPECT_EQ(OS_byte_pool_create(&pool, "MEM_OTHER", nullptr, 0), OS_SUCCESS);
  EXPECT_EQ(pool.type, 7);
  EXPECT_TRUE(k.klog().contains("nrd: OS_byte_pool_create: invalid pool name MEM_OTHER"));
}

std::atomic<int> g_fired{0};
// Adds its argument instead of counting, so with an argument of 5 a total of 5 proves both that
// the timer fired once and that the argument arrived.
void on_timer(u32 arg) { g_fired += static_cast<int>(arg); }
std::atomic<int> g_seconds{0};
void on_second(u32) { ++g_seconds; }

TEST(Timers, RequestTimerCallRoundsToTicks) {
  zkplat::KernelConfig c;
  c.scale = 1e-6;  // firmware time stands still unless skipped
  zkplat::Kernel k(c);
  OS_timer tick{};
  ASSERT_EQ(OS_timer_create(&tick, "TOTimer", on_second, 0, 100, 100), OS_SUCCESS);
  OS_timer t{};
  OS_timer_create(&t, "one-shot", on_timer, 5, 0, 0);
  struct Case {
    u32 us;
    unsigned long ticks;
  };
  // A tick is 10 ms. The expected values fit dropping to whole milliseconds and then rounding up
  // to ticks: 10001 us is 10 ms, so 1 tick; 21000 us is 21 ms, so 3; 999 us is 0 ms, so 0.
  for (Case cs : {Case{15000, 2}, Case{999, 0}, Case{10000, 1}, Case{10001, 1}, Case{21000, 3}}) {
    g_fired = 0;
    unsigned long now = jiffies;
    ASSERT_EQ(OS_RequestTimerCall(&t, cs.us), OS_SUCCESS);
    EXPECT_EQ(t.timer.expires - now, cs.ticks) << cs.us;
    k.skip(50);
    EXPECT_EQ(g_fired.load(), 5) << cs.us;
  }
  OS_timer_deactivate(&tick);
  EXPECT_EQ(tmr_running, 0u);
}

TEST(Timers, TheTickCountsJiffiesAndCallsBackOnceASecond) {
  zkplat::KernelConfig c;
  c.scale = 1e-6;
  zkplat::Kernel k(c);
  g_seconds = 0;
  OS_timer tick{};
  ASSERT_EQ(OS_timer_create(&tick, "TOTimer", on_second, 0, 100, 100), OS_SUCCESS);
  u32 before = OS_time_get();
  // 5,000 ms is 500 ticks, and one callback per 100 ticks makes five.
  k.skip(5000);
  EXPECT_EQ(OS_time_get() - before, 500u);
  EXPECT_EQ(g_seconds.load(), 5);
  // Stopping another timer leaves the tick running.
  OS_timer other{};
  OS_timer_create(&other, "other", on_timer, 1, 0, 0);
  OS_timer_deactivate(&other);
  k.skip(1000);
  EXPECT_EQ(g_seconds.load(), 6);
  OS_timer_deactivate(&tick);
  k.skip(2000);
  EXPECT_EQ(g_seconds.load(), 6);
}

TEST(GlobalLock, NestedTakesAndOneRelease) {
  zkplat::Kernel k(fast());
  OS_InitializeSpinLock(&nrd_lock);
  EXPECT_EQ(OS_interrupt_status_get(), 1u);
  // The lock word is 1 when free and 0 when held. The second take by the same owner neither blocks
  // nor is counted: one enable gives the lock up completely.
  OS_int_global_disable();
  OS_int_global_disable();
  EXPECT_EQ(OS_interrupt_status_get(), 0u);
  EXPECT_EQ(nrd_lock.lock, 0u);
  OS_int_global_enable();
  EXPECT_EQ(OS_interrupt_status_get(), 1u);
  EXPECT_EQ(nrd_lock.lock, 1u);
  EXPECT_EQ(nrd_lock.owner, OS_SPINLOCK_NO_OWNER);
  OS_int_global_enable();  // not held: nothing changes
  EXPECT_EQ(nrd_lock.lock, 1u);
  OS_interrupt_control(5, 0);
  EXPECT_TRUE(k.klog().contains("nrd: OS_interrupt_control: Unknown flag"));
}

struct Counter {
  long value = 0;
  std::atomic<int> left{4};
  completion done;
};

int add_under_lock(void* arg) {
  auto* c = static_cast<Counter*>(arg);
  for (int i = 0; i < 5000; ++i) {
    OS_global_lock_guard g;
    // Read and write are separate steps, so without the guard two threads could read the same
    // value and lose an addition. Four threads times 5,000 rounds gives the 20,000 expected.
    long v = c->value;
    c->value = v + 1;
  }
  if (--c->left == 0) complete(&c->done);
  return 0;
}

TEST(GlobalLock, ExcludesAcrossThreads) {
  zkplat::Kernel k(fast());
  OS_InitializeSpinLock(&nrd_lock);
  Counter c;
  init_completion(&c.done);
  for (int i = 0; i < 4; ++i) wake_up_process(kthread_create(add_under_lock, &c, "adder"));
  wait_for_completion(&c.done);
  EXPECT_EQ(c.value, 20000);
}

}  // namespace

#include "zk_nrd/zknrd_pci.h"

namespace {

struct Stall {
  u32 us;
  unsigned long ticks = 0;
  completion done;
};

int stall_thread(void* arg) {
  auto* s = static_cast<Stall*>(arg);
  // The time is taken on the stalling thread itself, so creating and waking the thread does not
  // count towards the ticks.
  unsigned long before = jiffies;
  OS_StallExecution(s->us);
  s->ticks = static_cast<unsigned long>(jiffies) - before;
  complete(&s->done);
  return 0;
}

TEST(Stall, LongStallsSleepAtLeastTheTimeAsked) {
  zkplat::Kernel k(fast());
  found_sas_adapter = 1;
  Stall s{25000, 0, {}};
  init_completion(&s.done);
  wake_up_process(kthread_create(stall_thread, &s, "staller"));
  wait_for_completion(&s.done);
  EXPECT_GE(s.ticks, 3u);  // 25 ms is three whole ticks, never two
}

std::atomic<int> g_stalled{0};
timer_list g_stall_timer;
void stall_in_timer(unsigned long) {
  OS_StallExecution(20000);  // must busy-wait here: sleeping is not allowed
  ++g_stalled;
}

TEST(Stall, StallsWhereSleepingIsNotAllowedSpin) {
  zkplat::Kernel k(fast());
  found_sas_adapter = 1;
  setup_timer(&g_stall_timer, stall_in_timer, 0);
  mod_timer(&g_stall_timer, jiffies + 1);
  k.sleep(200);
  EXPECT_EQ(g_stalled.load(), 1);
}

}  // namespace
