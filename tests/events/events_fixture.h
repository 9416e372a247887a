// The event tests' fixture: a booted memory-backed machine whose background
// task makes the event log's part of each pass (it delivers pending events,
// counts the outstanding request's time limit down and runs the test event
// generator when asked), and the simulator's `events` command to collect
// events as a management tool does.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "core/host_copy.h"
#include "halapi/ciss.h"
#include "monitor/bb_event.h"
#include "os/os.h"
#include "parse/event_log.h"
#include "project_marlow/lockup.h"
#include "resource/logical_request.h"
#include "ris/event_section.h"
#include "support/configuration.h"
#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

namespace events_test {

// Events of a class waiting in the black box's ring.
inline u32 black_box_events_of_class(u32 cls) {
  OS_global_lock_guard g;
  u32 n = 0;
  const bb_event_slot* e = bb_event_pointer;
  for (u32 i = 0; i < pending_bb_events && e; ++i, e = e->link)
    if (e->event_class == cls) ++n;
  return n;
}

// What runs in the background task's next pass, for calls that must run
// inside a firmware task.
inline std::mutex g_call_lock;
inline std::function<void()> g_call;
inline std::atomic<bool> g_call_done{false};

// The background task's pass, as far as the event log is concerned.
inline void background_task(u32) {
  u32 last = OS_time_get();
  while (!thread_exit()) {
    if (host_background_pause) host_background_paused = 1;
    bkgnd_event_duties(&last);
    {
      std::lock_guard<std::mutex> g(g_call_lock);
      if (g_call) {
        g_call();
        g_call = nullptr;
        g_call_done = true;
      }
    }
    OS_sleep(10);
  }
}

// The firmware's host copy, with a hook that runs before it.
inline std::function<void()> g_during_copy;
inline u32 copy_to_host(logical_request* request, u64 address, u32 bytes, u32 offset, u32 flags,
                        dma_completion_record* status) {
  if (g_during_copy) g_during_copy();
  return MEM_SGHostCopy(request, address, bytes, offset, flags, status);
}

// An event as `events` prints it.
struct Seen {
  bool ok = false;
  unsigned cls = 0, subclass = 0, detail = 0, sequence = 0;
  std::string text;
  std::string raw;
};

inline Seen parse_event(const std::string& out) {
  Seen s;
  s.raw = out;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (std::sscanf(line.c_str(), "event class=%u subclass=%u detail=%u sequence=%u", &s.cls, &s.subclass, &s.detail,
                    &s.sequence) == 4)
      s.ok = true;
    const std::string prefix = "event text: ";
    if (line.rfind(prefix, 0) == 0) s.text = line.substr(prefix.size());
  }
  return s;
}

class EventsTest : public zktest::SimTest {
 protected:
  void SetUp() override {
    Table[TASK_BKGND].entry = background_task;
    ASSERT_EQ(boot(zktest::memory_machine()), 0);
    raidstack_sob_logging = 1;
    ASSERT_TRUE(eventually([] { return parse_ready_to_accept_cmd == 1 && init_event_notifier_done == 1; }));
    ASSERT_TRUE(boot_commands_done());
  }
  void TearDown() override {
    zktest::set_configuration_loaded(false);
    SimTest::TearDown();
  }

  // A configuration in memory, with the host's read position set as a
  // configuration load sets it.
  void load_configuration() {
    zktest::set_configuration_loaded(true);
  }

  // The next event through NOTIFY ON EVENT, waiting at most `seconds`.
  Seen next_event(unsigned seconds = 1) { return parse_event(run("events " + std::to_string(seconds))); }
  Seen saved_event(bool oldest = false) { return parse_event(run(oldest ? "events saved oldest" : "events saved")); }

  // Runs f inside the background task and waits for it.
  bool in_background(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(g_call_lock);
      g_call_done = false;
      g_call = std::move(f);
    }
    return eventually([] { return g_call_done.load(); });
  }

  // Starts a host command on a thread of its own behind this one, which
  // holds the machine (see zktest::start_behind).
  std::jthread start_waiter(std::function<void()> f) { return zktest::start_behind(kernel(), std::move(f)); }

  // Waits (firmware time, generous bound) until pred holds.
  bool eventually(const std::function<bool()>& pred) { return zktest::eventually(kernel(), pred); }

  static u32 event_word() { return HAL_cfg_table->EventWord; }
};

}  // namespace events_test
