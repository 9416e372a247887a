// The ports as strict as real hardware: queued commands finished in the
// drive's own order and several to one Set Device Bits FIS, a drive busy
// after its reset, CR and FR dropping late and the bases ignored while the
// engines run, queued commands a stopped port leaves in the drive, and
// media that heal, or not, when written.
#include <bit>

#include "test_hba.h"

namespace ahcitest {
namespace {

namespace ata = zksim::ata;

zksim::MachineDesc seeded(uint64_t seed) {
  zksim::MachineDesc d;
  d.ahci.seed = seed;
  return d;
}

// Two queued writes of one block and six queued reads, issued together:
// over a handful of seeds either write may land last, and the drive reports
// several tags with one FIS.
TEST(AhciStrict, QueuedCommandsFinishInTheDrivesOwnOrder) {
  bool first_last = false, second_last = false, several = false;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    Bench b(seeded(seed), 100, true);
    TestHba& h = *b.hba;
    h.enable(false);
    h.start_port(0);
    std::vector<Dma> bufs;
    for (int s = 0; s < 8; ++s) {
      bufs.push_back(h.alloc(512));
      std::memset(bufs.back().p, s == 0 ? 0xAA : 0xBB, 512);
      bool write = s < 2;
      uint64_t lba = write ? 100 : 200 + static_cast<uint64_t>(s);
      h.build(0, s, h2d(write ? ata::kWriteFpdmaQueued : ata::kReadFpdmaQueued, lba, static_cast<uint16_t>(s << 3), 1),
              &bufs.back(), write);
    }
    h.issue(0, 0xFF, 0xFF);
    ASSERT_EQ(h.pread(0, ah::kPxSact), 0u);
    uint8_t block[512];
    ASSERT_TRUE(b.drive(0).medium().read(100, 1, block).ok);
    (block[0] == 0xAA ? first_last : second_last) = true;
    uint32_t tags;
    std::memcpy(&tags, h.rx(0, ah::kRxSetDeviceBits) + 4, 4);
    if (std::popcount(tags) > 1) several = true;
  }
  EXPECT_TRUE(first_last);
  EXPECT_TRUE(second_last);
  EXPECT_TRUE(several);
}

// After a COMRESET the drive is busy for its reset time before it sends its
// signature; the link itself is up at once.
TEST(AhciStrict, ADriveIsBusyAfterItsResetBeforeItsSignature) {
  Bench b({}, 1, true);
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  h.stop_engine(0);
  b.ahci().set_reset_busy(0, 300'000'000);
  h.pwrite(0, ah::kPxSig, 0);
  h.comreset(0);
  h.settle();
  EXPECT_EQ(h.pread(0, ah::kPxSsts) & 0xF, 3u);
  EXPECT_TRUE(h.pread(0, ah::kPxTfd) & ata::kBsy);
  EXPECT_TRUE(b.ahci().status(0).signature_pending);
  b.kernel.skip(300);
  h.settle();
  EXPECT_FALSE(h.pread(0, ah::kPxTfd) & ata::kBsy);
  EXPECT_FALSE(b.ahci().status(0).signature_pending);
  EXPECT_EQ(h.pread(0, ah::kPxSig), 0x101u);
}

// CR and FR drop some time after ST and FRE are cleared; the command-list
// and FIS bases written before then are ignored.
TEST(AhciStrict, EnginesStopLateAndIgnoreTheirBasesUntilThen) {
  Bench b({}, 1, true);
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  uint32_t clb = h.pread(0, ah::kPxClb), fb = h.pread(0, ah::kPxFb);
  h.pwrite(0, ah::kPxCmd, h.pread(0, ah::kPxCmd) & ~(ah::kCmdSt | ah::kCmdFre));
  uint32_t cmd = h.pread(0, ah::kPxCmd);
  EXPECT_FALSE(cmd & (ah::kCmdSt | ah::kCmdFre));
  EXPECT_TRUE(cmd & ah::kCmdCr);
  EXPECT_TRUE(cmd & ah::kCmdFr);
  h.pwrite(0, ah::kPxClb, clb + 0x400);
  h.pwrite(0, ah::kPxFb, fb + 0x100);
  EXPECT_EQ(h.pread(0, ah::kPxClb), clb);
  EXPECT_EQ(h.pread(0, ah::kPxFb), fb);
  EXPECT_EQ(b.ahci().status(0).ignored_base_writes, 2);
  udelay(3000);
  EXPECT_FALSE(h.pread(0, ah::kPxCmd) & (ah::kCmdCr | ah::kCmdFr));
  h.pwrite(0, ah::kPxClb, clb);
  h.pwrite(0, ah::kPxFb, fb);
  EXPECT_EQ(b.ahci().status(0).ignored_base_writes, 2);
}

// Queued commands a drive holds when ST is cleared are not taken from it:
// it finishes them and moves their data later. A COMRESET takes them.
TEST(AhciStrict, QueuedCommandsOutliveAStoppedEngineUntilAReset) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "COMRESET" : "ST cleared only");
    Bench b({}, 1, true);
    TestHba& h = *b.hba;
    h.enable(false);
    h.start_port(0);
    b.ahci().set_reset_busy(0, 0);
    std::vector<uint8_t> data(512, 0x5C);
    ASSERT_TRUE(b.drive(0).medium().write(40, 1, data.data()).ok);
    b.drive(0).set_latency(100'000'000);
    Dma buf = h.alloc(512);
    h.build(0, 3, h2d(ata::kReadFpdmaQueued, 40, 3 << 3, 1), &buf, false);
    h.issue(0, 1u << 3, 1u << 3);
    EXPECT_EQ(b.ahci().status(0).queued_in_device, 1);
    h.stop_engine(0);
    EXPECT_EQ(b.ahci().status(0).orphans, 1);
    if (reset) h.comreset(0);
    b.kernel.skip(200);
    h.settle();
    EXPECT_EQ(b.ahci().status(0).queued_in_device, 0);
    EXPECT_EQ(buf.p[0], reset ? 0x00 : 0x5C);
  }
}

// A read error that a write heals (a drive that reallocates the block) and
// one that stays until the fault is cleared.
TEST(AhciStrict, AReallocatingMediumHealsWrittenBlocksOnly) {
  zksim::MemoryMedium m(64);
  uint8_t buf[3 * 512] = {};
  m.inject(5, 3, zksim::Medium::Fault::ReadErrorUntilWritten);
  m.inject(20, 1, zksim::Medium::Fault::ReadError);
  EXPECT_FALSE(m.read(5, 3, buf).ok);
  ASSERT_TRUE(m.write(6, 1, buf).ok);
  ASSERT_TRUE(m.write(20, 1, buf).ok);
  EXPECT_TRUE(m.read(6, 1, buf).ok);
  EXPECT_EQ(m.read(5, 3, buf).bad_lba, 5u);
  EXPECT_EQ(m.read(6, 2, buf).bad_lba, 7u);
  EXPECT_FALSE(m.read(20, 1, buf).ok);
}

}  // namespace
}  // namespace ahcitest
