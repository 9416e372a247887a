// Unit fixture of the pool tests: a kernel with the host transfer buffer
// reserved where the machine puts it, the pools made as start-up makes them,
// and firmware tasks that run test code (to wait, an allocation needs a task).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cli/uart.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"
#include "resource/mem_wait.h"
#include "resource/request_pools.h"
#include "tasks/io_path.h"
#include "tasks/task.h"
#include "zkplat/kernel.h"

namespace pooltest {

constexpr uint64_t kXfbPhys = 0x40000000;
constexpr uint64_t kXfbSize = 64ull << 20;
constexpr u32 kShramTop = 0x800000;

inline std::function<void()> g_task_body[OS_MAX_TASKS];
inline void task_entry(u32) { g_task_body[current_task_id()](); }

class Pools : public ::testing::Test {
 protected:
  void SetUp() override {
    zkplat::KernelConfig c;
    c.scale = 200;
    kernel_ = std::make_unique<zkplat::Kernel>(c);
    kernel_->arena().reserve(kXfbPhys, kXfbSize, "$XFB");
    SHRAM_START = static_cast<u8*>(kernel_->arena().ptr(kXfbPhys));
    XRRAM_start = SHRAM_START + kShramTop;
    XRRAM_SZ = static_cast<u32>(kXfbSize) - kShramTop;
    raidstack_sob_logging = 1;
    ASSERT_EQ(MEM_Init(nullptr), 0);
    ASSERT_EQ(XRRAM_Init(), 0);
    num_tasks = OS_MAX_TASKS;
    for (u32 i = 0; i < OS_MAX_TASKS; ++i) ASSERT_EQ(OS_queue_create(&mailbox[i], "test", 4, nullptr, 0), 0);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string text;
      for (const auto& l : kernel_->klog().tail(40)) text += "  | " + l + "\n";
      ADD_FAILURE() << "last kernel-log lines:\n" << text;
    }
    if (current_lockup_code == 0) {
      EXPECT_EQ(OS_threads_wait_exit(1000), 1) << "a test task never finished";
    } else {
      // The thread that locked up may still be on its way to its stop and
      // call into the kernel; the kernel outlives the test (each test has
      // its process).
      static_cast<void>(kernel_.release());
    }
  }

  // Starts firmware task `id` running body.
  void run_task(u32 id, std::function<void()> body) {
    g_task_body[id] = std::move(body);
    ASSERT_EQ(OS_thread_create(&task[id], "test", task_entry, 0, nullptr, 0, 0, 0, 0, 1), 0);
  }

  // Waits (in firmware time, with a generous bound) until pred holds.
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      kernel_->sleep(10);
    }
    return pred();
  }

  // Lets firmware time pass, for checks that something did NOT happen.
  void settle() { kernel_->sleep(300); }

  // Runs f on a thread of its own, which a lockup stops for good; returns
  // the recorded lockup code (0 when f returned without one).
  u32 lockup_of(std::function<void()> f) {
    std::atomic<bool> returned{false};
    std::thread([f, &returned] {
      f();
      returned = true;
    }).detach();
    eventually([&] { return current_lockup_code != 0 || returned; });
    return current_lockup_code;
  }

  bool klog_has(const std::string& text) { return kernel_->klog().contains(text); }

  // Console lines printed since seq, without their level prefixes.
  std::vector<std::string> console_since(uint64_t seq) {
    std::vector<std::string> out;
    for (const auto& l : kernel_->klog().lines_since(seq)) out.push_back(l.text);
    return out;
  }

  std::unique_ptr<zkplat::Kernel> kernel_;
};

inline u32 ring_count(const mem_wait_ring& r) { return (*r.in + MEM_WAIT_RING - *r.out) % MEM_WAIT_RING; }

inline const mem_wait_ring kShramRing{SHRAM_StallID, SHRAM_StallBytes, &SHRAM_StallFIFO_In, &SHRAM_StallFIFO_Out};
inline const mem_wait_ring kXrramRing{XRRAM_StallID, XRRAM_StallBytes, &XRRAM_StallFIFO_In, &XRRAM_StallFIFO_Out};
inline const mem_wait_ring kLogicalRing{stall_id_lr, nullptr, &stall_lr_fifo_in, &stall_lr_fifo_out};
inline const mem_wait_ring kPhysicalRing{stall_id_pr, nullptr, &stall_pr_fifo_in, &stall_pr_fifo_out};

template <typename D>
u32 list_length(const D* head) {
  u32 n = 0;
  for (const D* d = head; d; d = d->next) ++n;
  return n;
}

}  // namespace pooltest
