// Injected faults as the host sees them: task-file errors with the failing
// LBA, blocks made uncorrectable, and NCQ errors with their error log.
#include "sata/ata.h"
#include "test_hba.h"

namespace {

using namespace ahcitest;
namespace ata = zksim::ata;
using Fault = zksim::Medium::Fault;

// One row is a single failing command: inject arms the drive, the next three fields are issued,
// and the rest is what the host must see. The failing LBA is compared with the register FIS, not
// with PxTFD, which has no room for it.
struct ErrorCase {
  const char* name;
  std::function<void(zksim::SataDrive&)> inject;
  uint8_t command;
  uint64_t lba;
  uint16_t count;
  uint8_t status, error;
  uint64_t bad_lba;
  uint32_t good_bytes;  // data that reached the host before the failure
};

TEST(AhciFaults, TaskFileErrorsCarryStatusErrorAndLba) {
  // The bench is built without a description, so this figure relies on its default disk being 16
  // MiB: 32768 blocks. The row that runs past the end starts at 32766, so two blocks arrive (1024
  // bytes) and the failing LBA is 32768, the first one that does not exist.
  const uint64_t blocks = (16ull << 20) / 512;
  const ErrorCase cases[] = {
      {"medium read error", [](auto& d) { d.medium().inject(105, 2, Fault::ReadError); }, ata::kReadDmaExt, 100, 8,
       0x51, ata::kUnc, 105, 5 * 512},
      {"ID not found", [](auto& d) { d.inject_idnf(103, 1); }, ata::kReadDmaExt, 100, 8, 0x51, ata::kIdnf, 103,
       3 * 512},
      {"beyond the end", [](auto&) {}, ata::kReadDmaExt, blocks - 2, 8, 0x51, ata::kIdnf, blocks, 2 * 512},
      {"medium write error", [](auto& d) { d.medium().inject(202, 1, Fault::WriteError); }, ata::kWriteDmaExt, 200,
       8, 0x51, ata::kIdnf, 202, 0},
      {"aborted", [](auto& d) { d.fail({ata::kReadDmaExt}); }, ata::kReadDmaExt, 300, 8, 0x51, ata::kAbrt, 300, 0},
      {"device fault", [](auto& d) { d.fail({-1, 0x71, 0x00}); }, ata::kFlushCacheExt, 0, 0, 0x71, 0, 0, 0},
      {"interface CRC", [](auto& d) { d.fail({ata::kWriteDmaExt, 0x51, ata::kIcrc | ata::kAbrt}); },
       ata::kWriteDmaExt, 400, 8, 0x51, ata::kIcrc | ata::kAbrt, 400, 0},
  };
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  Dma buf = h.alloc(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one drive, and the first two read the same blocks 100 to 107, so each row has
    // to start without the faults of the one before.
    b.drive(0).clear_faults();
    c.inject(b.drive(0));
    // The filler makes untouched memory recognisable. With the fault at 105 in a read from 100,
    // blocks 100 to 104 arrive, 2560 bytes, and byte 2560 must still be 0xEE.
    std::memset(buf.p, 0xEE, buf.len);
    bool write = c.command == ata::kWriteDmaExt;
    // FLUSH CACHE EXT is the row with a count of zero; it moves no data and so gets no buffer.
    h.build(0, 6, h2d(c.command, c.lba, c.count), c.count ? &buf : nullptr, write);
    h.issue(0, 1u << 6);
    EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsTfes);
    EXPECT_EQ(h.pread(0, ah::kPxTfd), static_cast<uint32_t>(c.error) << 8 | c.status);
    EXPECT_EQ(h.pread(0, ah::kPxCi), 1u << 6);  // stays issued, CCS on it
    EXPECT_EQ((h.pread(0, ah::kPxCmd) >> 8) & 0x1F, 6u);
    FisRegs r = fis_regs(h.rx(0, ah::kRxRegister));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.lba, c.bad_lba);
    // Only reads check the byte count and the filler. The write rows carry a good_bytes of 0 that
    // is not compared with anything.
    if (!write && c.count) {
      EXPECT_EQ(h.prdbc(0, 6), c.good_bytes);
      EXPECT_EQ(buf.p[c.good_bytes], 0xEE);
    }
    // The engine stays stopped until software restarts it.
    h.build(0, 7, h2d(ata::kCheckPowerMode), nullptr, false);
    h.pwrite(0, ah::kPxCi, 1u << 7);
    h.settle();
    // Bits 6 and 7 are both set: the failed command still holds its slot, and the new one is
    // accepted into PxCI but not run.
    EXPECT_EQ(h.pread(0, ah::kPxCi), 3u << 6);
    h.restart_engine(0);
    // Restarting clears ST on the way, which drops the issued slots, so the next row can build
    // slot 6 again.
    EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
  }
}

TEST(AhciFaults, WriteUncorrectableFailsLaterReadsUntilRewritten) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  Dma buf = h.alloc(1024);
  // Each read restarts the engine first, because the read before it ended in an error and left the
  // engine stopped. It covers both blocks of the pair, so the LBA in the returned registers tells
  // which of them failed first.
  auto read2 = [&](uint64_t lba) {
    h.restart_engine(0);
    h.build(0, 0, h2d(ata::kReadDmaExt, lba, 2), &buf, false);
    h.issue(0, 1);
    return fis_regs(h.rx(0, ah::kRxRegister));
  };
  for (uint8_t mode : {ata::kUncorrectablePseudo, ata::kUncorrectableFlagged}) {
    SCOPED_TRACE(mode);
    // Each mode gets its own pair of blocks, since the first round leaves block 51 bad.
    uint64_t lba = mode == ata::kUncorrectablePseudo ? 50 : 60;
    h.restart_engine(0);
    h.build(0, 0, h2d(ata::kWriteUncorrectableExt, lba, 2, mode), nullptr, false);
    h.issue(0, 1);
    EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
    FisRegs r = read2(lba);
    EXPECT_EQ(r.error, ata::kUnc);
    EXPECT_EQ(r.lba, lba);
    // Writing the first block heals it; the second stays bad.
    h.restart_engine(0);
    h.build(0, 0, h2d(ata::kWriteDmaExt, lba, 1), &buf, true);
    h.issue(0, 1);
    r = read2(lba);
    EXPECT_EQ(r.error, ata::kUnc);
    EXPECT_EQ(r.lba, lba + 1);
    EXPECT_FALSE(b.drive(0).uncorrectable(lba));
    EXPECT_TRUE(b.drive(0).uncorrectable(lba + 1));
  }
  // Other feature values are refused.
  h.restart_engine(0);
  h.build(0, 0, h2d(ata::kWriteUncorrectableExt, 70, 1, 0x12), nullptr, false);
  h.issue(0, 1);
  EXPECT_EQ(h.pread(0, ah::kPxTfd) >> 8, ata::kAbrt);
}

// The NCQ error log page as the drive hands it out: READ LOG EXT, page 10h.
std::vector<uint8_t> read_ncq_log(TestHba& h, Dma& log) {
  // The caller comes here after a queue error, with the engine stopped, so it has to be restarted
  // before the log can be fetched. The buffer must hold at least 512 bytes, one log page.
  h.restart_engine(0);
  h.build(0, 0, h2d(ata::kReadLogExt, ata::kLogNcqError, 1, 0, 0), &log, false);
  h.issue(0, 1);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
  return std::vector<uint8_t>(log.p, log.p + 512);
}

TEST(AhciFaults, NcqErrorAbortsTheQueueUntilTheLogIsRead) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  const uint64_t bad = 0x2345;
  b.drive(0).medium().inject(bad, 1, Fault::ReadError);
  std::vector<Dma> bufs;
  // Four queued reads; the first one issued meets the bad block.
  for (int s = 0; s < 4; ++s) {
    bufs.push_back(h.alloc(4096));
    // Slot 0 starts two blocks before the bad one and meets it at its third block. The other slots
    // read from 1008, 1016 and 1024, well away from it.
    uint64_t lba = s == 0 ? bad - 2 : 1000 + 8 * s;
    // Queued commands carry the tag in bits 7:3 of the count field and the block count in the
    // features field, hence s << 3 and 8.
    h.build(0, s, h2d(ata::kReadFpdmaQueued, lba, s << 3, 8), &bufs[s], false);
  }
  h.issue(0, 0xF, 0xF);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsTfes);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsSdbs);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 0xFu);  // all aborted, none completed
  // The task file shows only an abort with status 0x41. The real cause, status 0x51 with kUnc, has
  // to come from the log page read below.
  EXPECT_EQ(h.pread(0, ah::kPxTfd), static_cast<uint32_t>(ata::kAbrt) << 8 | 0x41);
  EXPECT_TRUE(b.drive(0).queue_error_pending());

  // Until the log is read the drive refuses everything else.
  h.restart_engine(0);
  Dma one = h.alloc(512);
  // Block 0 is good, so an abort here can only come from the pending queue error.
  h.build(0, 1, h2d(ata::kReadDmaExt, 0, 1), &one, false);
  h.issue(0, 2);
  EXPECT_EQ(h.pread(0, ah::kPxTfd) >> 8, ata::kAbrt);

  Dma log = h.alloc(512);
  std::vector<uint8_t> page = read_ncq_log(h, log);
  EXPECT_EQ(page[0], 0x00);  // NQ clear, tag 0
  EXPECT_EQ(page[2], 0x51);
  EXPECT_EQ(page[3], ata::kUnc);
  // Byte 7 is skipped because it holds the device register; LBA 31:24 follows in byte 8. For
  // 0x2345, byte 4 is 0x45 and byte 5 is 0x23.
  uint64_t lba = uint64_t(page[4]) | uint64_t(page[5]) << 8 | uint64_t(page[6]) << 16 | uint64_t(page[8]) << 24;
  EXPECT_EQ(lba, bad);
  // The last byte of the page is a checksum that brings the sum of all 512 bytes to zero modulo
  // 256.
  uint8_t sum = 0;
  for (uint8_t v : page) sum = static_cast<uint8_t>(sum + v);
  EXPECT_EQ(sum, 0);
  EXPECT_FALSE(b.drive(0).queue_error_pending());

  // The others go again and complete.
  h.restart_engine(0);
  // Slot 0 is left out, as its read would meet the bad block again; mask 0xE issues slots 1 to 3.
  for (int s = 1; s < 4; ++s) h.build(0, s, h2d(ata::kReadFpdmaQueued, 1000 + 8 * s, s << 3, 8), &bufs[s], false);
  h.issue(0, 0xE, 0xE);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 0u);
  EXPECT_FALSE(h.pread(0, ah::kPxIs) & ah::kIsTfes);
}

TEST(AhciFaults, NonQueuedCommandAmongQueuedOnesIsLoggedAsNonQueued) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  b.drive(0).set_latency(1'000'000'000'000);  // the queued reads stay in the drive
  Dma buf = h.alloc(4096);
  h.build(0, 0, h2d(ata::kReadFpdmaQueued, 0, 0 << 3, 8), &buf, false);
  h.build(0, 1, h2d(ata::kReadFpdmaQueued, 8, 1 << 3, 8), &buf, false);
  h.issue(0, 3, 3);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 3u);
  h.build(0, 2, h2d(ata::kFlushCacheExt), nullptr, false);
  h.issue(0, 4);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsTfes);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 4u);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 3u);
  // The flush must be refused before it has any effect, while the two reads keep their active
  // bits.
  EXPECT_EQ(b.drive(0).flushes(), 0u);
  // The log read has to be finished when read_ncq_log checks PxCI, so the long latency must go
  // first.
  b.drive(0).set_latency(0);
  Dma log = h.alloc(512);
  EXPECT_EQ(read_ncq_log(h, log)[0], 0x80);  // NQ
}

TEST(AhciFaults, AbortedQueuedCommandNamesItsTag) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  b.drive(0).fail({ata::kWriteFpdmaQueued});
  Dma buf = h.alloc(4096);
  h.build(0, 5, h2d(ata::kWriteFpdmaQueued, 40, 5 << 3, 8), &buf, true);
  h.issue(0, 1u << 5, 1u << 5);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 1u << 5);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsTfes);
  Dma log = h.alloc(512);
  std::vector<uint8_t> page = read_ncq_log(h, log);
  // Byte 0 holds the tag, with the NQ bit clear. The 40 in byte 4 is the LBA; it merely equals the
  // count field, 5 << 3.
  EXPECT_EQ(page[0], 5);
  EXPECT_EQ(page[3], ata::kAbrt);
  EXPECT_EQ(page[4], 40);
}

}  // namespace

namespace {

TEST(AhciFaults, PortFaultsHitTheNextCommand) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  Dma buf = h.alloc(4096);
  // An overflow is reported beside a command that completes.
  b.ahci().arm_fault(0, zksim::PortFault::Overflow);
  h.build(0, 0, h2d(ata::kReadDmaExt, 0, 8), &buf, false);
  h.issue(0, 1);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsOfs);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
  // An interface fatal error stops the port with the command issued; the
  // one after it goes through once the port is restarted.
  h.pwrite(0, ah::kPxIs, 0xFFFFFFFF);
  b.ahci().arm_fault(0, zksim::PortFault::InterfaceFatal);
  h.build(0, 1, h2d(ata::kWriteFpdmaQueued, 0, 1 << 3, 8), &buf, true);
  h.issue(0, 2, 2);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsIfs);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 2u);
  h.restart_engine(0);
  // The same write in the same slot now succeeds, which shows that an armed fault is used up by
  // one command.
  h.build(0, 1, h2d(ata::kWriteFpdmaQueued, 0, 1 << 3, 8), &buf, true);
  h.issue(0, 2, 2);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 0u);
  EXPECT_EQ(h.pread(0, ah::kPxIs) & (ah::kIsIfs | ah::kIsOfs), 0u);
}

}  // namespace
