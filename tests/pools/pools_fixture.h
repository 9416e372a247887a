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
#include "support/firmware_unit.h"
#include "zkplat/kernel.h"

namespace pooltest {

using zktest::kShramTop;
using zktest::kXfbPhys;
using zktest::kXfbSize;

class Pools : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override {
    start_kernel(200);
    ASSERT_EQ(XRRAM_Init(), 0);
    num_tasks = OS_MAX_TASKS;
    for (u32 i = 0; i < OS_MAX_TASKS; ++i) ASSERT_EQ(OS_queue_create(&mailbox[i], "test", 4, nullptr, 0), 0);
  }

  void TearDown() override {
    if (!locked_up()) {
      EXPECT_EQ(OS_threads_wait_exit(1000), 1) << "a test task never finished";
    }
    FirmwareUnitTest::TearDown();
  }

  // Lets firmware time pass, for checks that something did NOT happen.
  void settle() { kernel_->sleep(300); }

  // Console lines printed since seq, without their level prefixes.
  std::vector<std::string> console_since(uint64_t seq) {
    std::vector<std::string> out;
    for (const auto& l : kernel_->klog().lines_since(seq)) out.push_back(l.text);
    return out;
  }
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
