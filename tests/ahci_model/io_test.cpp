// Data through the controller: DMA, PIO and NCQ reads and writes checked
// against the medium, the bus rules, and the non-data commands' answers.
#include <numeric>

#include "media/drive_firmware_image.h"
#include "sata/ata.h"
#include "test_hba.h"

namespace {

using namespace ahcitest;
namespace ata = zksim::ata;

void fill(uint8_t* p, size_t n, uint8_t seed) {
  // The i * 13 term repeats every 256 bytes, so by itself it would make all blocks alike. Adding
  // the block number sets them apart: byte 0 is seed in block 0 and seed + 1 in block 1, and a
  // swapped or misplaced block shows.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
}

std::vector<uint8_t> on_medium(zksim::Medium& m, uint64_t lba, uint64_t count) {
  std::vector<uint8_t> v(count * 512);
  // A failed read is recorded but does not end the test; the caller still gets a vector of the
  // full size.
  EXPECT_TRUE(m.read(lba, count, v.data()).ok);
  return v;
}

struct IoCase {
  const char* name;
  uint8_t command;
  bool write;
  bool ext;
  uint64_t lba;
  uint16_t count;
};

TEST(AhciIo, ReadsAndWritesMoveTheRightBytes) {
  const IoCase cases[] = {
      {"READ DMA EXT", ata::kReadDmaExt, false, true, 100, 8},
      {"WRITE DMA EXT", ata::kWriteDmaExt, true, true, 200, 8},
      {"READ DMA", ata::kReadDma, false, false, 0x1234567, 8},
      {"WRITE DMA", ata::kWriteDma, true, false, 0x1234577, 8},
      {"READ SECTORS EXT (PIO)", ata::kReadSectorsExt, false, true, 300, 8},
      {"WRITE SECTORS EXT (PIO)", ata::kWriteSectorsExt, true, true, 400, 8},
  };
  // Large enough for LBA 27:24 in the device byte of the 28-bit commands.
  zksim::MachineDesc d;
  zksim::DriveDesc big;
  // 16 GiB is 0x2000000 blocks, enough for LBA 0x1234567, whose bits 27:24 are not zero.
  big.size = 16ull << 30;
  d.drive_list = {big};
  Bench b(d);
  TestHba& h = *b.hba;
  h.enable(true);
  h.start_port(0);
  zksim::Medium& m = b.drive(0).medium();
  Dma buf = h.alloc(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The seen bits gather over commands, so they are cleared for the checks below to speak of
    // this row alone.
    h.port_is_seen[0] = 0;
    std::vector<uint8_t> pattern(4096);
    // The command code is the seed, so no two rows share a pattern.
    fill(pattern.data(), pattern.size(), c.command);
    if (c.write) {
      std::memcpy(buf.p, pattern.data(), pattern.size());
    } else {
      // For a read the pattern goes straight to the medium and the buffer is zeroed, so only the
      // controller can have brought the data over.
      ASSERT_TRUE(m.write(c.lba, c.count, pattern.data()).ok);
      std::memset(buf.p, 0, buf.len);
    }
    // Three PRDs of uneven sizes.
    std::vector<TestHba::Piece> prds = {{buf.phys, 1024}, {buf.phys + 1024, 2048}, {buf.phys + 3072, 1024}};
    // The 28-bit commands carry LBA 27:24 in the low nibble of the device byte: 0x1234567 gives
    // 0x41. The EXT commands keep 0x40.
    uint8_t device = c.ext ? 0x40 : static_cast<uint8_t>(0x40 | ((c.lba >> 24) & 0xF));
    h.build(0, 3, h2d(c.command, c.lba, c.count, 0, device), prds, c.write);
    h.issue(0, 1u << 3);
    EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
    EXPECT_EQ(h.pread(0, ah::kPxTfd) & 0xFF, 0x50u);
    EXPECT_EQ(h.prdbc(0, 3), 4096u);
    // For a write this proves that the data arrived; for a read, that the medium was left alone.
    EXPECT_EQ(on_medium(m, c.lba, c.count), pattern);
    if (!c.write) {
      EXPECT_EQ(std::vector<uint8_t>(buf.p, buf.p + buf.len), pattern);
    }
    bool pio_in = c.command == ata::kReadSectorsExt;
    EXPECT_TRUE(h.port_is_seen[0] & (pio_in ? ah::kIsPss : ah::kIsDhrs));
    if (!pio_in) {
      EXPECT_EQ(h.rx(0, ah::kRxRegister)[0], ah::kFisRegD2H);
    }
  }
}

TEST(AhciIo, QueuedCommandsIssueTogetherAndCompleteThroughSetDeviceBits) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(true);
  h.start_port(0);
  zksim::Medium& m = b.drive(0).medium();
  std::vector<uint8_t> old(16 * 512);
  fill(old.data(), old.size(), 7);
  ASSERT_TRUE(m.write(1000, 16, old.data()).ok);
  // Slots 0 and 2 read, 1 and 3 write; each slot is its tag. The drive
  // takes a while, so the queue is seen in flight.
  constexpr int64_t kLatencyMs = 1'000'000;
  // The latency is scaled by a million here while skip() below takes kLatencyMs as it is: the two
  // calls use different units for the same span.
  b.drive(0).set_latency(kLatencyMs * 1'000'000);
  std::vector<Dma> bufs;
  for (int s = 0; s < 4; ++s) {
    bufs.push_back(h.alloc(2048));
    bool write = s & 1;
    if (write) fill(bufs[s].p, 2048, static_cast<uint8_t>(s));
    // Slot s covers four blocks from 1000 + 4 * s. The ranges do not overlap, so the result does
    // not depend on the order in which the drive finishes them.
    h.build(0, s, h2d(write ? ata::kWriteFpdmaQueued : ata::kReadFpdmaQueued, 1000 + 4 * s, s << 3, 4), &bufs[s], write);
  }
  h.issue(0, 0xF, 0xF);
  // Taken by the device: issue bits clear, active bits stay.
  EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 0xFu);
  // 0x88 is BSY and DRQ; both must be clear, as the drive has accepted the commands and is ready
  // for more.
  EXPECT_EQ(h.pread(0, ah::kPxTfd) & 0x88, 0u);
  EXPECT_FALSE(h.port_is_seen[0] & ah::kIsSdbs);
  b.kernel.skip(kLatencyMs);
  h.settle();
  EXPECT_EQ(h.pread(0, ah::kPxSact), 0u);
  EXPECT_TRUE(h.port_is_seen[0] & ah::kIsSdbs);
  EXPECT_FALSE(h.port_is_seen[0] & ah::kIsDhrs);
  EXPECT_EQ(h.rx(0, ah::kRxSetDeviceBits)[0], ah::kFisSetDeviceBits);
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    std::vector<uint8_t> mine(bufs[s].p, bufs[s].p + 2048);
    if (s & 1) {
      EXPECT_EQ(on_medium(m, 1000 + 4 * s, 4), mine);
    } else {
      // Slot 2, for example, must return bytes 4096 to 6143 of the old contents, blocks 1008 to
      // 1011.
      EXPECT_EQ(mine, std::vector<uint8_t>(old.begin() + 4 * s * 512, old.begin() + (4 * s + 4) * 512));
    }
  }
}

TEST(AhciIo, DmaOnlyWhereTheBusAllowsIt) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  Dma buf = h.alloc(4096);
  std::memset(buf.p, 0x5A, buf.len);
  struct BusCase {
    const char* name;
    uint8_t command;
    std::vector<TestHba::Piece> prds;
  };
  const uint64_t nobody = zkplat::memmap::kHostBase + 0x100000;
  // The buffer is 4096 bytes long, so a piece of 1024 at offset 3584 runs 512 bytes past its end.
  // In the queued row the two blocks need only the first half of that piece, and the test still
  // expects a bus error: the whole piece has to be valid.
  const BusCase cases[] = {
      {"memory nobody allocated", ata::kReadDmaExt, {{nobody, 1024}}},
      {"a buffer's end overrun", ata::kReadDmaExt, {{buf.phys + 3584, 1024}}},
      {"an odd byte count", ata::kReadDmaExt, {{buf.phys, 1023}}},
      // The first piece is good: the medium must not take it before the
      // second is found bad.
      {"a write whose second piece is nobody's", ata::kWriteDmaExt, {{buf.phys, 512}, {nobody, 512}}},
      {"a queued write whose second piece overruns", ata::kWriteFpdmaQueued,
       {{buf.phys, 512}, {buf.phys + 3584, 1024}}},
  };
  zksim::Medium& m = b.drive(0).medium();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool queued = c.command == ata::kWriteFpdmaQueued;
    // Both forms ask for two blocks. The queued one puts the 2 in the features field and leaves
    // tag 0 in the count field.
    h.build(0, 0, queued ? h2d(c.command, 0, 0, 2) : h2d(c.command, 0, 2), c.prds, c.command != ata::kReadDmaExt);
    h.issue(0, 1, queued ? 1 : 0);
    EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsHbfs);
    // The engine stopped on it (a queued command left the issue bits when
    // the device took it).
    EXPECT_EQ(h.pread(0, ah::kPxCi), queued ? 0u : 1u);
    // The buffer holds 0x5A, so a single block taken from a good first piece would show up here
    // among the zeros.
    EXPECT_EQ(on_medium(m, 0, 2), std::vector<uint8_t>(1024, 0));
    // The link is reset and the engine restarted so that the next row starts from a working port.
    h.comreset(0);
    h.restart_engine(0);
  }
  // Without bus mastering the controller cannot reach memory at all.
  pci_dev* dev = b.machine->controller().kdev();
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  // Only the bus master bit is cleared. It is not set again, so this has to stay the last step of
  // the test.
  pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_MASTER));
  h.build(0, 0, h2d(ata::kReadDmaExt, 0, 1), &buf, false);
  h.issue(0, 1);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsHbfs);
}

TEST(AhciIo, MoreDataThanThePrdTableHoldsIsAnOverflow) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  zksim::Medium& m = b.drive(0).medium();
  std::vector<uint8_t> pattern(4096);
  fill(pattern.data(), pattern.size(), 3);
  ASSERT_TRUE(m.write(0, 8, pattern.data()).ok);
  Dma buf = h.alloc(4096);
  // The command asks for 4096 bytes, but the table has room for 2048. The part that fits is
  // delivered and counted, and the rest must not reach the buffer.
  h.build(0, 0, h2d(ata::kReadDmaExt, 0, 8), {{buf.phys, 2048}}, false);
  h.issue(0, 1);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsOfs);
  EXPECT_EQ(h.prdbc(0, 0), 2048u);
  EXPECT_EQ(std::vector<uint8_t>(buf.p, buf.p + 2048), std::vector<uint8_t>(pattern.begin(), pattern.begin() + 2048));
  // The pattern has 7 at this offset (seed 3 plus block number 4), so a zero means that nothing
  // was written past the table's end.
  EXPECT_EQ(buf.p[2048], 0);
}

TEST(AhciIo, NonDataCommandsAnswerInTheRegisterFis) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  zksim::SataDrive& drive = b.drive(0);
  // The interrupt status is cleared first so that the register FIS bit belongs to this command.
  // Everything runs in slot 0, one command at a time, and the returned registers are the command's
  // answer.
  auto run = [&](const std::array<uint8_t, 20>& fis, const Dma* buf = nullptr, bool write = false) {
    h.pwrite(0, ah::kPxIs, 0xFFFFFFFF);
    h.build(0, 0, fis, buf, write);
    h.issue(0, 1);
    EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
    EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsDhrs);
    return fis_regs(h.rx(0, ah::kRxRegister));
  };
  // The count field is the answer: 0xFF for an active drive, 0x00 once it is in standby.
  EXPECT_EQ(run(h2d(ata::kCheckPowerMode)).count, 0xFFu);
  run(h2d(ata::kStandbyImmediate));
  EXPECT_EQ(run(h2d(ata::kCheckPowerMode)).count, 0x00u);

  EXPECT_TRUE(drive.write_cache());
  run(h2d(ata::kSetFeatures, 0, 0, ata::kFeatureDisableWriteCache));
  EXPECT_FALSE(drive.write_cache());
  // Bit 5 of word 85 reports whether the write cache is enabled, so IDENTIFY has to follow the
  // setting.
  EXPECT_EQ(drive.identify()[85] & 0x20, 0);
  run(h2d(ata::kSetFeatures, 0, 0, ata::kFeatureEnableWriteCache));
  EXPECT_TRUE(drive.identify()[85] & 0x20);

  run(h2d(ata::kFlushCacheExt));
  EXPECT_EQ(drive.flushes(), 1u);
  run(h2d(ata::kReadVerifySectorsExt, 10, 100));

  // SMART commands need 4Fh and C2h in the middle and high LBA bytes. A healthy drive returns them
  // unchanged; one past its threshold returns F4h and 2Ch.
  auto smart = h2d(ata::kSmart, 0xC24F00, 0, ata::kSmartReturnStatus, 0);
  EXPECT_EQ(run(smart).lba, 0xC24F00u);
  drive.set_smart_tripped(true);
  EXPECT_EQ(run(smart).lba, 0x2CF400u);

  // Microcode: the whole image by PIO, then a segment by DMA at an offset.
  // A data-out PIO command ends with a register FIS.
  Dma image = h.alloc(2048);
  fill(image.p, image.len, 0x5A);
  // The payload is what fill() left after the header's length, so the finished image is meant to
  // fit the buffer again and match the four blocks sent below.
  std::vector<uint8_t> valid = zksim::make_drive_firmware_image(
      "ZK09", std::vector<uint8_t>(image.p + zksim::kDriveFirmwareHeader, image.p + image.len));
  std::copy(valid.begin(), valid.end(), image.p);
  run(h2d(ata::kDownloadMicrocode, 0, 4, 0x07, 0xF0), &image, true);
  EXPECT_EQ(drive.microcode(), std::vector<uint8_t>(image.p, image.p + 2048));
  Dma segment = h.alloc(512);
  fill(segment.p, segment.len, 0x11);
  // The offset goes into the LBA from bit 8 up, in 512-byte blocks: 2 << 8 places the segment at
  // byte 1024 of the stored image, where the check below looks for it.
  run(h2d(ata::kDownloadMicrocodeDma, 2 << 8, 1, 0x03), &segment, true);
  std::vector<uint8_t> code = drive.microcode();
  EXPECT_EQ(std::vector<uint8_t>(code.begin() + 1024, code.begin() + 1536),
            std::vector<uint8_t>(segment.p, segment.p + 512));
  EXPECT_EQ(drive.microcode_downloads(), 2);
}

}  // namespace
