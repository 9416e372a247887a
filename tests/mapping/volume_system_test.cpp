// Volumes of every level on a booted machine, made through the controller
// commands and used through the SCSI midlayer as a host uses them: several
// host threads write ranges of every shape at once and read back what they
// wrote, and the drives' media, read directly, hold parity equal to the XOR
// of its data and mirrors equal to their source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "machine/machine.h"
#include "media/medium.h"
#include "raid/layout.h"
#include "ris/ris.h"
#include "support/volume_system.h"

namespace {

constexpr uint32_t kBlock = zktest::kVolumeBlock;

struct LevelCase {
  const char* name;
  const char* level;
  const char* drives;
  int strip;
};

class VolumeSystem : public zktest::VolumeSystemTest {
 protected:
  void SetUp() override { start(); }

  // Writes in a host's scatter-gather list of 1 to 4 pieces.
  bool write(uint64_t lba, uint32_t blocks, std::mt19937& random) {
    return volume_.write(lba, blocks, random, 1 + static_cast<int>(random() % 4));
  }
  // Reads back in commands of up to 2048 blocks.
  bool reads_back(uint64_t lba, uint32_t blocks) { return volume_.reads_back(lba, blocks, 2048); }
  std::vector<uint8_t> media(uint8_t drive, uint64_t block, uint32_t blocks) {
    return volume_.media(drive, block, blocks);
  }

  // Writes from `threads` threads at once: each owns every threads-th zone
  // of 997 blocks (zones share rows, never blocks), and writes ranges of
  // every shape inside its zones; thread 0 also writes the last block.
  void write_from_threads(int threads, int writes_each) {
    const uint64_t size = unit_->blocks_on_volume;
    const uint32_t df = unit_->distribution_factor;
    const uint32_t row = unit_->blocks_per_row ? unit_->blocks_per_row : df;
    constexpr uint64_t kZone = 997;
    const uint64_t zones = size / kZone;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        std::mt19937 random(1000 + t);
        for (int i = 0; i < writes_each; ++i) {
          uint64_t zone = t + threads * (random() % (zones / threads));
          uint64_t start = zone * kZone, end = start + kZone;
          uint64_t lba;
          uint32_t count;
          switch (i % 5) {
            case 0:  // inside one strip
              lba = start + random() % (kZone - df);
              count = 1 + random() % (df - 1 - (lba % df) + 1);
              break;
            case 1:  // across a strip boundary
              lba = (start / df + 1) * df - 1 - random() % (df / 2);
              count = 2 + random() % df;
              break;
            case 2:  // whole stripe rows where the zone holds them
              lba = (start + row - 1) / row * row;
              count = lba + row <= end ? row : static_cast<uint32_t>(end - lba);
              break;
            default:  // anywhere in the zone
              lba = start + random() % kZone;
              count = 1 + random() % static_cast<uint32_t>(end - lba);
          }
          if (lba + count > end) count = static_cast<uint32_t>(end - lba);
          if (count && !write(lba, count, random)) ++failed;
        }
        if (t == 0 && !write(size - 1, 1, random)) ++failed;
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(failed, 0);
  }

  // Parity rows whose members do not XOR to zero, and copies that differ
  // from their source.
  long parity_rows_wrong() {
    u32 n, p;
    layout_group_shape(unit_, &n, &p);
    u32 groups = unit_->fault_tolerance == FT_RAID51 || !unit_->parity_groups ? 1u : unit_->parity_groups;
    u32 df = unit_->distribution_factor;
    long wrong = 0;
    for (u64 r = 0; r < unit_->blocks_per_drive / df; ++r)
      for (u32 g = 0; g < groups; ++g) {
        std::vector<uint8_t> sum(df * size_t{kBlock}, 0);
        for (u32 j = 0; j < n; ++j) {
          auto s = media(unit_->drive_list[g * n + j], unit_->drive_offset + r * df, df);
          for (size_t i = 0; i < s.size(); ++i) sum[i] ^= s[i];
        }
        wrong += std::any_of(sum.begin(), sum.end(), [](uint8_t b) { return b != 0; });
      }
    return wrong;
  }
  bool copies_equal() {
    u32 source = unit_->fault_tolerance == FT_RAID51 ? unit_->drive_count / 2u : unit_->primary_drive_count;
    auto span = static_cast<uint32_t>(unit_->blocks_per_drive);
    for (u32 j = source; j < unit_->drive_count; ++j)
      if (media(unit_->drive_list[j], unit_->drive_offset, span) !=
          media(unit_->drive_list[j % source], unit_->drive_offset, span))
        return false;
    return true;
  }

};

class EveryLevel : public VolumeSystem, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(EveryLevel, HostThreadsReadBackWhatTheyWroteAndTheMediaAgree) {
  const LevelCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make(c.level, c.drives, c.strip));
  write_from_threads(4, 24);
  for (uint64_t lba = 0; lba < unit_->blocks_on_volume; lba += 2048) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(2048, unit_->blocks_on_volume - lba));
    ASSERT_TRUE(reads_back(lba, n)) << "blocks " << lba << "+" << n;
  }
  u8 ft = unit_->fault_tolerance;
  if (ft == FT_RAID4 || ft == FT_RAID5 || ft == FT_RAID51) {
    EXPECT_EQ(parity_rows_wrong(), 0);
  }
  if (ft == FT_RAID1 || ft == FT_NWAY || ft == FT_RAID51) {
    EXPECT_TRUE(copies_equal());
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, EveryLevel,
                         ::testing::Values(LevelCase{"raid0", "0", "0,1,2,3", 64}, LevelCase{"raid1", "1", "0,1", 64},
                                           LevelCase{"raid10", "1+0", "0,1,2,3", 32},
                                           LevelCase{"nway", "n-way", "0,1,2", 64},
                                           LevelCase{"raid4", "4", "0,1,2,3,4", 64},
                                           LevelCase{"raid5", "5", "0,1,2,3,4,5", 64},
                                           LevelCase{"raid51", "5+1", "0,1,2,3,4,5", 32}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host's asynchronous queue, sixteen commands outstanding from one
// thread: writes of a RAID 0 volume, then reads of what they wrote in
// another order, one of them over a block its drive can no longer read.
// The queue holds sixteen and never more; each result comes back once;
// every read but that one gives what was written; that one fails alone.
TEST_F(VolumeSystem, AQueueOfSixteenGivesEachResultOnceAndFailsOnlyTheUnreadableRead) {
  make("0", "0,1,2", 16);
  constexpr uint32_t kBlocks = 8;
  constexpr size_t kCommands = 200;
  std::mt19937 random(11);
  std::vector<std::vector<uint8_t>> data(kCommands);
  for (size_t i = 0; i < kCommands; ++i) data[i] = volume_.fill(i * kBlocks, kBlocks, random);
  std::vector<int> results(kCommands, 0);
  int outstanding = 0, most = 0;
  auto sent = [&] { most = std::max(most, ++outstanding); };
  volume_.queue(16, kCommands, [&](size_t i) {
    sent();
    return zkplat::ScsiMidlayer::QueuedCommand{zktest::HostVolume::cdb(true, i * kBlocks, kBlocks), DMA_TO_DEVICE,
                                                data[i], 0};
  }, [&](size_t i, zkplat::ScsiResult&& r) {
    --outstanding;
    ++results[i];
    EXPECT_TRUE(r.completed && r.result == 0) << i << " result 0x" << std::hex << r.result;
  });
  EXPECT_EQ(results, std::vector<int>(kCommands, 1));
  EXPECT_EQ(most, 16);

  // Read i reads what write (i * 7) % kCommands wrote.
  auto source = [&](size_t i) { return i * 7 % kCommands; };
  constexpr size_t kLost = 60;  // the first block it reads is unreadable
  const uint64_t lost_lba = source(kLost) * kBlocks;
  const uint32_t df = unit_->distribution_factor;
  const uint64_t lost_block = unit_->drive_offset + lost_lba / (df * unit_->drive_count) * df + lost_lba % df;
  volume_.medium(unit_->drive_list[lost_lba / df % unit_->drive_count])
      ->inject(lost_block, 1, zksim::Medium::Fault::ReadError);
  std::fill(results.begin(), results.end(), 0);
  outstanding = most = 0;
  volume_.queue(16, kCommands, [&](size_t i) {
    sent();
    return zkplat::ScsiMidlayer::QueuedCommand{zktest::HostVolume::cdb(false, source(i) * kBlocks, kBlocks),
                                                DMA_FROM_DEVICE, {}, kBlocks * kBlock};
  }, [&](size_t i, zkplat::ScsiResult&& r) {
    --outstanding;
    ++results[i];
    if (i == kLost) {
      EXPECT_TRUE(r.completed);
      EXPECT_NE(r.result, 0);
      return;
    }
    EXPECT_TRUE(r.completed && r.result == 0) << i << " result 0x" << std::hex << r.result;
    EXPECT_EQ(r.data, data[source(i)]) << i;
  });
  EXPECT_EQ(results, std::vector<int>(kCommands, 1));
  EXPECT_EQ(most, 16);
}

// Host writes staged in transfer memory before the copies are written: a
// write over several rows of a RAID 1+0 unit puts each drive's strips in
// place on every copy.
TEST_F(VolumeSystem, StagedMirrorWritesPutEachDrivesStripsInPlace) {
  make("1+0", "0,1,2,3", 32);
  global_ris->ctlr.mscf |= 0x40;
  std::mt19937 random(3);
  ASSERT_TRUE(write(10, 300, random));
  ASSERT_TRUE(write(1000, 64 * 5 + 7, random));
  EXPECT_TRUE(reads_back(0, 2048));
  EXPECT_TRUE(copies_equal());
}

// The simulator's data commands: a range written with a seed checks good
// against that seed, and against another seed reports its first mismatch.
TEST_F(VolumeSystem, SimulatorWritesReadsAndChecksAVolume) {
  make("5", "0,1,2", 64);
  std::string at = volume_.address();
  EXPECT_EQ(run("write " + at + " 100 300 7"), "wrote 300 blocks\n");
  EXPECT_EQ(run("check " + at + " 100 300 7"), "check ok 300 blocks\n");
  std::string other = run("check " + at + " 100 300 8");
  EXPECT_EQ(other.rfind("mismatch at lba 100 byte ", 0), 0u) << other;
  EXPECT_NE(other.find(": expected 0x"), std::string::npos) << other;
  std::string first = run("read " + at + " 100 300");
  EXPECT_EQ(first.rfind("read 300 blocks digest ", 0), 0u) << first;
  EXPECT_EQ(first.size(), std::string("read 300 blocks digest ").size() + 17) << first;
  EXPECT_EQ(run("read " + at + " 100 300"), first);
  EXPECT_NE(run("read " + at + " 101 300"), first);
  EXPECT_EQ(run("write " + at + " 0 1"), "error: usage: write H:C:T:L LBA COUNT SEED\n");
  EXPECT_EQ(run("read 9:0:0:0 0 1"), "error: no host 9\n");
  std::string past = run("read " + at + " " + std::to_string(unit_->blocks_on_volume) + " 1");
  EXPECT_NE(past.find("error: status 0x02"), std::string::npos) << past;
}

}  // namespace
