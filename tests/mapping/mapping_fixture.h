// The mapping tests' fixture: a booted memory-backed machine whose drive
// adapter is the test adapter, with drives that keep their blocks in memory
// (every command the adapter is sent moves its data through the request's
// scatter-gather list, as a drive's DMA would), a unit record prepared as
// the configuration commands (or regeneration, parity initialisation and
// expand) would leave it, and logical requests handed to the unit's mapper
// as the dispatcher hands them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/drive_params.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "raid/layout.h"
#include "raid/mapper.h"
#include "raid/raid.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "support/drive_media.h"
#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "support/test_adapter.h"
#include "tasks/io_path.h"
#include "tasks/request_type.h"
#include "zkplat/kernel.h"

namespace maptest {

using zktest::DriveCommand;
using zktest::DriveMedia;
constexpr u32 kBlock = zktest::kMediaBlock;

// How a unit is laid out, as the configuration commands would store it.
struct UnitLayout {
  u8 ft;
  u8 drives;
  u8 primary;
  u16 strip = 128;
  u8 groups = 1;
  u8 pdm = 0;
  u8 psf = 0;
  u64 offset = 0;
  u64 per_drive = 4096;
  u8 mode = DIST_STRIPED;
};

inline void make_unit(logical_data* u, const UnitLayout& s) {
  std::memset(u, 0, sizeof *u);
  u->volume_state = VOL_STATE_OK;
  u->fault_tolerance = s.ft;
  u->data_dist_mode = s.groups > 1 ? static_cast<u8>(DIST_STRIPED_GROUPS) : s.mode;
  u->drive_count = s.drives;
  u->primary_drive_count = s.primary;
  u->parity_dist_mode = s.pdm;
  u->parity_shift_factor = s.psf;
  u->distribution_factor = s.strip;
  u->parity_groups = s.groups;
  u->drives_per_group = static_cast<u8>(s.drives / s.groups);
  u->parity_drives_per_group = static_cast<u8>(u->drives_per_group - s.primary);
  u->blocks_per_row = static_cast<u32>(s.strip) * s.primary;
  u->strip_gap = static_cast<u32>(s.strip) * kBlock * (s.primary ? s.primary - 1u : 0u);
  if ((s.ft == FT_RAID1 || s.ft == FT_NWAY) && s.primary) u->mirror_count = static_cast<u8>(s.drives / s.primary);
  u->drive_offset = s.offset;
  u->blocks_per_drive = s.per_drive;
  u32 data_members = s.ft == FT_RAID1 || s.ft == FT_NWAY ? s.primary : (s.ft == FT_RAID51 ? s.drives / 2u : s.drives);
  u64 rows = s.per_drive / s.strip;
  u64 data_per_row = static_cast<u64>(s.strip) * s.primary * s.groups;
  u->blocks_on_volume = s.mode == DIST_DIRECT ? s.per_drive * data_members : rows * data_per_row;
  for (u32 i = 0; i < s.drives; ++i) u->drive_list[i] = static_cast<u8>(i);
  for (u32 d = 0; d < sizeof u->spare_map; ++d) u->spare_map[d] = static_cast<u8>(d);
}

// Counts the completions of the requests it is attached to.
struct Done {
  std::atomic<u32> count{0};
  std::atomic<u8> status{0};
  static void notifier(logical_request* r, void* arg) {
    auto* d = static_cast<Done*>(arg);
    d->status = r->Status;
    ++d->count;
  }
};

class MappingTest : public zktest::SimTest {
 protected:
  static constexpr double kScale = 200;
  static constexpr u8 kUnit = 0;

  void SetUp() override {
    ASSERT_EQ(boot(zktest::memory_machine("ahci", false, kScale)), 0);
    ASSERT_TRUE(boot_commands_done());
    media_ = std::make_unique<DriveMedia>(kernel());
    adapter_ = std::make_unique<zktest::TestAdapter>();
    for (u32 d = 0; d < 16; ++d) adapter_->add_drive(d);
    adapter_->on_send = [this](physical_request* r) { media_->transfer(r); };
    adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
  }
  void TearDown() override {
    zktest::stop_machine_then(adapter_, current_lockup_code || kernel().fatal().happened(),
                              [this] { SimTest::TearDown(); });
  }

  void use(const UnitLayout& s) {
    make_unit(&unit_, s);
    image_.assign(static_cast<size_t>(unit_.blocks_on_volume) * kBlock, 0);
  }

  // A logical request of the unit with `pieces` descriptors over `data`.
  logical_request* logical(u8 command, u64 block, u32 count, u8* data, u32 pieces, Done* done, u32 type = 0) {
    logical_request* l = alloc_logical_request();
    std::memset(l, 0, offsetof(logical_request, simple_array));
    l->sg = l->simple_array;
    l->unit = kUnit;
    l->Command = command;
    l->block = block;
    l->count = count;
    l->request_type = type;
    l->wake_id = 6;
    l->fatal_phys_drive = 0xFF;
    l->ld = &unit_;
    l->callback = nullptr;
    l->next_chain = nullptr;
    l->cache_companion = nullptr;
    l->notifier = Done::notifier;
    l->notifier_arg = done;
    u32 blocks_left = count;
    u8* at = data;
    if (pieces > count) pieces = count;
    for (u32 i = 0; i < pieces; ++i) {
      u32 n = i + 1 == pieces ? blocks_left : count / pieces;
      u64 a = reinterpret_cast<u64>(at);
      l->simple_array[i] = sg_descriptor{static_cast<u32>(a), static_cast<u32>(a >> 32), n * kBlock, 0};
      at += static_cast<size_t>(n) * kBlock;
      blocks_left -= n;
    }
    l->sg_count = pieces;
    return l;
  }

  // Maps a request as the dispatcher does and waits for it; its Status.
  u8 io(u8 command, u64 block, u32 count, u8* data, u32 pieces = 1, u32 type = 0) {
    Done done;
    logical_request* l = logical(command, block, count, data, pieces, &done, type);
    {
      OS_global_lock_guard g;
      map(l);
    }
    EXPECT_TRUE(zktest::eventually(kernel(), [&] { return done.count == 1; })) << "request never completed";
    return done.status;
  }
  void map(logical_request* l) {
    if (unit_.data_dist_mode == DIST_DIRECT)
      direct_mapper(l, &unit_);
    else
      raid_api[unit_.fault_tolerance].multiblock_mapper(l, &unit_);
  }

  // Writes the pattern of `seed` to the range (and to the test's image of
  // the unit); reads a range back.
  u8 write(u64 block, u32 count, u32 seed, u32 pieces = 1) {
    std::vector<u8> data(static_cast<size_t>(count) * kBlock);
    std::mt19937 random(seed);
    for (auto& b : data) b = static_cast<u8>(random());
    std::memcpy(image_.data() + block * kBlock, data.data(), data.size());
    return io(0x30, block, count, data.data(), pieces);
  }
  std::vector<u8> read(u64 block, u32 count, u32 pieces = 1, u8* status = nullptr) {
    std::vector<u8> data(static_cast<size_t>(count) * kBlock, 0xEE);
    u8 s = io(0x20, block, count, data.data(), pieces);
    if (status) *status = s;
    return data;
  }
  bool reads_back(u64 block, u32 count, u32 pieces = 1) {
    std::vector<u8> got = read(block, count, pieces);
    return std::memcmp(got.data(), image_.data() + block * kBlock, got.size()) == 0;
  }

  // Every row of the unit (both halves of a RAID 5+1 unit) has parity equal
  // to the XOR of its data; the first row that does not, else -1.
  long first_inconsistent_row() {
    u32 n, p;
    layout_group_shape(&unit_, &n, &p);
    u32 groups = unit_.fault_tolerance == FT_RAID51 ? 1u : unit_.parity_groups;
    u64 rows = unit_.blocks_per_drive / unit_.distribution_factor;
    u32 df = unit_.distribution_factor;
    for (u64 r = 0; r < rows; ++r) {
      for (u32 g = 0; g < groups; ++g) {
        std::vector<u8> sum(static_cast<size_t>(df) * kBlock, 0);
        for (u32 j = 0; j < n; ++j) {
          std::vector<u8> s = media_->strip(unit_.drive_list[g * n + j], unit_.drive_offset + r * df, df);
          for (size_t i = 0; i < s.size(); ++i) sum[i] ^= s[i];
        }
        for (u8 b : sum)
          if (b) return static_cast<long>(r * groups + g);
      }
    }
    return -1;
  }
  // Every copy equals its source: mirror copies, the two halves of RAID 5+1.
  bool copies_equal() {
    u32 d = unit_.fault_tolerance == FT_RAID51 ? unit_.drive_count / 2u : unit_.primary_drive_count;
    for (u32 j = d; j < unit_.drive_count; ++j)
      if (media_->strip(unit_.drive_list[j], unit_.drive_offset, static_cast<u32>(unit_.blocks_per_drive)) !=
          media_->strip(unit_.drive_list[j % d], unit_.drive_offset, static_cast<u32>(unit_.blocks_per_drive)))
        return false;
    return true;
  }

  std::unique_ptr<DriveMedia> media_;
  std::unique_ptr<zktest::TestAdapter> adapter_;
  alignas(8) logical_data unit_{};
  std::vector<u8> image_;
};

}  // namespace maptest
