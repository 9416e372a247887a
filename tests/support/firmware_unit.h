// The fixture of firmware unit tests that run without a booted machine: a
// kernel of their own at the clock scale they choose, the transfer buffer
// reserved where the machine puts it and the firmware's memory pools made
// over it; firmware tasks running test code; and a teardown that shows the
// end of the kernel log on failure and keeps the kernel for a thread that
// locked up (each test has its process).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cli/uart.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"
#include "support/eventually.h"
#include "tasks/task.h"
#include "zkplat/kernel.h"

namespace zktest {

constexpr uint64_t kXfbPhys = 0x40000000;
constexpr uint64_t kXfbSize = 64ull << 20;
constexpr u32 kShramTop = 0x800000;  // shared memory below, transfer memory above

// Never destroyed: a task a lockup stopped still runs its body while the
// process exits.
inline std::function<void()>* const g_task_body = new std::function<void()>[OS_MAX_TASKS];
inline void task_entry(u32) { g_task_body[current_task_id()](); }

class FirmwareUnitTest : public ::testing::Test {
 protected:
  // The kernel, the transfer buffer and the memory pools (MEM_Init).
  void start_kernel(double scale) {
    zkplat::KernelConfig c;
    c.scale = scale;
    kernel_ = std::make_unique<zkplat::Kernel>(c);
    kernel_->arena().reserve(kXfbPhys, kXfbSize, "$XFB");
    SHRAM_START = static_cast<u8*>(kernel_->arena().ptr(kXfbPhys));
    XRRAM_start = SHRAM_START + kShramTop;
    XRRAM_SZ = static_cast<u32>(kXfbSize) - kShramTop;
    raidstack_sob_logging = 1;  // console lines reach the kernel log
    ASSERT_EQ(MEM_Init(nullptr), 0);
  }

  void TearDown() override {
    if (!kernel_) return;
    if (HasFailure()) {
      std::string text;
      for (const auto& l : kernel_->klog().tail(40)) text += "  | " + l + "\n";
      ADD_FAILURE() << "last kernel-log lines:\n" << text;
    }
    // A thread that locked up may still be on its way to its stop and call
    // into the kernel: the kernel outlives the test.
    if (locked_up()) static_cast<void>(kernel_.release());
  }

  bool locked_up() const { return current_lockup_code != 0 || (kernel_ && kernel_->fatal().happened()); }

  // Starts firmware task `id` running body.
  void run_task(u32 id, std::function<void()> body) {
    g_task_body[id] = std::move(body);
    ASSERT_EQ(OS_thread_create(&task[id], "test", task_entry, 0, nullptr, 0, 0, 0, 0, 1), 0);
  }

  // Waits (firmware time, generous bound) until pred holds.
  bool eventually(const std::function<bool()>& pred) { return zktest::eventually(*kernel_, pred); }

  // Runs f on a thread of its own, which a lockup stops for good; returns
  // the recorded lockup code (0 when f returned without one).
  u32 lockup_of(std::function<void()> f) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    std::thread([f, returned, entered] {
      {
        zkplat::KernelEntry in;
        *entered = true;
        f();
      }
      *returned = true;
    }).detach();
    // The call holds the machine from its start, so the wait below takes
    // its turn only once the call has locked up (its console then sleeps in
    // the kernel) or returned: firmware time cannot run out first.
    while (!entered->load()) std::this_thread::yield();
    eventually([&] { return current_lockup_code != 0 || *returned; });
    return current_lockup_code;
  }

  bool klog_has(const std::string& text) { return kernel_->klog().contains(text); }
  size_t klog_count(const std::string& text) { return kernel_->klog().count(text); }

  std::unique_ptr<zkplat::Kernel> kernel_;
};

}  // namespace zktest
