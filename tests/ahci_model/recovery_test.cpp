// What a port error recovery relies on: a hung command held in PxCI and
// PxSACT until the port is stopped and COMRESET, the COMRESET's minimum
// hold, a link that comes back late or drops, and the HBA reset.
#include "sata/ata.h"
#include "test_hba.h"

namespace {

using namespace ahcitest;
namespace ata = zksim::ata;

TEST(AhciRecovery, HungCommandsStayIssuedUntilThePortIsReset) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  Dma buf = h.alloc(4096);
  struct HangCase {
    const char* name;
    std::array<uint8_t, 20> fis;
    uint32_t sact;
  };
  const HangCase cases[] = {
      {"non-queued", h2d(ata::kReadDmaExt, 10, 8), 0},
      {"queued", h2d(ata::kReadFpdmaQueued, 10, 2 << 3, 8), 1u << 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.drive(0).hang();
    h.build(0, 2, c.fis, &buf, false);
    h.issue(0, 1u << 2, c.sact);
    b.kernel.skip(60'000);
    h.settle();
    EXPECT_EQ(h.pread(0, ah::kPxCi), 1u << 2);
    EXPECT_EQ(h.pread(0, ah::kPxSact), c.sact);
    EXPECT_TRUE(h.pread(0, ah::kPxTfd) & ata::kBsy);
    EXPECT_TRUE(b.drive(0).hung());
    // Stopping the engine gives the slot back but leaves the device busy:
    // only a COMRESET ends it.
    h.stop_engine(0);
    EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
    EXPECT_TRUE(h.pread(0, ah::kPxTfd) & ata::kBsy);
    h.comreset(0);
    h.settle();
    EXPECT_EQ(h.pread(0, ah::kPxSsts) & 0xF, 3u);
    EXPECT_EQ(h.pread(0, ah::kPxTfd) & 0xFF, 0x50u);
    EXPECT_FALSE(b.drive(0).hung());
    h.restart_engine(0);
    h.build(0, 3, h2d(ata::kReadDmaExt, 10, 8), &buf, false);
    h.issue(0, 1u << 3);
    EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
    EXPECT_EQ(h.pread(0, ah::kPxTfd) & 0xFF, 0x50u);
  }
  EXPECT_EQ(b.ahci().status(0).comresets, 2);
}

TEST(AhciRecovery, ComresetHeldUnderOneMillisecondDoesNotReachTheDevice) {
  // Firmware time at a thousandth of real time: the brief hold stays brief
  // however slowly the test runs; the long one skips the clock.
  Bench b({}, 0.001);
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  b.drive(0).hang();
  h.build(0, 0, h2d(ata::kFlushCacheExt), nullptr, false);
  h.issue(0, 1);
  h.stop_engine(0);
  h.comreset(0, 0);
  h.settle();
  auto st = b.ahci().status(0);
  EXPECT_EQ(st.short_comresets, 1);
  EXPECT_EQ(st.comresets, 0);
  EXPECT_LT(st.last_hold_ns, zksim::AhciPort::kMinComresetNs);
  // The link trains again, but no signature comes: BSY stays.
  EXPECT_EQ(h.pread(0, ah::kPxSsts) & 0xF, 3u);
  EXPECT_TRUE(h.pread(0, ah::kPxTfd) & ata::kBsy);
  EXPECT_TRUE(b.drive(0).hung());
  h.pwrite(0, ah::kPxSctl, 1);
  b.kernel.skip(2);
  h.pwrite(0, ah::kPxSctl, 0);
  h.settle();
  EXPECT_EQ(b.ahci().status(0).comresets, 1);
  EXPECT_GE(b.ahci().status(0).last_hold_ns, zksim::AhciPort::kMinComresetNs);
  EXPECT_EQ(h.pread(0, ah::kPxTfd) & 0xFF, 0x50u);
}

TEST(AhciRecovery, SlowLinkComesUpOnItsOwnWithAnInterrupt) {
  // Real time at scale 1: the link's delay cannot pass while the test
  // looks at the port.
  Bench b({}, 1);
  TestHba& h = *b.hba;
  h.enable(true);
  h.start_port(0);
  h.stop_engine(0);
  b.ahci().set_link_delay(0, 30'000'000'000);
  h.comreset(0);
  h.settle();
  EXPECT_EQ(h.pread(0, ah::kPxSsts) & 0xF, 1u);  // present, no communication yet
  int before = h.interrupts;
  b.kernel.skip(30'000);
  h.settle();
  EXPECT_EQ(h.pread(0, ah::kPxSsts) & 0xF, 3u);
  EXPECT_GT(h.interrupts.load(), before);
  EXPECT_EQ(h.port_is_seen[0] & (ah::kIsPcs | ah::kIsPrcs), ah::kIsPcs | ah::kIsPrcs);
  EXPECT_EQ(fis_regs(h.rx(0, ah::kRxRegister)).lba, 1u);  // the signature
}

TEST(AhciRecovery, DroppedLinkHoldsCommandsUntilComreset) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  b.ahci().drop_link(0);
  h.settle();
  EXPECT_EQ(h.pread(0, ah::kPxSsts) & 0xF, 1u);
  EXPECT_TRUE(h.pread(0, ah::kPxSerr) & ah::kSerrDiagN);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsPrcs);
  h.build(0, 0, h2d(ata::kCheckPowerMode), nullptr, false);
  h.issue(0, 1);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 1u);
  h.stop_engine(0);
  h.comreset(0);
  h.restart_engine(0);
  h.build(0, 0, h2d(ata::kCheckPowerMode), nullptr, false);
  h.issue(0, 1);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
}

TEST(AhciRecovery, HbaResetReturnsPortsToRestAndRetrainsLinks) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(true);
  h.start_port(0);
  h.write(ah::kGhc, ah::kGhcHr);
  h.settle();
  EXPECT_EQ(h.read(ah::kGhc), 0u);
  EXPECT_EQ(h.pread(0, ah::kPxCmd) & (ah::kCmdSt | ah::kCmdFre), 0u);
  EXPECT_EQ(h.pread(0, ah::kPxIe), 0u);
  EXPECT_EQ(h.pread(0, ah::kPxSsts) & 0xF, 3u);
  EXPECT_EQ(h.pread(0, ah::kPxSig), 0x101u);
  // Commands need AHCI mode again.
  h.start_port(0);
  h.build(0, 0, h2d(ata::kCheckPowerMode), nullptr, false);
  h.issue(0, 1);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 1u);
  h.enable(false);
  h.settle();
  EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
}

}  // namespace
