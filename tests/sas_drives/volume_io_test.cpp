// Volumes over drives behind the SAS adapter, driven as the host drives
// them: RAID 5 over four SAS disks, RAID 1 over two SATA drives and RAID 0
// over two SAS disks in small strips, written at once from several host
// threads (in scatter-gather lists long enough for chain frames) and read
// back (in drive lists of over a hundred pieces); the media agree: parity
// is the XOR of its row, mirrors equal their source.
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
  // Writers on both volumes at once, each in its own zone of its volume,
  // in lists of 8 pieces and of as many as the host takes: longer than a
  // frame holds.
  void write_from_threads(std::vector<std::pair<zktest::HostVolume*, int>> volumes, int each) {
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    int seed = 77;
    // The midlayer never gives the driver a longer list than its host takes.
    const int most = sim().kernel().scsi().hosts().front()->sg_tablesize;
    for (const auto& [volume, count] : volumes)
      for (int t = 0, threads = count; t < threads; ++t)
        writers.emplace_back([&failed, v = volume, t, threads, each, most, s = seed++] {
          std::mt19937 random(s);
          const uint64_t zone = v->ld()->blocks_on_volume / threads;
          for (int i = 0; i < each; ++i) {
            uint32_t blocks = 96;
            uint64_t lba = t * zone + random() % (zone - blocks);
            if (!v->write(lba, blocks, random, i % 2 ? most : 8)) ++failed;
          }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failed.load(), 0);
  }
};

TEST_F(VolumeIo, HostThreadsReadBackWhatTheyWroteAndTheMediaAgree) {
  start(machine({6, 7}));
  zktest::HostVolume raid5, raid1, raid0;
  ASSERT_NO_FATAL_FAILURE(raid5.make(sim(), "5", "8,9,10,11", 32, "8M"));
  ASSERT_NO_FATAL_FAILURE(raid1.make(sim(), "1", "14,15", 32, "8M"));
  ASSERT_NO_FATAL_FAILURE(raid0.make(sim(), "0", "12,13", 8, "8M"));
  write_from_threads({{&raid5, 3}, {&raid1, 2}, {&raid0, 1}}, 12);
  EXPECT_TRUE(raid5.reads_back(0, raid5.ld()->blocks_on_volume, 1024));
  EXPECT_GT(ioc().status().chained_ios, 0u);
  EXPECT_TRUE(raid1.reads_back(0, raid1.ld()->blocks_on_volume, 1024));
  // Reads as long as the host sends them over 4 KiB strips: each drive's
  // list has a piece per strip, more than the frame and its chain frames
  // hold, so it goes on in the request's own list.
  EXPECT_TRUE(raid0.reads_back(0, raid0.ld()->blocks_on_volume, 2016));
  EXPECT_GT(ioc().status().most_sges, 100u);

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
