// One seed makes the machine's choices: two machines built from it order
// their drives' queues alike, give new drive images the same serial
// numbers, boot at the same time of day and draw the same moment for a
// fault; another seed changes them. A fault armed for a moment fires at
// that firmware time.
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_hba.h"

namespace ahcitest {
namespace {

namespace ata = zksim::ata;

// What a machine of this seed chose: for rounds of two queued writes of one
// block (patterns differing per round) and six queued reads issued
// together, which write landed last and the tags of the last Set Device
// Bits FIS; then its time of day at boot and a moment drawn for a fault.
std::vector<uint64_t> choices(uint64_t seed) {
  std::vector<uint64_t> seen;
  Bench b({}, 100, true, seed);
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  std::vector<Dma> bufs;
  for (int s = 0; s < 8; ++s) bufs.push_back(h.alloc(512));
  for (int round = 0; round < 6; ++round) {
    for (int s = 0; s < 8; ++s) {
      bool write = s < 2;
      std::memset(bufs[static_cast<size_t>(s)].p, write ? 0x10 * round + s : 0, 512);
      uint64_t lba = write ? 100 : 200 + static_cast<uint64_t>(s);
      h.build(0, s, h2d(write ? ata::kWriteFpdmaQueued : ata::kReadFpdmaQueued, lba, static_cast<uint16_t>(s << 3), 1),
              &bufs[static_cast<size_t>(s)], write);
    }
    h.issue(0, 0xFF, 0xFF);
    EXPECT_EQ(h.pread(0, ah::kPxSact), 0u);
    uint8_t block[512];
    EXPECT_TRUE(b.drive(0).medium().read(100, 1, block).ok);
    uint32_t tags;
    std::memcpy(&tags, h.rx(0, ah::kRxSetDeviceBits) + 4, 4);
    seen.push_back(block[0]);
    seen.push_back(tags);
  }
  seen.push_back(static_cast<uint64_t>(b.kernel.clock().time_of_day_base()));
  seen.push_back(static_cast<uint64_t>(b.machine->at_random(1'000'000'000, 2'000'000'000, [] {})));
  return seen;
}

TEST(ModelSeed, OneSeedMakesTheSameChoicesAndAnotherDiffers) {
  std::vector<uint64_t> a = choices(7), again = choices(7), other = choices(8);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
}

// The serial numbers new drive images get, by port, in this directory.
std::vector<std::string> serials(uint64_t seed, const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  zkplat::KernelConfig c;
  c.seed = seed;
  zkplat::Kernel k(c);
  zksim::MachineDesc d;
  d.data_dir = dir;
  d.drives = 3;
  d.drive_size = 1 << 20;
  zksim::Machine m(k, d);
  std::vector<std::string> out;
  for (int port = 0; port < 3; ++port) out.push_back(m.drive_serial(port));
  return out;
}

TEST(ModelSeed, NewDriveSerialsFollowTheSeedAndThePortNotTheDirectory) {
  std::string base = ::testing::TempDir() + "zk_seed_" + std::to_string(::getpid());
  auto a = serials(7, base + "/a"), again = serials(7, base + "/a");
  auto other = serials(8, base + "/a"), elsewhere = serials(7, base + "/b");
  std::filesystem::remove_all(base);
  EXPECT_EQ(a, again);
  EXPECT_NE(a[0], other[0]);
  // A run is a function of its seed and script, wherever its data
  // directory lies: the same seed gives the same serials in another one.
  EXPECT_EQ(elsewhere, a);
  EXPECT_NE(a[0], a[1]);
  EXPECT_EQ(a[0].rfind("ZK", 0), 0u);
  EXPECT_EQ(a[0].size(), 18u);
}

// A fault armed for a moment takes effect at that firmware time, however
// long the host takes: the drive answers before it and fails after it.
TEST(ModelSeed, AFaultArmedForAMomentFiresAtThatFirmwareTime) {
  Bench b({}, 1e-6, false, 3);  // time moves only by the skips
  int64_t fired_at = -1;
  int64_t when = b.machine->at_random(2'000'000'000, 4'000'000'000, [&] {
    fired_at = b.kernel.clock().now_ns();
    b.drive(0).hang();
  });
  EXPECT_GE(when, 2'000'000'000);
  EXPECT_LE(when, 4'000'000'000);
  b.kernel.skip(1000);
  EXPECT_EQ(fired_at, -1);
  EXPECT_FALSE(b.drive(0).hang_armed());
  b.kernel.skip(4000);
  EXPECT_EQ(fired_at, when);
  EXPECT_TRUE(b.drive(0).hang_armed());
}

}  // namespace
}  // namespace ahcitest
