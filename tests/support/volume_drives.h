// Drives behind the test adapter for tests that take a volume's reads and
// writes through the dispatcher to the RAID mappers: the drives keep their
// blocks in memory, and every command they are sent is recorded with the
// logical request it serves. A test chooses the driver status the commands
// complete with, can have a failed command ask its logical request for a
// retry (as drive error recovery would), and can change what a read
// returns once the drive has placed its data.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "project_marlow/lockup.h"
#include "raid/raid.h"
#include "ris/ris.h"
#include "support/drive_media.h"
#include "support/test_adapter.h"
#include "tasks/request_type.h"

namespace zktest {

class VolumeDrives {
 public:
  struct Command {
    logical_request* request;
    u64 logical_block;  // the logical request's block when it was mapped
    u32 request_type;
    u8 retry_count;
    bool locked;        // its logical range was under a stripe lock when sent
  };

  explicit VolumeDrives(zkplat::Kernel& kernel, u32 drives = 4) : media_(kernel) {
    adapter_ = std::make_unique<TestAdapter>();
    for (u32 d = 0; d < drives; ++d) adapter_->add_drive(d);
    adapter_->on_send = [this](physical_request* r) { sent(r); };
    adapter_->set_mode(TestAdapter::Mode::Immediate);
  }
  // The adapter stays behind when the firmware locked up (its threads may use it).
  void keep_after_lockup() { keep_for_good(adapter_); }
  void stop_completions() {
    if (adapter_) adapter_->stop_completions();
  }

  // The driver status commands complete with (0 good, 2 recovered, 4 failed).
  void complete_with(u8 driver_status) { adapter_->immediate_status = driver_status; }
  // Failed commands set the retry bit of their logical request's status.
  std::atomic<bool> ask_retry{false};
  // Runs after a read's data is in place, with its logical request.
  std::function<void(logical_request*)> after_read;

  // Mappings of logical requests of a RAID 0 unit that reached the drives
  // (a request mapped again for a retry counts again; the commands of one
  // mapping count once).
  u32 mappings() {
    std::lock_guard lk(mu_);
    return mappings_;
  }
  Command last() {
    std::lock_guard lk(mu_);
    return sent_.empty() ? Command{} : sent_.back();
  }
  u32 locked_commands() {
    std::lock_guard lk(mu_);
    u32 n = 0;
    for (const Command& c : sent_) n += c.locked ? 1 : 0;
    return n;
  }
  DriveMedia& media() { return media_; }
  TestAdapter& adapter() { return *adapter_; }

 private:
  void sent(physical_request* r) {
    logical_request* l = r->logical;
    bool locked = l && stripe_locked_internal(l->block, l->count, l->unit, request_unit_record(r));
    media_.transfer(r);
    bool read = r->cdb[0] == 0x28 || r->cdb[0] == 0x88;
    if (read && l && after_read) after_read(l);
    if (l && ask_retry && adapter_->immediate_status > 3) l->Status |= LSTATUS_RETRY;
    std::lock_guard lk(mu_);
    sent_.push_back({l, l ? l->block : 0, l ? l->request_type : 0, l ? l->retry_count : u8{0}, locked});
    // A mapping of a RAID 0 unit sends its request's blocks once over its
    // commands; a command sent again by the drive retry (the same request,
    // its retry budget spent in part) is not a new one.
    u32 blocks = r->physical_transfer.bytes_to_transfer / kMediaBlock;
    bool resend = l == current_ && r->retry_count < kFreshRetries && r == last_physical_;
    last_physical_ = r;
    if (resend) return;
    if (l != current_ || left_ == 0) {
      ++mappings_;
      current_ = l;
      left_ = l ? l->count : 0;
    }
    left_ -= blocks < left_ ? blocks : left_;
  }

  static constexpr u8 kFreshRetries = 2;  // what routing gives a request before it is sent

  DriveMedia media_;
  std::unique_ptr<TestAdapter> adapter_;
  std::mutex mu_;
  std::vector<Command> sent_;
  u32 mappings_ = 0;
  logical_request* current_ = nullptr;  // the request of the mapping being sent
  u32 left_ = 0;                        // its blocks not sent yet
  physical_request* last_physical_ = nullptr;
};

// Lays a unit out as a striped RAID 0 unit over drives 0 .. drives-1 (each
// serving itself, strips of `strip` blocks) that the mappers can walk.
inline void lay_out_raid0(logical_data& ld, u8 drives, u16 strip = 128) {
  ld.drive_count = drives;
  ld.primary_drive_count = drives;
  ld.distribution_factor = strip;
  ld.blocks_per_row = static_cast<u32>(strip) * drives;
  ld.strip_gap = static_cast<u32>(strip) * 512 * (drives - 1u);
  for (u8 d = 0; d < drives; ++d) ld.drive_list[d] = d;
  for (u32 d = 0; d < sizeof ld.spare_map; ++d) ld.spare_map[d] = static_cast<u8>(d);
}

}  // namespace zktest
