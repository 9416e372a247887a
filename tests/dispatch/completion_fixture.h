// Unit fixture of the completion tests: a kernel with the memory and
// request pools made as start-up makes them, the event slots and mailboxes
// of the tasks, and no firmware task running until a test starts one (the
// CMPLT task, or a task that runs test code).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cli/uart.h"
#include "core/core.h"
#include "halapi/ciss.h"
#include "os/os.h"
#include "parse/host_services.h"
#include "project_marlow/lockup.h"
#include "raid/raid.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"
#include "zk_nrd/zknrd.h"
#include "parse/error_task.h"
#include "support/firmware_unit.h"
#include "support/test_adapter.h"
#include "zkplat/kernel.h"

namespace completion_test {

class Completion : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override {
    start_kernel(20);
    ASSERT_EQ(XRRAM_Init(), 0);
    num_tasks = OS_MAX_TASKS;
    for (u32 i = 0; i < OS_MAX_TASKS; ++i) ASSERT_EQ(OS_queue_create(&mailbox[i], "test", 4, nullptr, 0), 0);
    OS_event_flags_create(&IoPathVars.parse_events, "PARSE");
    OS_event_flags_create(&IoPathVars.complete_events, "CMPLT");
    init_core();
    adapter_ = std::make_unique<zktest::TestAdapter>();
    adapter_->add_drive(3);
  }

  void TearDown() override {
    if (!locked_up()) {
      __atomic_store_n(&threads_should_stop, 1u, __ATOMIC_SEQ_CST);
      OS_event_flags_set(&IoPathVars.complete_events, EVENT_SLOT_CMPLT, 0);
      if (error_task_started_) OS_event_flags_set(&Recover_Events, EVENT_SLOT_ERROR, 0);
      EXPECT_EQ(OS_threads_wait_exit(1000), 1) << "a task never finished";
    }
    if (locked_up())
      zktest::keep_for_good(adapter_);
    else
      adapter_.reset();
    FirmwareUnitTest::TearDown();
  }

  // Drive 3 sits on it; it holds every command it is sent.
  std::unique_ptr<zktest::TestAdapter> adapter_;

  // The ERROR task, for tests whose failed drive commands go to it.
  void start_error_task() {
    OS_event_flags_create(&Recover_Events, "ERROR");
    error_handling_init();
    error_task_started_ = true;
    ASSERT_EQ(OS_thread_create(&task[TASK_ERROR], "ERROR", Error_Task, 0, nullptr, 0, 0, 0, 0, 1), 0);
  }
  bool error_task_started_ = false;

  void start_cmplt() { ASSERT_EQ(OS_thread_create(&task[TASK_CMPLT], "CMPLT", Complete_Task, 0, nullptr, 0, 0, 0, 0, 1), 0); }

  bool wait_line(const std::string& text) { return kernel_->klog().wait_for(text, std::chrono::seconds(60)); }

  // A logical request of the firmware's own (no host command), or of a
  // host command when `command` is given.
  logical_request* logical(listbuff* command = nullptr) {
    logical_request* l = alloc_logical_request();
    std::memset(l, 0, offsetof(logical_request, simple_array));
    l->sg = l->simple_array;
    l->callback = nullptr;
    l->notifier = nullptr;
    l->next_chain = nullptr;
    l->cache_companion = nullptr;
    l->ld = nullptr;
    l->retry_once = 0;
    l->cache_dma_status = 0;
    l->fatal_phys_drive = 0xFF;
    if (command) {
      l->request_type = RT_HOST_REQUEST;
      l->parent = command;
      if (!command->command) command->command = host_block();
    }
    return l;
  }

  // A command block of the host driver in host memory (no adapter, tagged by
  // its own address) with its error record, for a host command's record.
  CommandList_struct* host_block() {
    auto& arena = kernel_->arena();
    auto* b = static_cast<zknrd_command_block*>(arena.ptr(*arena.host_pool().alloc(sizeof(zknrd_command_block), 32)));
    std::memset(b, 0, sizeof *b);
    auto* err = static_cast<ErrorInfo_struct*>(arena.ptr(*arena.host_pool().alloc(CISS_ERROR_INFO_SIZE, 16)));
    std::memset(err, 0, CISS_ERROR_INFO_SIZE);
    b->err_info = err;
    b->cmdindex = ZKNRD_NOT_IN_POOL;
    auto a = reinterpret_cast<uint64_t>(b);
    b->cmd.TagLower = static_cast<u32>(a);
    b->cmd.TagUpper = static_cast<u32>(a >> 32);
    b->cmd.ErrDescAddr = arena.phys(err);
    b->cmd.ErrDescLen = CISS_ERROR_INFO_SIZE;
    return &b->cmd;
  }

  physical_request* physical(logical_request* l) {
    physical_request* p = alloc_physical_request();
    std::memset(p, 0, sizeof *p);
    p->logical = l;
    p->drive = 3;
    p->actual_drive = 3;
    if (l) ++l->physical_count;
    return p;
  }

};

// Records which task completed a logical request.
struct CompletionProbe {
  std::atomic<int> calls{0};
  std::atomic<u32> task{0};
  std::atomic<u8> status{0};
  static void notifier(logical_request* r, void* arg) {
    auto* p = static_cast<CompletionProbe*>(arg);
    p->task = current_task_id();
    p->status = r->Status;
    ++p->calls;
  }
  void attach(logical_request* r) {
    r->notifier = notifier;
    r->notifier_arg = this;
  }
};

inline u32 completion_list_length() {
  u32 n = 0;
  for (physical_request* p = IoPathVars.complete_head; p; p = p->next_complete) ++n;
  return n;
}

}  // namespace completion_test
