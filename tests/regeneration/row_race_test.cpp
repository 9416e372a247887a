// A read that its drive cannot serve is rebuilt from the rest of its row
// while the host writes another strip of that same row. The drives finish
// their queued commands in an order of their own (the model's seed), so a
// rebuild that reads the row while a write of it is still in a drive's
// queue would mix old and new blocks: the host must get back what it wrote,
// and every row's parity must stay the XOR of its data.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "ahci/ahci_config.h"
#include "media/medium.h"
#include "support/eventually.h"
#include "support/volume_system.h"

namespace {

using zktest::HostVolume;
using zktest::kVolumeBlock;

class RegenerationRace : public zktest::VolumeSystemTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  void SetUp() override {
    // Each parameter is another interleaving; a seeded run moves them all.
    seed_ = zksim::default_model_seed() + GetParam();
    zkhost::SimOptions o = zktest::volume_machine();
    o.machine.ahci.seed = seed_;
    // Commands queue in the drives, whose own order then applies.
    o.machine.ahci.strict.answer_at_once = false;
    start(o);
  }

  // Rows among the first `rows` whose members do not XOR to zero.
  long parity_rows_wrong(uint64_t rows) {
    const uint32_t df = unit_->distribution_factor;
    long wrong = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      std::vector<uint8_t> sum(df * size_t{kVolumeBlock}, 0);
      for (uint32_t j = 0; j < unit_->drive_count; ++j) {
        auto s = volume_.media(unit_->drive_list[j], unit_->drive_offset + r * df, df);
        for (size_t i = 0; i < s.size(); ++i) sum[i] ^= s[i];
      }
      wrong += std::any_of(sum.begin(), sum.end(), [](uint8_t b) { return b != 0; });
    }
    return wrong;
  }

  uint64_t seed_ = 0;
};

TEST_P(RegenerationRace, ARowWrittenWhileARebuildReadsItKeepsEveryWrite) {
  // The writer writes each row's other data strip once while that row is
  // read again and again (the rebuild reads that strip, and the parity the
  // write changes), or the very blocks being rebuilt again and again while
  // each row is read once (their rebuilt data is written back to the
  // drive).
  // On five drives with the parity initialised, a write of part of a strip
  // reads the old data and parity and writes both back (read-modify-write),
  // never touching the strip being rebuilt: only the rebuild's own lock on
  // the row keeps it from mixing the old parity with the new data.
  struct Case {
    const char* name;
    bool same_blocks;
    bool read_modify_write;
  } cases[] = {{"other strip of the row", false, false},
               {"the blocks rebuilt", true, false},
               {"other strip of the row, read-modify-write", false, true}};
  bool first_case = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", model seed " + std::to_string(seed_));
    if (!first_case) {
      sim_.reset();
      SetUp();
    }
    first_case = false;
    if (c.read_modify_write) {
      std::ostringstream out;
      sim().execute("create 5 0,1,2,3,4 16M 64 rpi", out);
      ASSERT_NE(out.str().find("created U00"), std::string::npos) << out.str();
      ASSERT_TRUE(volume_.attach(sim(), 0));
      unit_ = volume_.ld();
      ASSERT_TRUE(zktest::eventually(sim().kernel(), [&] { return (unit_->srf & 0x01) != 0; }))
          << "the parity initialisation ends (surface flag bit 0)";
    } else {
      ASSERT_NO_FATAL_FAILURE(make("5", "0,1,2", 64));
    }
    // No surface pass reads the rows while they are raced.
    std::ostringstream quiet;
    sim().execute("surface delay 0", quiet);
    const uint32_t df = unit_->distribution_factor;
    const uint64_t bpr = unit_->blocks_per_row;
    const uint64_t rows = std::min<uint64_t>(unit_->blocks_on_volume / bpr, 96);
    const uint32_t n = df / 2;
    std::mt19937 first(7);
    for (uint64_t lba = 0; lba < rows * bpr; lba += 1024)
      ASSERT_TRUE(volume_.write(lba, static_cast<uint32_t>(std::min<uint64_t>(1024, rows * bpr - lba)), first));
    // What a read of each row's first n blocks may give: what was there,
    // and each version written while it was out.
    std::mutex mu;
    std::vector<std::vector<std::vector<uint8_t>>> versions(rows);
    for (uint64_t r = 0; r < rows; ++r)
      versions[r].emplace_back(volume_.image().begin() + r * bpr * kVolumeBlock,
                               volume_.image().begin() + (r * bpr + n) * kVolumeBlock);
    // Drive 0's strips of those rows cannot be read until written again: a
    // read of them is rebuilt from the other two members, and written back.
    std::vector<uint8_t> first_strip_on(rows);
    auto break_first_strip = [&](uint64_t r) {
      volume_.medium(first_strip_on[r])
          ->inject(unit_->drive_offset + r * df, n, zksim::Medium::Fault::ReadErrorUntilWritten);
    };
    if (!c.read_modify_write) {
      volume_.medium(unit_->drive_list[0])
          ->inject(unit_->drive_offset, rows * df, zksim::Medium::Fault::ReadErrorUntilWritten);
    } else {
      // Each row's first strip, on whichever member holds it, so that the
      // writes of the row's second strip neither read nor write a bad block.
      for (uint64_t r = 0; r < rows; ++r)
        for (uint32_t j = 0; j < unit_->drive_count; ++j)
          if (volume_.media(unit_->drive_list[j], unit_->drive_offset + r * df, n) == versions[r].front())
            first_strip_on[r] = unit_->drive_list[j];
      for (uint64_t r = 0; r < rows; ++r) break_first_strip(r);
    }

    // One host thread reads the first n blocks of rows while another writes
    // them; the one named first goes through the rows once at its own pace,
    // the other works on the row the first is on, again and again (a few
    // times at most).
    std::atomic<uint64_t> at{0};
    std::atomic<int> failed{0}, wrong{0};
    std::mt19937 random(11);
    auto read_once = [&](uint64_t r) {
      auto got = volume_.send(HostVolume::cdb(false, r * bpr, n), {}, n);
      if (!got.completed || got.result != 0 || got.data.size() != n * size_t{kVolumeBlock}) {
        ++failed;
        return;
      }
      std::lock_guard lk(mu);
      if (std::none_of(versions[r].begin(), versions[r].end(), [&](const auto& v) { return v == got.data; }))
        ++wrong;
    };
    // On five drives the row is read again and again, its strip broken
    // again before each read, while its other strip is written.
    auto read = [&](uint64_t r) {
      for (int again = 0; c.read_modify_write && again < 7; ++again) {
        read_once(r);
        break_first_strip(r);
      }
      read_once(r);
    };
    auto write = [&](uint64_t r) {
      const uint64_t lba = c.same_blocks ? r * bpr : r * bpr + df;
      const uint32_t count = c.same_blocks ? n : df;
      std::vector<uint8_t> data;
      {
        std::lock_guard lk(mu);
        data = volume_.fill(lba, count, random);
        if (c.same_blocks) versions[r].push_back(data);
      }
      auto done = volume_.send(HostVolume::cdb(true, lba, count), data, 0);
      if (!done.completed || done.result != 0) ++failed;
    };
    auto leader = [&](const std::function<void(uint64_t)>& op) {
      for (uint64_t r = 0; r < rows; ++r) {
        at = r;
        op(r);
      }
      at = rows;
    };
    // Read-modify-writes keep coming while the row is rebuilt block by
    // block: the window between the rebuild's reads of two members is short.
    const int most = c.read_modify_write ? 64 : 6;
    auto follower = [&](const std::function<void(uint64_t)>& op) {
      uint64_t row = 0;
      int times = 0;
      for (uint64_t r; (r = at.load()) < rows;) {
        if (r != row) {
          row = r;
          times = 0;
        }
        if (times == most) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        ++times;
        op(r);
      }
    };
    const bool reads_lead = c.same_blocks || c.read_modify_write;
    std::thread reader([&] { reads_lead ? leader(read) : follower(read); });
    std::thread writer([&] { reads_lead ? follower(write) : leader(write); });
    reader.join();
    writer.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0) << "reads of rebuilt blocks gave data the host never wrote there";
    EXPECT_TRUE(volume_.reads_back(0, rows * bpr)) << "a write the host was told was good is lost";
    // Blocks never read nor written keep their fault; the media under them
    // hold what was written.
    for (uint32_t j = 0; j < unit_->drive_count; ++j) volume_.medium(unit_->drive_list[j])->clear_faults();
    EXPECT_EQ(parity_rows_wrong(rows), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RegenerationRace, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<uint64_t>& i) {
                           return "seed_plus_" + std::to_string(i.param);
                         });

}  // namespace
