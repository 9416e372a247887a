// The console's queue and stripe-lock sections on a booted machine: what
// host writes held by a slow drive leave on the queues, the oldest-request
// lines with and without request ages, and the stripe-lock checks against
// lock records damaged in their own pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "cli/show_printers.h"
#include "cli/uart.h"
#include "halapi/hal_dma_callback.h"
#include "os/os.h"
#include "parse/recover_internal.h"
#include "resource/physical_request.h"
#include "raid/stripe_lock.h"
#include "tasks/io_path.h"
#include "support/eventually.h"
#include "support/sim_cli.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "support/volume_system.h"
#include "zkplat/threads.h"

namespace {

using zktest::has;

// Whether a listed request's age (" T=seconds") lies in [low, high).
bool age_between(const std::string& line, double low, double high) {
  size_t at = line.find(" T=");
  if (at == std::string::npos) return false;
  double t = std::strtod(line.c_str() + at + 3, nullptr);
  return t >= low && t < high;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (has(l, part)) out.push_back(l);
  return out;
}

class CliQueues : public zktest::SimTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(zktest::volume_machine(3, 64ull << 20, zkplat::Clock::kJump)), 0);
    ASSERT_TRUE(boot_commands_done());
    // RAID 5 over three drives, strips of 16 blocks: rows of 0x20 blocks.
    ASSERT_NE(run("create 5 0,1,2 16M 16").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    // The first write after start-up saves the configuration to the
    // drives: it is done before a drive is made slow.
    ASSERT_EQ(run("write 0:0:0:0 100 1 1"), "wrote 1 blocks\n");
    // Once the host goes quiet after start-up, the background task's
    // monitoring pass sends each drive a few commands, a drive a pass, and
    // takes console lines only between its passes. A drive made slow under
    // that pass would hold the task, and the console line a test waits for,
    // for some 5 s a command and longer than the console waits (20 s): the
    // pass is let finish before any drive is made slow.
    ASSERT_TRUE(zktest::eventually(kernel(), [] { return !mon_perf_needed && !mon_perf_running; }));
  }
};

TEST_F(CliQueues, HeldWritesShowOnTheUnitAndDriveQueues) {
  std::string idle = console("show queues");
  EXPECT_EQ(idle.rfind("   cmd_request_q_head    (list *) = 0x0000000000000000\n", 0), 0u) << idle;
  for (const char* l : {"   Retry_QHead           (lreq *) = 0x0000000000000000\n",
                        "   queued_for_dispatch   (lreq *) = 0x0\n",
                        "   outstanding_physicals (preq *) = 0x0000000000000000\n",
                        "   Phys_CompleteQHead    (preq *) = 0x0000000000000000\n"})
    EXPECT_TRUE(has(idle, l)) << l;
  EXPECT_TRUE(has(idle, "(* Oldest request & elapsed time calculation requires lreq logging & PMS to be enabled)\n"));
  EXPECT_FALSE(has(idle, "Logical unit queues:")) << idle;
  EXPECT_FALSE(has(idle, "Physical drive queue depths:")) << idle;
  EXPECT_FALSE(has(idle, "active_recover_request")) << "none is active";

  // A list that comes back on itself: the walk stops at the pool's size and
  // says so once.
  static logical_request looped;
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    looped = logical_request{};
    looped.dma_next = &looped;
    dma_wait_logicals = &looped;
  }
  std::string loop = console("show queues");
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    dma_wait_logicals = nullptr;
  }
  EXPECT_EQ(occurrences(loop, "   *** dma_w_l: list longer than its pool\n"), 1u) << loop;

  // Four writes of one range: the first holds the row's stripe lock while
  // its read of drive 1 takes 5 s, the others wait for the lock.
  ASSERT_EQ(run("latency 1 5000"), "ok\n");
  std::string held, all;
  {
    zkplat::KernelEntry in;  // firmware time moves only while the console waits
    ASSERT_EQ(run("submit 0:0:0:0 write 0 8 4"), "submitted 4\n");
    // The PARSE task takes the host's commands one a pass.
    ASSERT_TRUE(zktest::eventually(kernel(), [] { return IoPathVars.unit_host_requests[0] == 4; }, 1000));
    held = console("show queues");
    all = console("show queues all");
  }
  EXPECT_TRUE(has(held, "\nLogical unit queues:\n"
                        "    ActHostReqs CacheRetries FlushReqs  STLHashTbl STWaitHead RtWRamHead\n"
                        "    ----------- ------------ ---------  ---------- ---------- ----------\n"
                        "U00           4            0         0  0x"))
      << held;
  EXPECT_TRUE(has(held, "\nPhysical drive queue depths:\n")) << held;
  std::vector<std::string> d1 = lines_with(held, "D001      0     0    0    0     0     0    0      1  ");
  EXPECT_EQ(d1.size(), 1u) << held;
  EXPECT_FALSE(has(held, "Physical drive queue head pointers")) << "nothing queued at the drive, one outstanding";
  EXPECT_FALSE(has(held, "   * ")) << "without ages only the full listing shows requests: " << held;

  EXPECT_TRUE(has(all, "\nLogicals waiting on queues (*):\n")) << all;
  EXPECT_TRUE(has(all, "   * st_lock[U00] depth=1 , SL(b=0x000000000 c=0x0020) LR(op=0x30 b=0x000000000 c=0x008 t=0x"))
      << all;
  std::vector<std::string> waits = lines_with(all, "   * st_wait[D");
  ASSERT_EQ(waits.size(), 3u) << all;
  for (size_t i = 0; i < waits.size(); ++i)
    EXPECT_TRUE(has(waits[i], "depth=" + std::to_string(i + 1) + " , PR=0x")) << waits[i];
  std::vector<std::string> outstanding = lines_with(all, "   * outst_phys[D001] depth=1 , PR=0x");
  ASSERT_EQ(outstanding.size(), 1u) << all;
  EXPECT_TRUE(has(outstanding[0], "(op=0x28 b=0x000000000 c=0x008) LR(v=0 b=0x000000000 t=0x")) << outstanding[0];
  unsigned timeout = 0;
  size_t to = outstanding[0].find(" TO=");
  ASSERT_NE(to, std::string::npos);
  ASSERT_EQ(std::sscanf(outstanding[0].c_str() + to, " TO=%u", &timeout), 1);
  EXPECT_GT(timeout, 0u) << "seconds left before the request times out";
  EXPECT_TRUE(has(all, "\nPhysicals waiting on elevator queues (*):\n")) << all;

  std::string locks = console("show stripe_locks");
  EXPECT_TRUE(has(locks, "\nU00 locked stripes:\n  0x")) << locks.substr(0, 400);
  EXPECT_TRUE(has(locks, " idx=0x") && has(locks, " U=00 ST=0x000000000 L=0020 u_c=")) << locks.substr(0, 400);
  EXPECT_TRUE(has(locks, "(blk=0x000000000, L=0x0008)\n")) << locks.substr(0, 400);
  EXPECT_FALSE(has(locks, " *** ")) << locks.substr(0, 400);
  EXPECT_FALSE(has(locks, "Lost stripe locks")) << locks.substr(0, 400);

  std::string drained = run("drain");
  EXPECT_EQ(drained, "command 0: status 0\ncommand 1: status 0\ncommand 2: status 0\ncommand 3: status 0\n");
  EXPECT_FALSE(has(console("show queues"), "Logical unit queues:"));

  EXPECT_EQ(run("drain"), "nothing outstanding\n");
  for (const char* bad : {"submit", "submit 0:0:0:0 erase 0 8", "submit 0:0:0:0 read 0 0", "submit 0:0:0:0 read 0 257",
                          "submit 0:0:0:0 read 0 8 65", "submit 0:0:0 read 0 8", "drain now"})
    EXPECT_EQ(run(bad).rfind("error: usage: ", 0), 0u) << bad;
  EXPECT_EQ(run("submit 0:0:0:5 read 0 8"), "error: no device 0:0:0:5\n");
  EXPECT_EQ(run("drain"), "nothing outstanding\n") << "nothing was sent";
}

// A 16-byte command shows its 64-bit first block and 32-bit count.
TEST_F(CliQueues, SixteenByteCommandsShowTheirBlockAndCount) {
  static physical_request verify;
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    verify = physical_request{};
    verify.drive = 2;
    const u8 cdb[16] = {0x8F, 0, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0, 0, 0x01, 0x10, 0, 0};
    std::copy(std::begin(cdb), std::end(cdb), verify.cdb);
    verify.cdb_length = 16;
    recover_q_head = &verify;
  }
  std::string all = console("show queues all");
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    recover_q_head = nullptr;
  }
  std::vector<std::string> lines = lines_with(all, "   * recover_q[D002] depth=1 , PR=0x");
  ASSERT_EQ(lines.size(), 1u) << all;
  EXPECT_TRUE(has(lines[0], "(op=0x8F b=0x123456789 c=0x110)")) << lines[0];
}

// With performance statistics and request logging on, host requests carry
// their arrival time: the section shows only the oldest request of each
// list, at the list's whole depth, and no note.
TEST_F(CliQueues, WithAgesOnlyTheOldestOfAListShows) {
  console("log lreq 100 wrap");  // switches performance statistics on as well
  ASSERT_EQ(run("latency 1 5000"), "ok\n");
  std::string oldest;
  {
    zkplat::KernelEntry in;
    ASSERT_EQ(run("submit 0:0:0:0 write 0 8 4"), "submitted 4\n");
    ASSERT_TRUE(zktest::eventually(kernel(), [] { return IoPathVars.unit_host_requests[0] == 4; }, 1000));
    ASSERT_EQ(run("skip 1"), "ok\n");
    oldest = console("show queues");
  }
  EXPECT_TRUE(has(oldest, "\nOldest waiting logicals:\n")) << oldest;
  EXPECT_TRUE(has(oldest, "\nOldest waiting physicals:\n")) << oldest;
  EXPECT_FALSE(has(oldest, "(* Oldest request")) << oldest;
  std::vector<std::string> waits = lines_with(oldest, "   * st_wait[D");
  ASSERT_EQ(waits.size(), 1u) << oldest;
  EXPECT_TRUE(has(waits[0], " depth=3 , PR=0x")) << waits[0];
  // At least the second skipped, and less than the held drive's latency
  // (how much more passed depends on how long the submission took).
  EXPECT_TRUE(age_between(waits[0], 1.0, 5.0)) << waits[0];
  std::vector<std::string> locked = lines_with(oldest, "   * st_lock[U00] depth=1 , ");
  ASSERT_EQ(locked.size(), 1u) << oldest;
  EXPECT_TRUE(age_between(locked[0], 1.0, 5.0)) << locked[0];
  EXPECT_EQ(lines_with(oldest, "   * outst_phys[D001] depth=1 , ").size(), 1u) << oldest;
  EXPECT_EQ(run("drain").find("status 0\ncommand 1: status 0\ncommand 2: status 0\ncommand 3: status 0\n"),
            std::string("command 0: ").size());
}

// The checks of the stripe-lock section, one fault at a time, on a pool
// cut down to a few records so that a listing stays short.
class StripeLockChecks : public CliQueues {
 protected:
  static constexpr u32 kPool = 8;
  static constexpr u32 kRow = 0x20;  // blocks per row of U00

  // Every record free, none held (nothing else takes locks meanwhile: no
  // host I/O, no background activity).
  void fresh_pool() {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    for (u32 i = 0; i < kPool; ++i) {
      locks[i] = stripe_lock{};
      locks[i].index = static_cast<u16>(i);
      locks[i].next = i + 1 < kPool ? &locks[i + 1] : nullptr;
    }
    free_lock_list = &locks[0];
    stripe_lock_structures = kPool;
    for (u32 u : {0u, 5u, 7u})
      for (u32 n = 0; n < STRIPE_LOCK_HASH_ENTRIES; ++n) st_lock_hash_table[u][n] = nullptr;
    locked_stripes = 0;
  }
  // A record off the free list, held for the unit's range on hash chain n
  // of `chain_unit` (the global lock held).
  static stripe_lock* hold(u32 chain_unit, u8 unit, u64 start, u32 length, u32 n) {
    stripe_lock* l = free_lock_list;
    free_lock_list = l->next;
    l->unit = unit;
    l->unlock_count = 1;
    l->start = start;
    l->length = length;
    l->owner = nullptr;
    l->next = nullptr;
    stripe_lock** tail = &st_lock_hash_table[chain_unit][STRIPE_LOCK_BUCKETS + n];
    if (*tail)
      (*tail)->next = l;
    else
      st_lock_hash_table[chain_unit][n] = l;
    *tail = l;
    ++locked_stripes;
    return l;
  }
};

TEST_F(StripeLockChecks, EachFaultIsReportedAndTheResultSaysSo) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> said;
    u32 result;
  };
  const std::vector<Case> cases = {
      {"sound, one row held", [] { hold(0, 0, 2 * kRow, kRow, 2); }, {"\nU00 locked stripes:\n", " ST=0x000000040 L=0020 "}, 0},
      {"a record lost from the free list",
       [] { free_lock_list = free_lock_list->next; },
       {"*** Lost stripe locks! EXPECTING total=8 active=0; FOUND total=7 active=0\n\nStripe locks pool:\n",
        " *** Lock not in pool!:\n  ", " idx=0x000 U=00 ST=0x000000000 L=0000 u_c=00 lreq=0x00000000\n"},
       1},
      {"a lock of 0x40 blocks from 0x10 before a row's end",
       [] { hold(0, 0, kRow - 0x10, 0x40, 0); },
       {" *** Lock stripe length across a row boundary (U00, ST=0x000000010, L=0x0040, bpr=0x0020)\n  0x"},
       1},
      {"a lock on another row's chain",
       [] { hold(0, 0, 2 * kRow, kRow, 1); },
       {" *** Lock in a wrong hash table entry (U00, idx=00000000, ST=0x000000040, bpr=0x0020)\n"},
       1},
      {"another unit's lock on the chain",
       [] { hold(0, 5, 0, kRow, 0); },
       {" *** Bad unit# in following stripe lock! (on chain for U00):\n  0x"},
       1},
      {"a tail that is not the chain's end",
       [] {
         stripe_lock* first = hold(0, 0, 0, kRow, 0);
         hold(0, 0, 256 * kRow, kRow, 0);
         st_lock_hash_table[0][STRIPE_LOCK_BUCKETS] = first;
       },
       {" *** Lock_tail not pointing to end of list (U00, lt=0x"},
       1},
      {"a free record with unlocks due",
       [] { locks[3].unlock_count = 2; },
       {" *** Unlock_count!=0 on free stripe lock!:\n"},
       1},
      {"a lock left by a unit without a layout",
       [] { hold(7, 7, kRow - 0x10, 0x40, 3); },
       {"\nU07 locked stripes:\n  0x", " U=07 ST=0x000000010 L=0040 u_c=01 lreq=0x0000000000000000 \n"},
       0},
      {"a free list that loops", [] { locks[kPool - 1].next = &locks[2]; },
       {" *** stripe locks: list longer than its pool\n"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pool();
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      c.damage();
    }
    std::string said = console("show stripe_locks");
    for (const std::string& s : c.said) EXPECT_TRUE(has(said, s)) << s << "\n" << said;
    if (!c.result) {
      EXPECT_EQ(occurrences(said, " *** "), 0u) << said;
      EXPECT_FALSE(has(said, "Lost stripe locks")) << said;
    }
    EXPECT_TRUE(has(said, "\nFREE lock structures:\n") || has(said, "list longer")) << said;
    u32 quiet;
    {
      zkplat::KernelEntry in;
      quiet = cli_show_stripe_locks(0);
    }
    EXPECT_EQ(quiet, c.result);
  }
  EXPECT_EQ(occurrences(console("show stripe_locks"), "list longer than its pool"), 1u) << "reported once";
  EXPECT_FALSE(sim().fatal());
  fresh_pool();
}

}  // namespace

namespace {

// After a lockup the requests' ages are measured to the lockup, so that
// they stop growing while the lockup's console goes on answering.
TEST(QueuesAfterLockup, AgesAreTakenAtTheLockup) {
  std::string out;
  int status = zktest::run_simulator("--memory --drives 3 --drive-size 64M --script -",
                                     "create 5 0,1,2 16M 16\\n"
                                     "surface delay 0\\n"
                                     "write 0:0:0:0 100 1 1\\n"
                                     "console log lreq 100 wrap\\n"
                                     "latency 1 5000\\n"
                                     "submit 0:0:0:0 write 0 8 4\\n"
                                     "skip 1\\n"
                                     "console test lockup\\n"
                                     "console show queues\\n"
                                     "console calc 1 + 1\\n"
                                     "console show queues\\n"
                                     "quit\\n",
                                     &out);
  EXPECT_EQ(status, 2) << out;
  size_t stop = out.find("fatal stop: zknrd: firmware lockup code=0xEF");
  ASSERT_NE(stop, std::string::npos) << out;
  std::vector<std::string> locks = lines_with(out.substr(stop), "   * st_lock[U00] depth=1 , ");
  ASSERT_EQ(locks.size(), 2u) << out.substr(stop);
  EXPECT_EQ(locks[0], locks[1]);
  EXPECT_FALSE(has(locks[0], " T=0.00000")) << locks[0];
}

}  // namespace
