// The background task's decisions, which are functions of a state record:
// whether a surface-analysis step is due (and the countdown the host is
// shown), which activity a pass runs, and how many blocks a rebuild
// iteration takes.
#include <gtest/gtest.h>

#include "bkgnd/bkgnd.h"
#include "bkgnd/rebuild_services.h"

namespace {

// Table-driven checks that call four decision functions directly, with no machine booted, so a
// failure points at the rule and not at timing. Each test walks an array of cases, feeds one
// record or one set of arguments to the function and compares the result with the expected value.
// The cases share no state, so their order within a table does not matter. The tables pin
// thresholds by placing inputs on either side of them, and pin precedence by making several
// conditions true at once.
constexpr u32 kDay = 8640000, kHour = 360000;

struct SurfaceCase {
  const char* name;
  // Filled by position, so reordering the record's fields would silently change the cases. The
  // values are the delay in tenths of a second, the idle time in ticks of 10 ms, the age in ticks,
  // the ticks since the last step, then the flags for a pass under way and for analysis switched
  // off.
  surface_delay_input in;
  bool needed;
  // In tenths of a second, the delay less the idle time so far: delay 300 with 50 idle ticks gives
  // 300 - 50/10 = 295. It is 0 when a step is needed or analysis is off.
  u32 countdown;
};

// The waiting time shrinks as the pass ages. With delay 300 and a pass one hour under way, a step
// is due after 300/15 = 20 tenths, or 200 ticks, so 201 passes and 190 does not. At eight hours
// under way it is due even with no ticks elapsed and the host busy.
TEST(SurfaceDelay, FollowsTheSettingIdleTimeAndPassAge) {
  const SurfaceCase cases[] = {
      {"delay 0 never runs", {0, 100000, 30 * kDay, 100000, false, false}, false, 0},
      {"switched off", {150, 100000, 30 * kDay, 100000, true, true}, false, 0},
      {"delay 1 always runs", {1, 0, 0, 0, false, false}, true, 0},
      {"idle longer than the delay", {300, 3010, 0, 0, false, false}, true, 0},
      {"a pass under way runs while idle", {300, 10, 0, 0, true, false}, true, 0},
      {"a pass under way waits while busy", {300, 0, 0, 0, true, false}, false, 300},
      // Three days after the last change, delay 150 needs 5 s of idle time.
      {"delay 150, three days on, idle 5.0 s", {150, 500, 3 * kDay, 0, false, false}, false, 100},
      {"delay 150, three days on, idle 5.1 s", {150, 510, 3 * kDay, 0, false, false}, true, 0},
      {"delay 150, fifteen days on, idle 1.1 s", {150, 110, 15 * kDay, 0, false, false}, true, 0},
      // Short of that idle time the rules that follow still apply.
      {"delay 150, three days on, a pass under way, host busy", {150, 0, 3 * kDay, 0, true, false}, true, 0},
      {"delay 150, four days on, step due", {150, 0, 4 * kDay, 1500, false, false}, true, 0},
      {"delay 150, four days on, step not due", {150, 0, 4 * kDay, 1490, false, false}, false, 150},
      {"not under way, under three days", {300, 50, 2 * kDay, 10 * kHour, false, false}, false, 295},
      {"not under way, three days on, step due", {300, 50, 3 * kDay + 1, 3001, false, false}, true, 0},
      {"not under way, three days on, step not due", {300, 50, 3 * kDay + 1, 2990, false, false}, false, 295},
      {"under way eight hours", {300, 0, 8 * kHour, 0, true, false}, true, 0},
      {"under way, step due at delay/15", {300, 0, kHour, 201, true, false}, true, 0},
      {"under way, step not due", {300, 0, kHour, 190, true, false}, false, 300},
  };
  for (const SurfaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    surface_delay_result r = surface_delay_decision(c.in);
    EXPECT_EQ(r.needed, c.needed);
    EXPECT_EQ(r.countdown, c.countdown);
  }
}

// The baseline has every flag clear, no host commands outstanding and a nonzero idle time, so a
// case sets only what it is about.
bkgnd_activity_input quiet() {
  bkgnd_activity_input in{};
  in.idle = 50;
  return in;
}

struct ActivityCase {
  const char* name;
  // A plain function pointer, which the lambdas convert to because they capture nothing.
  void (*set)(bkgnd_activity_input&);
  bkgnd_activity expected;
};

TEST(ActivityChoice, TakesTheFirstActivityThatApplies) {
  const ActivityCase cases[] = {
      {"nothing to do", [](bkgnd_activity_input&) {}, BKGND_SLEEP},
      {"surface due", [](bkgnd_activity_input& i) { i.surface_needed = true; }, BKGND_SURFACE},
      {"host waits on an expanding stripe",
       [](bkgnd_activity_input& i) {
         // Set together with a running rebuild to show that the waiting host comes first.
         i.host_waiting_on_expanding_stripe = true;
         i.rebuild_running = true;
       },
       BKGND_EXPAND_FOR_HOST},
      {"rebuild to start", [](bkgnd_activity_input& i) { i.rebuild_needed = true; }, BKGND_REBUILD},
      {"running rebuild, host quiet", [](bkgnd_activity_input& i) { i.rebuild_running = true; }, BKGND_REBUILD},
      {"running rebuild, host busy, low priority: erase instead",
       [](bkgnd_activity_input& i) {
         i.rebuild_running = true;
         // The busy cases clear the idle time and also give a nonzero command count, since the
         // baseline is quiet in both.
         i.idle = 0;
         i.logical_io_count = 3;
         i.erase_needed = true;
       },
       BKGND_ERASE},
      {"running rebuild, host busy, low priority, nothing else",
       [](bkgnd_activity_input& i) {
         i.rebuild_running = true;
         i.idle = 0;
         i.logical_io_count = 3;
       },
       BKGND_SLEEP},
      {"running rebuild, host busy, high priority",
       [](bkgnd_activity_input& i) {
         i.rebuild_running = true;
         i.idle = 0;
         i.logical_io_count = 3;
         i.rebuild_priority = true;
       },
       BKGND_REBUILD},
      {"rebuild waits while an expand runs",
       [](bkgnd_activity_input& i) {
         i.rebuild_needed = true;
         i.expand_running = true;
       },
       BKGND_EXPAND},
      {"expand waits while a rebuild runs",
       [](bkgnd_activity_input& i) {
         i.rebuild_running = true;
         i.expand_needed = true;
         // The host is made busy so that the low-priority rebuild is passed over too. With a quiet
         // host the answer would be the rebuild, and the case would not show that the expand is
         // held back.
         i.idle = 0;
         i.logical_io_count = 1;
       },
       BKGND_SLEEP},
      {"expand disabled", [](bkgnd_activity_input& i) {
         i.expand_needed = true;
         i.expand_disabled = true;
       }, BKGND_SLEEP},
      {"monitor pass after a hot-plug, host idle",
       [](bkgnd_activity_input& i) {
         i.mon_perf_after_hotplug = true;
         i.rebuild_needed = true;
       },
       BKGND_MON_PERF_HOTPLUG},
      {"monitor pass forced while busy",
       [](bkgnd_activity_input& i) {
         i.mon_perf_needed = true;
         i.mon_perf_forced = true;
         i.idle = 0;
         i.logical_io_count = 5;
       },
       BKGND_MON_PERF},
      {"monitor pass not while busy",
       [](bkgnd_activity_input& i) {
         i.mon_perf_needed = true;
         i.idle = 0;
         i.logical_io_count = 5;
         // A surface step that is due still runs with the host busy, as its own delay decision has
         // already been taken.
         i.surface_needed = true;
       },
       BKGND_SURFACE},
      {"drive test before a rebuild",
       [](bkgnd_activity_input& i) {
         i.drive_test_needed = true;
         i.rebuild_running = true;
       },
       BKGND_DRIVE_TEST},
  };
  for (const ActivityCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline for each case keeps one setter's fields from leaking into the next.
    bkgnd_activity_input in = quiet();
    c.set(in);
    EXPECT_EQ(bkgnd_choose_activity(in), c.expected);
  }
}

// The pool limit is the pool size divided by 4096. Strips up to 512 blocks are grouped to at most
// 512: strip 96 gives 5 * 96 = 480, as a sixth would make 576. A pool of 300 * 4096 allows 300
// blocks, so two strips of 128 fit and three do not.
TEST(RebuildIteration, IsWholeStripsBoundedByThePool) {
  constexpr u32 kPool = 64u << 20;  // a limit of 16,384 blocks
  struct Case {
    // The level is an internal code, not the RAID number: 5 stands for RAID 6 here.
    u32 strip, level, pool, blocks;
  } cases[] = {
      {128, 3, kPool, 512},     // four strips
      {16, 3, kPool, 512},
      {512, 3, kPool, 512},
      {1024, 3, kPool, 1024},   // a strip above 512 is taken whole
      {128, 5, kPool, 128},     // RAID 6 takes one strip
      {1024, 3, 768 * 4096, 512},  // the largest divisor under the pool's limit
      {128, 3, 200 * 4096, 128},   // two strips would pass the limit
      {128, 3, 300 * 4096, 256},
      {96, 3, kPool, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "strip " << c.strip << " level " << c.level << " pool " << c.pool);
    EXPECT_EQ(rebuild_iteration_blocks(c.strip, c.level, c.pool), c.blocks);
  }
}

// The status is a set of bits. Only 0x01, 0x08 and 0x10 alone come back unchanged; other nonzero
// values up to 0x1F become 0x10, so 0x09, which is 0x08 with 0x01, stops the rebuild. Bit 0x20
// outranks the lower bits, as 0x31 shows.
TEST(RebuildEnd, StopsOnAnyCombinationOfResultsAndLocksUpOnlyBeyondThem) {
  struct Case {
    u32 status, action;
  } cases[] = {
      {0x00, 0x00}, {0x01, 0x01}, {0x08, 0x08}, {0x10, 0x10},
      {0x11, 0x10},  // an unreadable source and a drive gone at once
      {0x02, 0x10}, {0x04, 0x10},  // a retryable failure that stayed after the retry
      {0x09, 0x10}, {0x1F, 0x10},
      {0x20, REBUILD_END_LOCKUP}, {0x31, REBUILD_END_LOCKUP},
  };
  for (const Case& c : cases) EXPECT_EQ(rebuild_end_action(c.status), c.action) << "status 0x" << std::hex << c.status;
}

}  // namespace
