// Helpers of the lockup tests: a booted machine whose console lines reach the
// kernel log, a way to lock the firmware up from a kernel thread, and the
// lockup history as the local non-volatile memory holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cli/uart.h"
#include "kernel/sched.h"
#include "project_marlow/lockup.h"
#include "support/sim_fixture.h"

namespace lockup_test {

struct HistoryEntry {
  uint16_t detail_high, code;
  uint32_t update_counter;
  uint16_t revision, detail_low;
};

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }

inline HistoryEntry history_entry(const uint8_t* image, uint32_t slot) {
  const uint8_t* e = image + LOCKUP_HISTORY_OFFSET + 12 * slot;
  return {le16(e), le16(e + 2), le32(e + 4), le16(e + 8), le16(e + 10)};
}

inline void set_history_code(uint8_t* image, uint32_t slot, uint16_t code) {
  uint8_t* e = image + LOCKUP_HISTORY_OFFSET + 12 * slot;
  e[2] = static_cast<uint8_t>(code);
  e[3] = static_cast<uint8_t>(code >> 8);
}

// What a kernel thread made by lock_up_in_task calls.
struct LockupCall {
  const char* function;
  const char* file;
  u32 line;
  u32 code;
  u32 detail;
  const char* expression;  // set: a failed assertion instead
};

// The local memory hangs off the cache module's I2C engine: every machine
// here has the module.
inline zkhost::SimOptions machine_with_nvram() { return zktest::memory_machine("ahci", true); }

class LockupTest : public zktest::SimTest {
 protected:
  void boot_machine(const zkhost::SimOptions& opts = machine_with_nvram()) {
    ASSERT_EQ(boot(opts), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log
  }

  // The local non-volatile memory as the hardware holds it: its first copy
  // (the second begins 4096 bytes on).
  uint8_t* nvram() { return sim().machine().nvram_image(7); }

  // Runs the call on a kernel thread of its own (task context, no firmware
  // task) and returns the thread; it never comes back.
  task_struct* lock_up_in_task(const LockupCall& call) {
    static LockupCall pending;
    pending = call;
    task_struct* t = kthread_create(
        [](void* arg) -> int {
          auto* c = static_cast<LockupCall*>(arg);
          if (c->expression) assert_failed_at(c->expression, c->function, c->file, c->line);
          lockup_at(c->function, c->file, c->line, c->code, c->detail);
        },
        &pending, "lockup-test");
    wake_up_process(t);
    return t;
  }

  bool wait_fatal() { return kernel().fatal().wait(std::chrono::seconds(60)); }
  bool wait_line(const std::string& text) { return kernel().klog().wait_for(text, std::chrono::seconds(60)); }

  // True when lines containing the texts appear in this order.
  bool lines_in_order(const std::vector<std::string>& texts) {
    auto lines = kernel().klog().tail(100000);
    size_t at = 0;
    for (const auto& t : texts) {
      while (at < lines.size() && lines[at].find(t) == std::string::npos) ++at;
      if (at == lines.size()) {
        ADD_FAILURE() << "missing, or out of order: \"" << t << "\"";
        return false;
      }
      ++at;
    }
    return true;
  }

  // Leaves the machine running for a thread that spins in the lockup loop
  // for good: the test ends without tearing the kernel down under it.
  void keep_machine_for_spinning_thread() {
    static std::vector<zkhost::Simulator*>* kept = new std::vector<zkhost::Simulator*>();
    kept->push_back(sim_.release());
  }
};

}  // namespace lockup_test
