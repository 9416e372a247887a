// The PARSE task on a booted machine, driven through the host-request
// queue: the road of one read, a command answered during parsing, retries,
// running out of logical requests, and the wait before the first command.
#include <atomic>
#include <vector>

#include "cache/cache.h"
#include "core/internal_command.h"
#include "dispatch_fixture.h"
#include "machine/machine.h"
#include "media/medium.h"
#include "ris/ris_services.h"
#include "tasks/neighbour_services.h"
#include "support/ris_writer.h"

namespace {

using dispatch_test::DispatchTest;
using dispatch_test::HostCommand;

void read10(HostCommand& c, uint8_t unit, uint32_t lba, uint8_t count) {
  c.volume(unit).cdb({0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, count});
}

TEST_F(DispatchTest, HostReadReachesTheMapperAndIsAnswered) {
  configure(0, 1000);
  HostCommand c;
  read10(c, 0, 5, 2);
  c.data(2);
  u32 mapped = drives_->mappings();
  ASSERT_TRUE(run_command(c));
  EXPECT_TRUE(klog_has("Starting first command initialization..."));
  EXPECT_EQ(FirstCmdFlag, 0);
  EXPECT_EQ(drives_->mappings(), mapped + 1);
  EXPECT_EQ(drives_->last().logical_block, 5u);
  EXPECT_EQ(c.record()->error_flags, 0) << "the drive answered the read";
  EXPECT_EQ(IoPathVars.logical_io_submitted, IoPathVars.logical_io_completed);
  EXPECT_EQ(IoPathVars.active_host_read_count, 0u);
  EXPECT_EQ(IoPathVars.unit_host_requests[0], 0u);
  EXPECT_EQ(IoPathVars.host_queue_head, nullptr);
}

TEST_F(DispatchTest, CommandRefusedByParsingIsAnsweredAsUnparsable) {
  HostCommand c;
  c.lun({0, 1, 0, 0x40}).cdb({0x00});
  u32 free_before = logical_requests_available();
  ASSERT_TRUE(run_command(c));
  EXPECT_EQ(c.record()->error_flags, 0x21);
  EXPECT_EQ(IoPathVars.logical_io_submitted, IoPathVars.logical_io_completed);
  EXPECT_TRUE(eventually([&] { return logical_requests_available() == free_before; }));
}

TEST_F(DispatchTest, RetriedReadGoesToTheSameBlocks) {
  configure(0, 1000);
  // Every attempt fails on the drive and asks for a retry.
  drives_->complete_with(4);
  drives_->ask_retry = true;
  HostCommand c;
  read10(c, 0, 5, 1);
  c.data(1);
  u32 mapped = drives_->mappings();
  ASSERT_TRUE(run_command(c));
  EXPECT_EQ(drives_->mappings(), mapped + 4);  // the first attempt and three retries
  EXPECT_EQ(drives_->last().logical_block, 5u);
  EXPECT_TRUE(drives_->last().request_type & RT_RETRIED);
  EXPECT_EQ(total_logical_retries, 3u);
  EXPECT_EQ(c.record()->error_flags, LSTATUS_FAILED);
}

TEST_F(DispatchTest, RetryWaitsForAPendingTransferWarningOnce) {
  configure();
  HostCommand c;
  read10(c, 0, 1, 1);
  c.data(1);
  logical_request* r = parse_ciss_request(c.record());
  ASSERT_NE(r, nullptr);
  r->cache_dma_status = CACHE_DMA_NO_WAIT_RUNNING;
  u32 mapped = drives_->mappings();
  Retry_SubmitRequest(r);
  ASSERT_TRUE(wait_line("WARNING: RT: NO_WAIT DMA xfer still pending can't retry yet! cmd=0x20 lba=0x1"));
  kernel().sleep(500);
  EXPECT_EQ(lines_with("NO_WAIT DMA xfer still pending"), 1u);
  EXPECT_EQ(drives_->mappings(), mapped);

  __atomic_store_n(&r->cache_dma_status, u16{0}, __ATOMIC_SEQ_CST);
  ASSERT_TRUE(eventually([&] { return drives_->mappings() == mapped + 1; }));
  EXPECT_TRUE(drives_->last().request_type & RT_RETRIED);
  EXPECT_EQ(lines_with("NO_WAIT DMA xfer still pending"), 1u);
}

TEST_F(DispatchTest, CommandWaitsInTheQueueWhileNoLogicalRequestIsFree) {
  configure();
  HostCommand first;
  read10(first, 0, 0, 1);
  first.data(1);
  ASSERT_TRUE(run_command(first));  // past the first-command wait

  std::vector<logical_request*> taken;
  while (logical_requests_available()) taken.push_back(alloc_logical_request());
  HostCommand c;
  read10(c, 0, 0, 1);
  c.data(1);
  u32 stalls = alloc_logical_stall_count_2;
  u32 done = IoPathVars.logical_io_completed;
  submit(c);
  kernel().sleep(300);
  EXPECT_GE(alloc_logical_stall_count_2, stalls + 5);
  EXPECT_EQ(IoPathVars.host_queue_head, c.record());
  EXPECT_EQ(IoPathVars.logical_io_completed, done);

  free_logical_request(taken.back());
  taken.pop_back();
  EXPECT_TRUE(answered(done + 1));
  for (auto* r : taken) free_logical_request(r);
}

// The machine's first command (the probe's INQUIRY) waits for a flush of
// data kept over a power loss, at most 4000 ticks, when a configuration is
// loaded at boot.
class FirstCommand : public DispatchTest {
 protected:
  void SetUp() override {}
};

// Drive 0 holds a copy of a one-unit configuration at block 2048 of its
// reserved area.
const ristest::Bytes& drive0_copy() {
  static const ristest::Bytes copy = [] {
    ristest::ImageWriter w;
    ristest::Volume& v = w.unit(0);
    v.state = VOL_STATE_OK;
    v.drives = {0};
    v.blocks = 1000;
    v.per_drive = 1000;
    return w.bytes(0);
  }();
  return copy;
}

TEST_F(FirstCommand, WaitsAtMost4000TicksForThePowerUpFlush) {
  cache.power_up_flush = 1;
  raidstack_sob_logging = 1;
  zkhost::SimOptions o = zktest::memory_machine("ahci", false, 5);
  o.machine.drives = 1;
  sim_ = std::make_unique<zkhost::Simulator>(o);
  zksim::Medium& m = sim().machine().drive(0);
  const ristest::Bytes& copy = drive0_copy();
  ASSERT_TRUE(m.write(m.blocks() - RESERVED_AREA_BLOCKS + RIS_PLACE, copy.size() / 512, copy.data()).ok);
  // The tick at which the PARSE task says it begins its wait, taken on the
  // task's own thread as it prints.
  std::atomic<uint64_t> wait_began{0};
  kernel().klog().set_on_line([&](const std::string& line) {
    if (line.find("Starting first command initialization...") != std::string::npos)
      wait_began = kernel().clock().jiffies();
  });
  std::thread loader([this] { EXPECT_EQ(sim().boot(), 0); });
  ASSERT_TRUE(wait_line("Starting first command initialization..."));
  EXPECT_NE(global_ris, nullptr) << "the configuration was loaded at boot";
  // From here firmware time moves a tick at a time, while the PARSE task
  // sleeps in its wait: the ticks counted are the wait's length less those
  // that passed, with real time, before the clock stood still.
  kernel().clock().set_scale(1e-6);
  bool answered_while_waiting = false;
  long ticks = zktest::run_sleeper(kernel(), task[TASK_PARSE].handle, [&] {
    if (FirstCmdFlag == 0) return true;
    answered_while_waiting |= __atomic_load_n(&IoPathVars.logical_io_completed, __ATOMIC_SEQ_CST) != 0;
    return false;
  }, 5000);
  const uint64_t wait_ended = kernel().clock().jiffies();
  kernel().clock().set_scale(zkplat::Clock::kJump);
  kernel().klog().set_on_line(nullptr);
  EXPECT_FALSE(answered_while_waiting);
  ASSERT_GE(ticks, 0) << "the wait did not end within 5000 ticks";
  // Busy waits of the boot's other threads move time by their own length,
  // so the wait's last one-tick sleep can end a little past its bound.
  EXPECT_LE(ticks, 4100);
  EXPECT_GE(wait_ended - wait_began, 4000u) << "the whole wait, from the line";
  ASSERT_TRUE(wait_line("first_command_init: FBWC - Timeout. power_up_flush 0x1, erase_flash_memory 0x0"));
  EXPECT_TRUE(answered(1));
  loader.join();
}

TEST_F(DispatchTest, FirstCommandDoesNotWaitWithoutAConfiguration) {
  cache.power_up_flush = 1;
  HostCommand c;
  c.lun({}).cdb({0x00});
  ASSERT_TRUE(run_command(c));
  EXPECT_FALSE(klog_has("FBWC - Timeout"));
}

}  // namespace
