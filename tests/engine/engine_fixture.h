// The engine tests' fixture: a booted memory-backed machine whose drive
// adapter is the test adapter, and drive requests built as a mapper builds
// them, each in a logical request of its own that reports its completion.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/sg.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "raid/raid.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "support/configuration.h"
#include "support/sim_fixture.h"
#include "support/test_adapter.h"
#include "tasks/heartbeat.h"
#include "tasks/io_path.h"
#include "zkplat/kernel.h"

namespace enginetest {

// Counts the completions of the logical requests it is attached to.
struct Completions {
  std::atomic<u32> count{0};
  std::atomic<u32> failed{0};
  std::atomic<u32> fatal_drive{0xFF};  // the drive the last one names as its failure's
  static void notifier(logical_request* r, void* arg) {
    auto* c = static_cast<Completions*>(arg);
    c->fatal_drive = r->fatal_phys_drive;
    if (r->Status & 0x04) ++c->failed;
    ++c->count;
  }
};

class EngineTest : public zktest::SimTest {
 protected:
  static constexpr double kScale = 200;
  void SetUp() override {
    // The drives are the test adapter's: the machine's own AHCI ports stay
    // empty, so discovery brings none up beside them.
    zkhost::SimOptions o = zktest::memory_machine("ahci", false, kScale);
    o.machine.drives = 0;
    ASSERT_EQ(boot(o), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log
    ASSERT_TRUE(boot_commands_done());
    // The background pass over the drives' monitoring data holds off, as
    // while a monitoring command runs: the test adapter's drives get only
    // the tests' own commands.
    mp_command_pending = 1;
    adapter_ = std::make_unique<zktest::TestAdapter>();
  }
  void TearDown() override {
    kernel().clock().set_scale(kScale);  // the stop sleeps in firmware time
    if (current_lockup_code || kernel().fatal().happened())
      zktest::keep_for_good(adapter_);  // threads that locked up may still use it
    else
      adapter_.reset();
    SimTest::TearDown();
    mp_command_pending = 0;
  }

  // Firmware time stands still unless a test moves it. Entries already due
  // (a heartbeat tick a loaded timer thread has not fired yet) fire now,
  // not in the middle of what the test sets up next.
  void hold_time() {
    kernel().clock().set_scale(1e-6);
    kernel().skip(0);
  }
  void seconds(u32 n) {
    for (u32 i = 0; i < n; ++i) kernel().skip(1000);
  }

 public:
  // A host read or write of `blocks` at `lba` of drive `drive`, alone in a
  // logical request of unit `unit` that reports to `done`.
  physical_request* request(u32 drive, u64 lba, u32 blocks, bool write = false, Completions* done = nullptr,
                            u8 unit = 0) {
    logical_request* l = alloc_logical_request();
    std::memset(l, 0, offsetof(logical_request, simple_array));
    l->sg = l->simple_array;
    l->unit = unit;
    l->block = lba;
    l->count = blocks;
    l->wake_id = 6;
    l->fatal_phys_drive = 0xFF;
    l->ld = nullptr;
    l->callback = nullptr;
    l->next_chain = nullptr;
    l->cache_companion = nullptr;
    if (done) {
      l->notifier = Completions::notifier;
      l->notifier_arg = done;
    } else {
      l->notifier = nullptr;
    }
    physical_request* p = alloc_physical_request();
    std::memset(p, 0, sizeof *p);
    p->logical = l;
    l->physical_count = 1;
    p->originator_code = ORIG_HOST_IO;
    p->operation_type = DISK_OPERATION;
    p->drive = static_cast<u8>(drive);
    p->actual_drive = static_cast<u16>(drive);
    p->block = lba;
    build_cdb(write ? 0x2A : 0x28, p, lba, blocks, 0);
    return p;
  }

 protected:
  // Sends as the completion path sends: under the global lock.
  u32 send(physical_request* p) {
    OS_global_lock_guard g;
    return queue_drive_request(p);
  }

  // Waits for work that needs no firmware time (the tasks run while time is
  // held); the bound only keeps a failure from hanging the run.
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 20000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }

  // The kernel log's position now, and whether a line with the text was
  // written since a position.
  uint64_t log_mark() { return kernel().klog().next_seq(); }
  bool logged_since(uint64_t mark, const std::string& text) {
    for (const auto& line : kernel().klog().lines_since(mark))
      if (line.text.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count_since(uint64_t mark, const std::string& text) {
    size_t n = 0;
    for (const auto& line : kernel().klog().lines_since(mark)) n += line.text.find(text) != std::string::npos;
    return n;
  }

  std::unique_ptr<zktest::TestAdapter> adapter_;
};

}  // namespace enginetest
