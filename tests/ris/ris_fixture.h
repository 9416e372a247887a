// The fixture of the configuration tests: a kernel with the firmware's
// memory and request pools, the event log, the configuration's buffers
// (ris_restart), and drives whose reserved areas are media of the test's own
// (reached through the reserved-area stand-in's seam, as the load and the
// save reach the drives). Code that must run in a firmware task runs in the
// PARSE task (or another task the test names).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/internal_command.h"
#include "halapi/ciss.h"
#include "hal_marlow/i2c.h"
#include "parse/event_log.h"
#include "raid/raid.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/version.h"
#include "resource/xrram.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/reserved_area.h"
#include "ris/reserved_area_media.h"
#include "ris/ris_load.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "support/ris_writer.h"
#include "support/firmware_unit.h"
#include "support/test_adapter.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"
#include "tasks/task.h"
#include "zkplat/threads.h"

namespace ristest {

constexpr uint64_t kCapacity = 2'000'000;  // blocks of a test drive

// One drive: its reserved area (sparse), what it was sent, and its faults.
struct TestDrive {
  std::map<uint64_t, std::array<uint8_t, 512>> blocks;  // by block of the drive
  struct Command {
    uint8_t opcode;
    uint64_t lba;
    uint32_t length;
  };
  std::vector<Command> commands;
  // Faults: the next `fail_*` commands of the kind fail (negative: all of
  // them) with this outcome.
  int fail_reads = 0, fail_writes = 0, fail_ready = 0;
  uint8_t fail_status = 4, fail_error = 0, fail_sense = 0, fail_scsi = 0;
  uint8_t good_status = 0;  // the status of a command that succeeds

  size_t count(uint8_t opcode) const {
    size_t n = 0;
    for (const Command& c : commands) n += c.opcode == opcode;
    return n;
  }
};

class RisTest : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override {
    start_kernel(200);
    ASSERT_EQ(XRRAM_Init(), 0);
    num_tasks = OS_MAX_TASKS;
    for (u32 i = 0; i < OS_MAX_TASKS; ++i) ASSERT_EQ(OS_queue_create(&mailbox[i], "test", 4, nullptr, 0), 0);
    OS_event_flags_create(&IoPathVars.parse_events, "PARSE");
    OS_event_flags_create(&IoPathVars.complete_events, "CMPLT");
    init_event_notifier();
    init_core();
    // Commands outside the reserved areas (mode pages, spin-ups) go to the
    // drives and are answered at once; the CMPLT task wakes their senders.
    adapter_ = std::make_unique<zktest::TestAdapter>();
    adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
    run_task(TASK_CMPLT, [] { Complete_Task(0); });
    instance_ = this;
    reserved_area_test_media = &RisTest::media;
    run_task(TASK_PARSE, [this] { serve(); });
    in_parse([] { ris_restart(); });
  }

  void TearDown() override {
    if (!locked_up()) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        stop_ = true;
      }
      cv_.notify_all();
      __atomic_store_n(&threads_should_stop, 1u, __ATOMIC_SEQ_CST);
      OS_event_flags_set(&IoPathVars.complete_events, EVENT_SLOT_CMPLT, 0);
      EXPECT_EQ(OS_threads_wait_exit(1000), 1) << "a task never finished";
    }
    reserved_area_test_media = nullptr;
    instance_ = nullptr;
    if (locked_up())
      zktest::keep_for_good(adapter_);
    else
      adapter_.reset();
    FirmwareUnitTest::TearDown();
  }

  // Runs f in the PARSE task and waits for it.
  void in_parse(std::function<void()> f) {
    std::unique_lock<std::mutex> g(mutex_);
    work_ = std::move(f);
    done_ = false;
    cv_.notify_all();
    cv_.wait(g, [this] { return done_; });
  }

  // Runs f once in another task and waits for it.
  void in_task(u32 id, std::function<void()> f) {
    std::atomic<bool> finished{false};
    run_task(id, [&] {
      f();
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
  }

  // A present SATA drive in slot d, in the device table and the drive records.
  TestDrive& add_drive(unsigned d, uint64_t capacity = kCapacity) {
    adapter_->add_drive(d, PAL_DEVICE_SATA);
    drive_parms& f = drive_params[d];
    f.capacity = capacity;
    f.usable_blocks = capacity - RESERVED_AREA_BLOCKS;
    f.box_index = 255;
    std::snprintf(reinterpret_cast<char*>(f.serial_number), sizeof f.serial_number, "SERIAL%02u", d);
    return drives_[d];
  }
  void remove_drive(unsigned d) { drive_params[d].drive_present = 0; }
  // The device-table entry of slot d, in use.
  static PALDeviceInfo_t& device(unsigned d) {
    PALDeviceInfo_t& e = PALMGR.PALDeviceInfo[d];
    e.InUse = 1;
    return e;
  }

  // Puts bytes at a block offset of drive d's reserved area, or reads them.
  void put(unsigned d, uint64_t offset, const Bytes& bytes) {
    uint64_t first = drive_params[d].usable_blocks + offset;
    for (size_t i = 0; i < bytes.size(); i += 512) std::memcpy(drives_[d].blocks[first + i / 512].data(), &bytes[i], 512);
  }
  Bytes get(unsigned d, uint64_t offset, size_t length = kImageSize) {
    Bytes out(length, 0);
    uint64_t first = drive_params[d].usable_blocks + offset;
    for (size_t i = 0; i < length; i += 512) {
      auto it = drives_[d].blocks.find(first + i / 512);
      if (it != drives_[d].blocks.end()) std::memcpy(&out[i], it->second.data(), 512);
    }
    return out;
  }
  // A copy written by the writer to slot `written_to`, placed on drive d.
  void put_copy(unsigned d, const ImageWriter& w, int written_to = -1, uint64_t place = 2048) {
    put(d, place, w.bytes(uint16_t(written_to < 0 ? int(d) : written_to)));
  }
  bool zeroed(unsigned d, uint64_t place = 2048, size_t length = kImageSize) {
    Bytes b = get(d, place, length);
    for (uint8_t v : b)
      if (v) return false;
    return true;
  }

  // Installs the writer's configuration as a completed load would leave it
  // (without reading drives).
  void install(const ImageWriter& w) {
    Bytes b = w.bytes(0);
    ris_image* image = get_ris_memory();
    std::memcpy(image, b.data(), b.size());
    ASSERT_EQ(ris_valid(image, 0, RIS_PLACE), RIS_USE);
    global_ris = image;
    configuration_signature = w.signature;
    ris_load_complete = 1;
  }

  void load() {
    in_parse([] { load_config(0); });
  }
  void save() {
    in_parse([] { save_ris(); });
  }
  void set_nvram_signature(uint32_t sig) { std::memcpy(&local_nvram_contents[6], &sig, 4); }

  logical_data& unit(unsigned u) { return global_ris->array_config.unit[u].current; }

  // Events logged since the start, from the host's ring.
  struct Ev {
    uint16_t cls, sub, detail;
  };
  std::vector<event_record> events() {
    std::vector<event_record> out;
    const event_slot* s = event_pointer;
    for (u32 i = 0; i < pending_events && s; ++i, s = s->link) out.push_back(s->record);
    return out;
  }
  size_t events_of(uint16_t cls, uint16_t detail) {
    size_t n = 0;
    for (const event_record& r : events()) n += r.event_class == cls && r.subclass == 0 && r.detail == detail;
    return n;
  }

  std::array<TestDrive, 32> drives_;
  // The drive records and the device table, with an adapter that holds
  // whatever is sent to it.
  std::unique_ptr<zktest::TestAdapter> adapter_;

 private:
  void serve() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> g(mutex_);
        zkplat::IdleWait idle;  // a task waiting for the test is not runnable
        cv_.wait(g, [this] { return stop_ || work_; });
        if (stop_ && !work_) return;
        f = std::move(work_);
        work_ = nullptr;
      }
      f();
      {
        std::lock_guard<std::mutex> g(mutex_);
        done_ = true;
      }
      cv_.notify_all();
    }
  }

  static bool take_fault(int& n) {
    if (n == 0) return false;
    if (n > 0) --n;
    return true;
  }

  static u8 media(internal_command_desc* desc) {
    if (desc->drive >= 32) return 4;
    TestDrive& t = instance_->drives_[desc->drive];
    physical_request* r = desc->physical;
    t.commands.push_back({desc->opcode, desc->lba, desc->length});
    bool write = desc->opcode == OP_WRITE_10 || desc->opcode == OP_WRITE_16;
    bool read = desc->opcode == OP_READ_10 || desc->opcode == OP_READ_16;
    int& faults = write ? t.fail_writes : read ? t.fail_reads : t.fail_ready;
    if (!drive_params[desc->drive].drive_present || take_fault(faults)) {
      r->iop_error = drive_params[desc->drive].drive_present ? t.fail_error : ADAPTER_STATUS_DEVICE_GONE;
      r->iop_sense_key = t.fail_sense;
      r->iop_scsi_status = t.fail_scsi;
      return t.fail_status;
    }
    auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(desc->buffer));
    for (uint32_t i = 0; i < desc->length && (read || write); i += 512) {
      auto& block = t.blocks[desc->lba + i / 512];
      for (uint32_t k = 0; k < 512 && i + k < desc->length; ++k) {
        uint32_t at = i + k;
        if (read) {
          buffer[at] = block[k];
        } else {
          bool from_piece = (desc->flags & ICMD_FIRST_PIECE) && at < desc->second_length;
          block[k] = from_piece ? static_cast<const uint8_t*>(desc->piece)[at] : buffer[at];
        }
      }
    }
    return t.good_status;
  }

  static inline RisTest* instance_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> work_;
  bool done_ = false;
  bool stop_ = false;
};

// A unit in use of 1000 blocks, each member holding 1000 from `offset`.
inline Volume volume(uint8_t ft, std::vector<uint8_t> drives, uint8_t primary, uint64_t offset = 0) {
  Volume v;
  v.state = VOL_STATE_OK;
  v.ft = ft;
  v.drives = std::move(drives);
  v.primary = primary;
  v.blocks = 1000;
  v.offset = offset;
  v.per_drive = 1000;
  return v;
}

// A simple unit-state rule by level, standing in for the RAID engine's:
// a member counts as failed when it and its replacement are failed, as
// rebuilding when either is being rebuilt.
inline u8 test_unit_state(logical_data* ld, u8* latch) {
  *latch = 0;
  unsigned n = ld->drive_count, failed = 0, rebuilding = 0;
  auto eff = [&](unsigned i) {
    u8 m = ld->drive_list[i];
    u8 s = ld->unit_drive_state[m];
    return s == DRIVE_FAILED ? ld->unit_drive_state[ld->spare_map[m]] : s;
  };
  if (ld->fault_tolerance == FT_RAID1 || ld->fault_tolerance == FT_NWAY) {
    unsigned primary = ld->primary_drive_count ? ld->primary_drive_count : 1;
    bool degraded = false;
    for (unsigned j = 0; j < primary; ++j) {
      unsigned lost = 0, copies = 0;
      for (unsigned i = j; i < n; i += primary, ++copies) {
        lost += eff(i) == DRIVE_FAILED;
        rebuilding += eff(i) == DRIVE_REBUILDING;
      }
      if (copies && lost == copies) return VOL_STATE_FAILED;
      degraded = degraded || lost;
    }
    return rebuilding ? VOL_STATE_NEEDS_REBUILD : degraded ? VOL_STATE_DEGRADED : VOL_STATE_OK;
  }
  for (unsigned i = 0; i < n; ++i) {
    failed += eff(i) == DRIVE_FAILED;
    rebuilding += eff(i) == DRIVE_REBUILDING;
  }
  if (ld->fault_tolerance == FT_RAID0) return failed ? VOL_STATE_FAILED : VOL_STATE_OK;
  if (failed + rebuilding >= 2) return VOL_STATE_FAILED;
  return rebuilding ? VOL_STATE_NEEDS_REBUILD : failed ? VOL_STATE_DEGRADED : VOL_STATE_OK;
}

inline void install_test_unit_state() {
  for (u32 ft = 0; ft < RAID_API_ROWS; ++ft) raid_api[ft].unit_state = test_unit_state;
}

}  // namespace ristest
