// The CISS intake and completion on a bare kernel with the memory pools up:
// the record pool, queueing and the PARSE wake-up, what a completion returns
// to the host's error record, the error flags, and commands that cannot be
// taken.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ciss_support.h"
#include "cli/uart.h"
#include "monitor/pms.h"
#include "resource/mem.h"
#include "support/firmware_unit.h"
#include "zkplat/kernel.h"

namespace {

using cisstest::HostCommand;
using cisstest::kHostFill;
using cisstest::pop_host_request;
using cisstest::queue_length;

class Ciss : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override {
    start_kernel(200);
    ASSERT_EQ(OS_event_flags_create(&IoPathVars.parse_events, "PARSE"), 0);
    ASSERT_EQ(HAL_API_CISS_Init(), 0);
  }

  HostCommand command(const std::vector<u8>& cdb = {0x12, 0, 0, 0, 36, 0}, u32 err_len = CISS_ERROR_INFO_SIZE) {
    return cisstest::make_command(kernel_->arena(), cdb, CISS_XFER_READ, err_len);
  }

  // Submits and takes the command off the queue, as far as parsing.
  listbuff* accept(const HostCommand& h) {
    CISS_NewCommand(h.cl);
    listbuff* r = pop_host_request();
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_EQ(r->command, h.cl);
    }
    return r;
  }

  u32 parse_wakeups() { return OS_thread_event[EVENT_SLOT_PARSE].done; }
};

TEST_F(Ciss, InitFillsThePoolAndPointsAtTheTable) {
  ASSERT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE);
  listbuff* first = free_listbuff_pool[0];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 32, 0u);
  for (u32 i = 0; i < LISTBUFF_POOL_SIZE; ++i) {
    ASSERT_EQ(free_listbuff_pool[i], first + i);  // one block, every record once
  }
  const auto* bytes = reinterpret_cast<const u8*>(first);
  for (size_t i = 0; i < LISTBUFF_POOL_SIZE * sizeof(listbuff); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(HAL_cfg_table, &ciss_cfg_tbl);
  EXPECT_EQ(std::memcmp(ciss_cfg_tbl.Signature, "CISS", 4), 0);
  EXPECT_EQ(ciss_cfg_tbl.Max_SG_Elements, 0u);  // no drive adapter was probed
}

// Without the record pool the interface still comes up: the table is built
// and every command goes back for a retry.
TEST_F(Ciss, InitWithoutMemoryForThePoolRefusesCommands) {
  kernel_->faults().arm("vmalloc");
  EXPECT_EQ(HAL_API_CISS_Init(), 1);
  EXPECT_EQ(listbuff_pool_index, 0u);
  EXPECT_EQ(ciss_cfg_tbl.TransportSupport, 0x84000062u);
  HostCommand h = command();
  CISS_NewCommand(h.cl);
  EXPECT_EQ(h.err->CommandStatus, CMD_UNSOLICITED_ABORT);
  EXPECT_EQ(queue_length(), 0u);
}

TEST_F(Ciss, TableUpdateMirrorsEachHostFlagFromItsOwnBit) {
  struct Case {
    u32 ciss_cfg_tbl_struct::*word;
    u32 bit;
    u8* flag;
  };
  const Case cases[] = {
      {&ciss_cfg_tbl_struct::DriverSupport, 1u << 0, &IoPathVars.pending_unit_attention},
      {&ciss_cfg_tbl_struct::DriverSupport, 1u << 4, &AlphaHost},
      {&ciss_cfg_tbl_struct::DriverSupport, 1u << 9, &unmask_on_chip_sep},
      {&ciss_cfg_tbl_struct::TransportActive, 1u << 2, &PerformantMode},
      {&ciss_cfg_tbl_struct::HostWrite, 1u << 26, &TimeoutScaleMode},
      {&ciss_cfg_tbl_struct::HostWrite, 1u << 5, &CVEER_enabled},
  };
  for (const Case& c : cases) EXPECT_EQ(*c.flag, 0);  // nothing set at bring-up
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    HAL_cfg_table->*c.word |= c.bit;
    HAL_CO_CISS_ConfigTableUpdate();
    for (const Case& o : cases) EXPECT_EQ(*o.flag, &o == &c ? 1 : 0);
    HAL_cfg_table->*c.word &= ~c.bit;
  }
  HAL_CO_CISS_ConfigTableUpdate();
  EXPECT_EQ(HAL_cfg_table->DriverSupport, 0x20u);  // the firmware's own bit stays
}

// Two commands queued back to back while PARSE has not yet looked send one
// wake-up; once PARSE has found the queue empty the next arrival wakes it
// again.
TEST_F(Ciss, QueuedCommandsWakeParseOnceUntilItEmptiesTheQueue) {
  HostCommand a = command(), b = command(), c = command();
  CISS_NewCommand(a.cl);
  CISS_NewCommand(b.cl);
  ASSERT_EQ(queue_length(), 2u);
  listbuff* ra = IoPathVars.host_queue_head;
  listbuff* rb = IoPathVars.host_queue_tail;
  EXPECT_EQ(ra->command, a.cl);
  EXPECT_EQ(ra->next, rb);
  EXPECT_EQ(rb->command, b.cl);
  auto address = static_cast<u64>(reinterpret_cast<uintptr_t>(b.cl));
  EXPECT_EQ(rb->cl_addr_low, static_cast<u32>(address));
  EXPECT_EQ(rb->cl_addr_high, static_cast<u32>(address >> 32));
  EXPECT_EQ(IoPathVars.cmds, 2u);
  EXPECT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE - 2);
  EXPECT_EQ(IoPathVars.parse_wake, 1u);
  EXPECT_EQ(parse_wakeups(), 1u);

  EXPECT_EQ(pop_host_request(), ra);
  CISS_NewCommand(c.cl);  // PARSE is still draining: no new wake-up
  EXPECT_EQ(parse_wakeups(), 1u);
  EXPECT_EQ(pop_host_request(), rb);
  EXPECT_EQ(pop_host_request()->command, c.cl);
  EXPECT_EQ(pop_host_request(), nullptr);  // PARSE finds it empty and clears its flag
  EXPECT_EQ(IoPathVars.parse_wake, 0u);

  HostCommand d = command();
  CISS_NewCommand(d.cl);
  EXPECT_EQ(parse_wakeups(), 2u);
  EXPECT_EQ(IoPathVars.host_queue_head->command, d.cl);
  EXPECT_EQ(IoPathVars.cmds, 4u);
}

// What reaches the host's error record: nothing for status 0; otherwise at
// most the first 40 bytes, no more than its error descriptor allows, with a
// sense length that never claims bytes it was not sent.
TEST_F(Ciss, CompletionReturnsAtMostFortyBytesOfErrorInformation) {
  struct Case {
    u16 status;
    u32 descriptor_length;
    u8 sense_length;  // as the handler wrote it
    u32 copied;
    u8 host_sense_length;
  };
  const Case cases[] = {
      {0, 272, 56, 0, 0},  // success: the host's record and tag stay as they were
      {1, 272, 18, 40, 18},
      {1, 272, 56, 40, 24},  // 56 sense bytes were written, 24 travel
      {1, 20, 18, 20, 4},
      {1, 40, 24, 40, 24},
      {1, 2, 18, 2, 0},
      {1, 1, 18, 1, 0},  // the sense length byte itself is not sent
      {8, 16, 0, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "status " << c.status << " length " << c.descriptor_length << " sense "
                                      << int(c.sense_length));
    HostCommand h = command({0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, c.descriptor_length);
    listbuff* r = accept(h);
    ASSERT_NE(r, nullptr);
    ErrorInfo_struct& e = r->error;
    e.ScsiStatus = 2;
    e.SenseLen = c.sense_length;
    e.CommandStatus = c.status;
    e.ResidualCnt = 0x01020304;
    for (u32 i = 0; i < 8; ++i) e.MoreErrInfo[i] = static_cast<u8>(0xA0 + i);
    for (u32 i = 0; i < 256; ++i) e.SenseInfo[i] = static_cast<u8>(i + 1);
    u32 completed = IoPathVars.cmds_completed;

    notify_completion(r);

    const auto* sent = reinterpret_cast<const u8*>(&e);
    for (u32 i = 0; i < CISS_ERROR_INFO_SIZE; ++i) {
      if (i == offsetof(ErrorInfo_struct, SenseLen) && i < c.copied)
        EXPECT_EQ(h.err_bytes()[i], c.host_sense_length);
      else
        EXPECT_EQ(h.err_bytes()[i], i < c.copied ? sent[i] : kHostFill) << "byte " << i;
    }
    EXPECT_EQ(h.error_bit(), c.status != 0);
    EXPECT_EQ(h.tag() & ~u64{CISS_TAG_ERROR_BIT}, static_cast<u64>(reinterpret_cast<uintptr_t>(h.cl)));
    EXPECT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE);
    EXPECT_EQ(IoPathVars.cmds, 0u);
    EXPECT_EQ(IoPathVars.cmds_completed, completed + 1);
  }
}

// The free stack hands the last returned record out first; its previous
// command's status, residual and sense must not reach the next host.
TEST_F(Ciss, AReusedRecordReturnsNothingOfItsPreviousCommand) {
  HostCommand first = command();
  listbuff* r = accept(first);
  r->error.CommandStatus = CMD_TARGET_STATUS;
  r->error.ScsiStatus = 2;
  r->error.SenseLen = 18;
  r->error.ResidualCnt = 77;
  r->error.SenseInfo[0] = 0x70;
  r->error_flags = 0x04;
  r->event_wait = 1;
  notify_completion(r);
  ASSERT_EQ(first.err->CommandStatus, CMD_TARGET_STATUS);

  HostCommand second = command();
  CISS_NewCommand(second.cl);
  listbuff* again = pop_host_request();
  ASSERT_EQ(again, r);
  const auto* w = reinterpret_cast<const u8*>(&again->error);
  for (u32 i = 0; i < CISS_ERROR_INFO_SIZE; ++i) ASSERT_EQ(w[i], 0) << "byte " << i;
  EXPECT_EQ(again->error_flags, 0);
  EXPECT_EQ(again->event_wait, 0);
  notify_completion(again);  // parsed and carried out without error
  for (u32 i = 0; i < CISS_ERROR_INFO_SIZE; ++i) ASSERT_EQ(second.err_bytes()[i], kHostFill) << "byte " << i;
  EXPECT_FALSE(second.error_bit());
}

TEST_F(Ciss, ErrorFlagsChooseTheCommandStatus) {
  struct Case {
    u8 flags;
    u16 handler_status;  // what the command's handler already wrote
    u16 status;
    bool bad_request_line;
  };
  const Case cases[] = {
      {0x21, 0, CMD_INVALID, false},  // unparsable
      {0x10, 0, CMD_INVALID, true},      {0x20, 0, CMD_INVALID, false},
      {0x30, 0, CMD_INVALID, true},      {0x14, 0, CMD_INVALID, true},
      {0x04, 0, CMD_TARGET_STATUS, false}, {0x06, 0, CMD_TARGET_STATUS, false},
      {0x02, 0, CMD_SUCCESS, false},  // recovered: nothing to report
      {0x10, CMD_DATA_UNDERRUN, CMD_DATA_UNDERRUN, false},
      {0x04, CMD_ABORTED, CMD_ABORTED, false},
  };
  const std::string line = "BadReq:CDB0-15=0x" "28000102" "03040000" "08000000" "000000AB" ",LUN=0x" "44332211" "40000005";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << int(c.flags) << " handler " << c.handler_status);
    HostCommand h = command({0x28, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0, 0xAB});
    const u8 lun[8] = {0x05, 0x00, 0x00, 0x40, 0x11, 0x22, 0x33, 0x44};
    std::memcpy(h.cl->LUN, lun, sizeof lun);
    listbuff* r = accept(h);
    r->error.CommandStatus = c.handler_status;
    r->error_flags = c.flags;
    size_t before = klog_count("BadReq:");
    notify_completion(r);
    // A success leaves the host's record as the host left it.
    EXPECT_EQ(cisstest::host_status(h), c.status ? c.status : kHostFill * 0x101);
    EXPECT_EQ(h.error_bit(), c.status != CMD_SUCCESS);
    EXPECT_EQ(klog_count("BadReq:") - before, c.bad_request_line ? 1u : 0u);
    if (c.bad_request_line) {
      EXPECT_EQ(kernel_->klog().tail(1).at(0), line);
    }
  }
}

// A command that arrives once the stop has begun is not taken: it goes back
// at once with status 10, which the host retries, never as a success with no
// data moved.
TEST_F(Ciss, ACommandAfterTheStopBeganIsHandedBackForARetry) {
  IoPathVars.run_state |= IO_PATH_STOPPING;
  HostCommand h = command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  std::memset(h.err, 0, CISS_ERROR_INFO_SIZE);  // as the host prepares it
  CISS_NewCommand(h.cl);
  EXPECT_EQ(h.err->CommandStatus, CMD_UNSOLICITED_ABORT);
  EXPECT_EQ(h.err->SenseLen, 0);
  EXPECT_TRUE(h.error_bit());
  for (u32 i = 0; i < 512; ++i) ASSERT_EQ(h.data[i], 0x5A);
  EXPECT_EQ(queue_length(), 0u);
  EXPECT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE);
  EXPECT_EQ(IoPathVars.cmds, 0u);
  EXPECT_EQ(parse_wakeups(), 0u);
}

TEST_F(Ciss, ACommandWithNoUsableFreeRecordIsHandedBackForARetry) {
  struct Case {
    u32 index;
    const char* line;
  };
  const Case cases[] = {
      {0, "nrd: HAL_CO_CISS_NewCommand: no free listbuff, command handed back for a retry"},
      {LISTBUFF_POOL_SIZE + 1, "nrd: HAL_CO_CISS_NewCommand: listbuff_pool_index is greater than 1025, calling BUG_ON!!!"},
      {0xFFFFFFFF, "nrd: HAL_CO_CISS_NewCommand: listbuff_pool_index is greater than 1025, calling BUG_ON!!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    listbuff_pool_index = c.index;
    HostCommand h = command();
    size_t before = klog_count(c.line);
    CISS_NewCommand(h.cl);
    EXPECT_EQ(klog_count(c.line), before + 1);
    EXPECT_EQ(h.err->CommandStatus, CMD_UNSOLICITED_ABORT);
    EXPECT_TRUE(h.error_bit());
    EXPECT_EQ(listbuff_pool_index, c.index);
    EXPECT_EQ(queue_length(), 0u);
    EXPECT_EQ(IoPathVars.cmds, 0u);
  }
}

// Host threads submit while a firmware thread takes and finishes commands:
// every command comes back once and every record returns to the pool.
TEST_F(Ciss, ConcurrentSubmittersAndACompleterLoseNothing) {
  constexpr int kThreads = 4, kEach = 250;  // never more than the pool holds
  std::vector<std::vector<HostCommand>> commands(kThreads);
  for (auto& list : commands)
    for (int i = 0; i < kEach; ++i) list.push_back(command());
  std::atomic<int> finished{0};
  std::atomic<bool> submitting{true};
  std::thread completer([&] {
    for (;;) {
      bool last_look = !submitting;  // every submission has been made
      listbuff* r = pop_host_request();
      if (!r) {
        if (last_look) break;
        std::this_thread::yield();
        continue;
      }
      r->error.CommandStatus = CMD_DATA_UNDERRUN;
      notify_completion(r);
      ++finished;
    }
  });
  std::vector<std::thread> submitters;
  for (auto& list : commands)
    submitters.emplace_back([&list] {
      for (HostCommand& h : list) CISS_NewCommand(h.cl);
    });
  for (auto& t : submitters) t.join();
  submitting = false;
  completer.join();
  EXPECT_EQ(finished, kThreads * kEach);
  EXPECT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE);
  EXPECT_EQ(IoPathVars.cmds, 0u);
  EXPECT_EQ(IoPathVars.cmds_completed, static_cast<u32>(kThreads * kEach));
  for (auto& list : commands)
    for (HostCommand& h : list) {
      EXPECT_EQ(h.err->CommandStatus, CMD_DATA_UNDERRUN);
      EXPECT_TRUE(h.error_bit());
    }
  std::vector<listbuff*> stack(free_listbuff_pool, free_listbuff_pool + LISTBUFF_POOL_SIZE);
  std::sort(stack.begin(), stack.end());
  EXPECT_EQ(std::adjacent_find(stack.begin(), stack.end()), stack.end());
}

// A record handed back twice finds the free stack full: it is not written
// past the stack's end.
TEST_F(Ciss, ARecordReturnedToAFullPoolIsNotPushed) {
  HostCommand h = command();
  listbuff* r = accept(h);
  notify_completion(r);
  ASSERT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE);
  EXPECT_EQ(HAL_API_CISS_ReturnCompletion(r), 0);
  EXPECT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE);
  EXPECT_TRUE(kernel_->klog().contains("ERROR: HAL_API_CISS_ReturnCompletion: listbuff 0x"));
}

// The counts, the performance statistics and the periodic-sampling command,
// which is finished by its own subsystem and never returned to the host.
TEST_F(Ciss, CompletionKeepsTheCountsAndStatistics) {
  IoPathVars.pms_running = 1;
  HostCommand a = command(), b = command();
  listbuff* ra = accept(a);
  EXPECT_EQ(ra->latency, 1);
  EXPECT_EQ(pms_record.max_outstanding_comm_lists, 0u);
  listbuff* rb = accept(b);
  EXPECT_EQ(pms_record.max_outstanding_comm_lists, 1u);
  kernel_->skip(200);
  rb->event_wait = 1;  // answered while waiting for an event: not counted as completed
  notify_completion(rb);
  EXPECT_EQ(IoPathVars.cmds_completed, 0u);
  EXPECT_EQ(pms_record.percent_active, 0u);  // still busy
  notify_completion(ra);
  EXPECT_EQ(IoPathVars.cmds_completed, 1u);
  EXPECT_EQ(IoPathVars.cmds, 0u);
  EXPECT_EQ(pms_record.command_count, 2u);
  EXPECT_GE(pms_record.command_latency, 2u * 20 * 1000);  // 20 ticks of firmware time each
  EXPECT_GE(pms_record.percent_active, 20u * 1000);

  listbuff sampling{};
  HostCommand s = command();
  sampling.command = s.cl;
  ps.orlin_cmd_parent = &sampling;
  OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
  HAL_CO_CISS_NewCommand(&sampling);
  OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
  ASSERT_EQ(pop_host_request(), &sampling);
  EXPECT_EQ(IoPathVars.cmds, 1u);
  sampling.error.CommandStatus = CMD_TARGET_STATUS;
  notify_completion(&sampling);
  EXPECT_EQ(s.err->CommandStatus, kHostFill * 0x101);
  EXPECT_FALSE(s.error_bit());
  EXPECT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE);
  EXPECT_EQ(IoPathVars.cmds, 0u);
  EXPECT_EQ(IoPathVars.cmds_completed, 2u);
  ps.orlin_cmd_parent = nullptr;
}

TEST_F(Ciss, InvalidCommandInformationNamesTheField) {
  HostCommand h = command();
  listbuff* r = accept(h);
  BuildInvalidCmdInfo(nullptr, r, 20, 1, 0x11223344);
  const u8* more = r->error.MoreErrInfo;
  EXPECT_EQ(more[2], 1);
  EXPECT_EQ(more[3], 20);
  EXPECT_EQ(more[4], 0x44);
  EXPECT_EQ(more[7], 0x11);
  EXPECT_EQ(r->error.CommandStatus, CMD_SUCCESS);  // the failed parse sets it through the flags
  EXPECT_FALSE(kernel_->klog().contains("BAD Command"));

  BuildInvalidCmdInfo("CDB length", r, 20, 1, 17);
  char tail[64];
  std::snprintf(tail, sizeof tail, " HA=0x%X%08X Tag=0x%X%08X)", r->cl_addr_high, r->cl_addr_low, h.cl->TagUpper,
                h.cl->TagLower);
  std::string last = kernel_->klog().tail(1).at(0);
  EXPECT_EQ(last.rfind("ALERT: BAD Command: CDB length (CL=0x", 0), 0u) << last;
  EXPECT_NE(last.find(tail), std::string::npos) << last;
  EXPECT_EQ(more[4], 17);
  EXPECT_EQ(more[5], 0);
}

}  // namespace
