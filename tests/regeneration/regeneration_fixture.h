// The regeneration tests' fixture: the mapping tests' memory-backed machine
// (units written through their mapper, drives in memory), drives that fail
// every command while a test says so, the ERROR task's shared requests and
// recovery buffers set aside where the task has not set them up itself, and
// code run as a firmware task (the ERROR task for regeneration, the
// background task for the workers) on a thread that stands in for it.
#pragma once

#include <atomic>
#include <functional>
#include <set>

#include "bkgnd/rebuild_record.h"
#include "cli/uart.h"
#include "core/sg.h"
#include "kernel/sched.h"
#include "mapping/mapping_fixture.h"
#include "parse/error_task.h"
#include "raid/mapped_request.h"
#include "raid/regeneration.h"
#include "resource/xrram.h"
#include "ris/ris_services.h"
#include "support/as_task.h"
#include "support/configuration.h"
#include "tasks/task.h"

namespace regentest {

using maptest::kBlock;
using maptest::UnitLayout;

class RegenerationTest : public maptest::MappingTest {
 protected:
  void SetUp() override {
    MappingTest::SetUp();
    raidstack_sob_logging = 1;  // console lines reach the kernel log
    adapter_->on_send = [this](physical_request* r) {
      std::lock_guard lk(mu_);
      bool failing = failing_.count(static_cast<u8>(r->actual_drive)) != 0;
      adapter_->immediate_status = failing ? 4 : 0;
      if (!failing) media_->transfer(r);
    };
    if (!recover_logical) recover_logical = alloc_logical_request();
    for (auto& r : regen_request)
      if (!r) r = alloc_physical_request();
    if (!recovery_buffer_address) recovery_buffer_address = XRRAM_Alloc(RECOVERY_BUFFER_SECTORS, &descriptors_[0], 1);
    if (!recovery_read_address) {
      recovery_read_buffer_size = 2048;
      recovery_read_address = XRRAM_Alloc(recovery_read_buffer_size, &descriptors_[1], 1);
    }
    std::memset(recover_logical, 0, offsetof(logical_request, simple_array));
    recover_logical->sg = recover_logical->simple_array;
    recover_logical->fatal_phys_drive = 0xFF;
  }
  void TearDown() override {
    zktest::unit_record(kUnit).volume_state = VOL_STATE_UNUSED;
    zktest::set_configuration_loaded(false);
    rp_logical = nullptr;
    MappingTest::TearDown();
  }

  void fail_drive_io(u8 drive) {
    std::lock_guard lk(mu_);
    failing_.insert(drive);
  }
  void heal_drive_io() {
    std::lock_guard lk(mu_);
    failing_.clear();
  }

  // Runs f as firmware task `id` (it may sleep on its own requests).
  void as_task(u32 id, const std::function<void()>& f) {
    // While this thread stands for the background task, the task itself is
    // held (the host's pause): it would otherwise find no request of its
    // own for the drive commands of its monitor pass.
    if (id == TASK_BKGND && !background_held_) {
      ASSERT_EQ(run("background suspend"), "background suspended\n");
      background_held_ = true;
    }
    EXPECT_TRUE(zktest::run_as_task(kernel(), id, f, "regen-test")) << "the task never finished";
  }

  // A read of `count` blocks at drive block `block` of `drive` into `buffer`,
  // as a mapper builds it.
  physical_request* drive_read(u8 drive, u64 block, u32 count, u8* buffer) {
    physical_request* p = alloc_physical_request();
    std::memset(p, 0, sizeof *p);
    p->drive = drive;
    p->actual_drive = drive;
    p->block = block;
    set_transfer_buffer(p, buffer, count, nullptr);
    build_cdb(0x28, p, block, count, 0);
    return p;
  }

  // The unit as the configuration holds it (the surface steps look it up).
  logical_data* install_unit() {
    zktest::set_configuration_loaded(true);
    logical_data& u = zktest::unit_record(kUnit);
    std::memcpy(&u, &unit_, sizeof u);
    return &u;
  }

  // Sets up the rebuild position for a step over [block, block + count).
  rebuild_progress* rebuild_range(logical_data* unit, u64 block, u32 count) {
    rebuild_progress* rp = rebuild_position();
    std::memset(rp, 0, sizeof *rp);
    rp->unit = kUnit;
    rp->step_blocks = count;
    rp->current_block = static_cast<u32>(block);
    rp->blocks_left_to_rebuild = count;
    rp_logical = unit;
    return rp;
  }

  std::mutex mu_;
  bool background_held_ = false;
  std::set<u8> failing_;
  xrram_descriptor* descriptors_[2] = {};
};

}  // namespace regentest
