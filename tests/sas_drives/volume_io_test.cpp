// Volumes over drives behind the SAS adapter, driven as the host drives
// them: RAID 5 over four SAS disks and RAID 1 over two SATA drives, written
// from several host threads (in scatter-gather lists long enough for chain
// frames) and read back; the media agree: parity is the XOR of its row,
// mirrors equal their source.
#include <atomic>
#include <random>
#include <thread>

#include "raid/layout.h"
#include "sas_drives_fixture.h"
#include "support/volume_system.h"

namespace sasdrives {
namespace {

class VolumeIo : public SasDrivesTest {
 protected:
  std::vector<uint8_t> media(const zktest::HostVolume& v, u32 drive, uint64_t block, uint32_t blocks) {
    std::vector<uint8_t> out(blocks * size_t{512});
    sim().machine().medium_on_port(static_cast<int>(drive) - 8)->read(block, blocks, out.data());
    (void)v;
    return out;
  }
  void write_from_threads(zktest::HostVolume& v, int threads, int each) {
    const uint64_t size = v.ld()->blocks_on_volume;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&, t] {
        std::mt19937 random(77 + t);
        uint64_t zone = size / threads;
        for (int i = 0; i < each; ++i) {
          // Lists of up to 32 pieces: longer than a frame holds.
          uint32_t blocks = 96;
          uint64_t lba = t * zone + random() % (zone - blocks);
          if (!v.write(lba, blocks, random, i % 2 ? 32 : 8)) ++failed;
        }
      });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failed.load(), 0);
  }
};

TEST_F(VolumeIo, HostThreadsReadBackWhatTheyWroteAndTheMediaAgree) {
  start(machine({6, 7}));
  zktest::HostVolume raid5, raid1;
  ASSERT_NO_FATAL_FAILURE(raid5.make(sim(), "5", "8,9,10,11", 32, "8M"));
  ASSERT_NO_FATAL_FAILURE(raid1.make(sim(), "1", "14,15", 32, "8M"));
  write_from_threads(raid5, 3, 12);
  write_from_threads(raid1, 2, 12);
  EXPECT_TRUE(raid5.reads_back(0, raid5.ld()->blocks_on_volume, 1024));
  zksim::SasIoc::Status st = ioc().status();
  EXPECT_GT(st.chained_ios, 0u);
  EXPECT_TRUE(raid1.reads_back(0, raid1.ld()->blocks_on_volume, 1024));

  const logical_data* u = raid5.ld();
  const u32 df = u->distribution_factor;
  long wrong = 0;
  for (u64 r = 0; r < u->blocks_per_drive / df; ++r) {
    std::vector<uint8_t> sum(df * size_t{512}, 0);
    for (u32 j = 0; j < 4; ++j) {
      auto s = media(raid5, u->drive_list[j], u->drive_offset + r * df, df);
      for (size_t i = 0; i < s.size(); ++i) sum[i] ^= s[i];
    }
    wrong += std::any_of(sum.begin(), sum.end(), [](uint8_t b) { return b != 0; });
  }
  EXPECT_EQ(wrong, 0);
  const logical_data* m = raid1.ld();
  auto span = static_cast<uint32_t>(m->blocks_per_drive);
  EXPECT_EQ(media(raid1, m->drive_list[0], m->drive_offset, span), media(raid1, m->drive_list[1], m->drive_offset, span));
}

}  // namespace
}  // namespace sasdrives
