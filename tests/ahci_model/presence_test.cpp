// Drives pulled and inserted, the interrupt per port that stays asserted
// while a port's enabled status is set, and enclosure-management LEDs.
#include "sata/ata.h"
#include "test_hba.h"

namespace {

using namespace ahcitest;
namespace ata = zksim::ata;

TEST(AhciPresence, PullAndInsertChangeTheLinkAndRaiseThePortInterrupt) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(true);
  h.start_port(1);
  Dma buf = h.alloc(512);
  b.ahci().pull(1);
  h.settle();
  EXPECT_EQ(h.pread(1, ah::kPxSsts), 0u);
  EXPECT_EQ(h.pread(1, ah::kPxTfd), 0x7Fu);
  EXPECT_TRUE(h.is_seen & 2u);
  EXPECT_EQ(h.port_is_seen[1] & (ah::kIsPrcs | ah::kIsPcs), ah::kIsPrcs);  // PhyRdy lost; no COMINIT
  EXPECT_FALSE(b.ahci().status(1).present);
  // Nothing moves with no device.
  h.build(1, 0, h2d(ata::kReadDmaExt, 0, 1), &buf, false);
  h.issue(1, 1);
  EXPECT_EQ(h.pread(1, ah::kPxCi), 1u);

  // Back in: COMINIT (DIAG.X) and PhyRdy (DIAG.N), both seen in PxIS as
  // PCS and PRCS, then the signature FIS. The driver here leaves the
  // status alone to look at it.
  h.ack = false;
  h.port_is_seen[1] = 0;
  h.stop_engine(1);
  b.ahci().insert(1);
  h.settle();
  EXPECT_EQ(h.pread(1, ah::kPxSsts) & 0xF, 3u);
  EXPECT_EQ(h.pread(1, ah::kPxSerr) & (ah::kSerrDiagX | ah::kSerrDiagN), ah::kSerrDiagX | ah::kSerrDiagN);
  EXPECT_EQ(h.pread(1, ah::kPxIs) & (ah::kIsPcs | ah::kIsPrcs), ah::kIsPcs | ah::kIsPrcs);
  EXPECT_EQ(h.pread(1, ah::kPxSig), 0x101u);
  EXPECT_EQ(fis_regs(h.rx(1, ah::kRxRegister)).status, 0x50);
  // PCS and PRCS clear only with DIAG.X and DIAG.N.
  h.pwrite(1, ah::kPxIs, ah::kIsPcs | ah::kIsPrcs);
  EXPECT_EQ(h.pread(1, ah::kPxIs) & (ah::kIsPcs | ah::kIsPrcs), ah::kIsPcs | ah::kIsPrcs);
  h.pwrite(1, ah::kPxSerr, ah::kSerrDiagX | ah::kSerrDiagN);
  EXPECT_EQ(h.pread(1, ah::kPxIs) & (ah::kIsPcs | ah::kIsPrcs), 0u);
  // The same drive, with what was on it.
  EXPECT_EQ(b.machine->sata_drive(1), b.ahci().device(1).get());
}

TEST(AhciPresence, InterruptFollowsEnabledStatusPerPort) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  h.start_port(4, ah::kIsDhrs);  // this port wants only register FIS interrupts
  // Port 0 completes a command, port 4 loses its (empty) nothing: a pull on
  // port 0 and an insertion on port 4 (PCS is not enabled there).
  h.build(0, 0, h2d(ata::kCheckPowerMode), nullptr, false);
  h.issue(0, 1);
  b.ahci().insert(4, std::make_shared<zksim::SataDrive>(b.drive(0).medium(), zksim::DriveIdentity{}));
  h.settle();
  EXPECT_EQ(h.read(ah::kIs), 1u);  // port 4's status bits are not enabled
  EXPECT_EQ(h.interrupts.load(), 0);  // GHC.IE is off
  // Interrupts on: the pending port is delivered.
  h.ack = false;
  h.enable(true);
  h.settle();
  EXPECT_EQ(h.interrupts.load(), 1);
  EXPECT_EQ(h.is_seen.load(), 1u);
  // Acknowledging IS without clearing PxIS: still asserted, delivered again.
  h.write(ah::kIs, 1);
  h.settle();
  EXPECT_EQ(h.interrupts.load(), 2);
  EXPECT_EQ(h.read(ah::kIs), 1u);
  // Cleared at the port, then at the controller: quiet.
  h.pwrite(0, ah::kPxIs, 0xFFFFFFFF);
  h.pwrite(0, ah::kPxSerr, 0xFFFFFFFF);
  h.write(ah::kIs, 1);
  h.settle();
  EXPECT_EQ(h.read(ah::kIs), 0u);
  EXPECT_EQ(h.interrupts.load(), 2);
  // A register FIS on port 4 now interrupts for port 4 alone.
  h.build(4, 0, h2d(ata::kCheckPowerMode), nullptr, false);
  h.issue(4, 1);
  EXPECT_EQ(h.interrupts.load(), 3);
  EXPECT_EQ(h.read(ah::kIs), 1u << 4);
}

TEST(AhciPresence, LedMessagesSetThePortsLeds) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  uint32_t at = (h.read(ah::kEmLoc) >> 16) * 4;
  auto send = [&](uint32_t header, uint32_t info) {
    EXPECT_EQ(h.read(ah::kEmCtl) & ah::kEmCtlTm, 0u);
    h.write(at, header);
    h.write(at + 4, info);
    h.write(ah::kEmCtl, ah::kEmCtlTm);
    h.settle();
    EXPECT_EQ(h.read(ah::kEmCtl) & ah::kEmCtlTm, 0u);  // sent
  };
  EXPECT_TRUE(h.read(ah::kEmCtl) & ah::kEmSuppLed);
  send(4u << 8, 0x0040u << 16 | 3);  // fault LED of port 3
  send(4u << 8, 0x0008u << 16 | 5);  // locate LED of port 5
  EXPECT_EQ(b.ahci().led(3), 0x40);
  EXPECT_EQ(b.ahci().led(5), 0x08);
  send(4u << 8, 0u << 16 | 3);
  EXPECT_EQ(b.ahci().led(3), 0);
  // Not an LED message, or for a port the controller does not have.
  send(4u << 8 | 1u << 24, 0x0040u << 16 | 2);
  send(4u << 8, 0x0040u << 16 | 9);
  EXPECT_EQ(b.ahci().led(2), 0);
  EXPECT_EQ(b.ahci().led_messages(), 3u);
  EXPECT_EQ(b.ahci().refused_led_messages(), 2u);
}

}  // namespace
