// A RAID 5 member that stops answering while the host writes: the command
// times out, the drive is reset and answers again (or is failed), every
// write the host was told was good reads back, and each row's parity is the
// XOR of its data on the drives' media.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "raid/layout.h"
#include "ris/ris.h"
#include "ahci/ahci_controller.h"
#include "sata/sata_drive.h"
#include "support/volume_system.h"

namespace {

class HungMember : public zktest::VolumeSystemTest {
 protected:
  void SetUp() override { start(); }

  long parity_rows_wrong() {
    u32 n, p;
    layout_group_shape(unit_, &n, &p);
    u32 df = unit_->distribution_factor;
    long wrong = 0;
    for (u64 r = 0; r < unit_->blocks_per_drive / df; ++r) {
      std::vector<uint8_t> sum(df * size_t{zktest::kVolumeBlock}, 0);
      for (u32 j = 0; j < n; ++j) {
        auto s = volume_.media(unit_->drive_list[j], unit_->drive_offset + r * df, df);
        for (size_t i = 0; i < s.size(); ++i) sum[i] ^= s[i];
      }
      wrong += std::any_of(sum.begin(), sum.end(), [](uint8_t b) { return b != 0; });
    }
    return wrong;
  }
};

TEST_F(HungMember, AHungRaid5MemberDuringWritesEndsRecoveredAndNothingIsLost) {
  ASSERT_NO_FATAL_FAILURE(make("5", "0,1,2,3", 64));
  const uint64_t size = unit_->blocks_on_volume;
  std::mt19937 first(5);
  ASSERT_TRUE(volume_.write(0, 2048, first));
  int resets = sim().machine().ahci()->status(1).comresets;
  sim().machine().sata_drive(1)->hang();
  // Two writers on disjoint halves, each range of any shape.
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      const uint64_t half = size / 2, base = t * half;
      for (int i = 0; i < 20; ++i) {
        uint64_t lba = base + random() % (half - 1);
        uint32_t count = 1 + static_cast<uint32_t>(random() % std::min<uint64_t>(400, base + half - lba));
        if (!volume_.write(lba, count, random, 3)) ++failed;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(sim().machine().sata_drive(1)->hung());
  EXPECT_GT(sim().machine().ahci()->status(1).comresets, resets);
  kernel().skip(60'000);
  std::string units = run("volumes");
  EXPECT_NE(units.find("state OK"), std::string::npos) << units;
  for (uint64_t lba = 0; lba < size; lba += 2048)
    ASSERT_TRUE(volume_.reads_back(lba, std::min<uint64_t>(2048, size - lba)));
  EXPECT_EQ(parity_rows_wrong(), 0);
}

}  // namespace
