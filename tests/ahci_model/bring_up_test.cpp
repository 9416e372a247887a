// The controller as a driver finds it and brings its ports up: host
// registers, link state and signatures, the engine's start and stop rules.
#include "test_hba.h"

namespace {

using namespace ahcitest;

zksim::MachineDesc disk_and_optical() {
  zksim::MachineDesc d;
  zksim::DriveDesc disk;
  disk.port = 0;
  disk.size = 16ull << 20;
  zksim::DriveDesc optical;
  optical.port = 2;
  optical.optical = true;
  optical.speed = 1;
  d.drive_list = {disk, optical};
  return d;
}

TEST(AhciBringUp, HostRegistersDescribeTheController) {
  Bench b;
  TestHba& h = *b.hba;
  uint32_t cap = h.read(ah::kCap);
  EXPECT_EQ(cap & 0x1F, 5u);                // six ports
  EXPECT_EQ((cap >> 8) & 0x1F, 31u);        // 32 command slots
  EXPECT_TRUE(cap & ah::kCapSncq);
  EXPECT_TRUE(cap & ah::kCapEms);
  EXPECT_TRUE(cap & ah::kCapSalp);
  EXPECT_EQ(h.read(ah::kPi), 0x3Fu);
  EXPECT_EQ(h.read(ah::kVs), 0x00010300u);
  uint32_t em_loc = h.read(ah::kEmLoc);
  EXPECT_EQ(em_loc & 0xFFFF, 2u);  // two dwords: one LED message
  EXPECT_LT((em_loc >> 16) * 4 + 8, ah::kAbarSize);
  // AHCI mode is the driver's to switch on; a reset puts it back.
  EXPECT_EQ(h.read(ah::kGhc) & ah::kGhcAe, 0u);
  h.enable(true);
  EXPECT_EQ(h.read(ah::kGhc), ah::kGhcAe | ah::kGhcIe);
  h.write(ah::kGhc, ah::kGhcHr);
  EXPECT_EQ(h.read(ah::kGhc), 0u);
}

TEST(AhciBringUp, ControllerOptionsShowInItsRegisters) {
  zksim::MachineDesc plain;
  plain.ahci.enclosure_management = false;
  plain.ahci.aggressive_link_pm = false;
  plain.ahci_ports_implemented = 0x5;
  plain.drives = 2;
  Bench p(plain);
  EXPECT_EQ(p.hba->read(ah::kCap) & (ah::kCapEms | ah::kCapSalp), 0u);
  EXPECT_EQ(p.hba->read(ah::kPi), 0x5u);
  EXPECT_EQ(p.hba->read(ah::kEmLoc), 0u);
}

TEST(AhciBringUp, PortsShowLinkAndSignatureOfWhatIsAttached) {
  Bench b(disk_and_optical());
  TestHba& h = *b.hba;
  h.enable(false);
  // A disk: link up at 6 Gb/s, ATA signature, ready; the power-on COMINIT
  // left its marks in PxSERR.
  EXPECT_EQ(h.pread(0, ah::kPxSsts), 0x133u);
  EXPECT_EQ(h.pread(0, ah::kPxSig), 0x00000101u);
  EXPECT_EQ(h.pread(0, ah::kPxTfd), 0x150u);  // error register: diagnostics passed
  EXPECT_EQ(h.pread(0, ah::kPxSerr), ah::kSerrDiagN | ah::kSerrDiagX);
  // Nothing on port 1.
  EXPECT_EQ(h.pread(1, ah::kPxSsts), 0u);
  EXPECT_EQ(h.pread(1, ah::kPxTfd), 0x7Fu);
  // The optical drive: ATAPI signature, first generation.
  EXPECT_EQ(h.pread(2, ah::kPxSsts), 0x113u);
  EXPECT_EQ(h.pread(2, ah::kPxSig), 0xEB140101u);

  // With FIS reception on, a COMRESET brings the signature FIS into the
  // received-FIS area.
  h.start_port(2);
  h.stop_engine(2);
  h.comreset(2);
  h.settle();
  FisRegs r = fis_regs(h.rx(2, ah::kRxRegister));
  EXPECT_EQ(r.type, ah::kFisRegD2H);
  EXPECT_EQ(r.lba, 0xEB1401u);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(b.ahci().status(2).comresets, 1);
}

TEST(AhciBringUp, EngineNeedsFisReceiveAndStopsClean) {
  Bench b;
  TestHba& h = *b.hba;
  h.enable(false);
  // ST without FRE is refused.
  h.pwrite(0, ah::kPxCmd, ah::kCmdSt);
  EXPECT_EQ(h.pread(0, ah::kPxCmd) & (ah::kCmdSt | ah::kCmdCr), 0u);
  h.start_port(0);
  uint32_t cmd = h.pread(0, ah::kPxCmd);
  EXPECT_EQ(cmd & (ah::kCmdSt | ah::kCmdCr | ah::kCmdFre | ah::kCmdFr),
            ah::kCmdSt | ah::kCmdCr | ah::kCmdFre | ah::kCmdFr);
  // A command the drive holds (it hangs) keeps PxCI and PxSACT; stopping
  // the engine clears them with CCS and CR, and FRE may then go.
  b.drive(0).hang();
  h.build(0, 4, h2d(0x60, 0, 4 << 3, 1), nullptr, false);
  h.issue(0, 1u << 4, 1u << 4);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 1u << 4);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 1u << 4);
  EXPECT_EQ((h.pread(0, ah::kPxCmd) >> 8) & 0x1F, 4u);
  h.pwrite(0, ah::kPxCmd, h.pread(0, ah::kPxCmd) & ~(ah::kCmdSt | ah::kCmdFre));
  cmd = h.pread(0, ah::kPxCmd);
  EXPECT_EQ(cmd & (ah::kCmdSt | ah::kCmdCr | ah::kCmdFre | ah::kCmdFr | 0x1F00u), 0u);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
  EXPECT_EQ(h.pread(0, ah::kPxSact), 0u);
  // Issue bits written while the engine is stopped are ignored.
  h.pwrite(0, ah::kPxCi, 1);
  EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
}

TEST(AhciBringUp, HotPlugCapabilitiesAndLinkPowerBits) {
  zksim::MachineDesc d;
  d.ahci.ports[1].hot_plug = true;
  d.ahci.ports[1].alpe = true;
  d.ahci.ports[3].external = true;
  Bench b(d);
  TestHba& h = *b.hba;
  EXPECT_TRUE(h.read(ah::kCap) & ah::kCapSxs);
  EXPECT_EQ(h.pread(0, ah::kPxCmd) & (ah::kCmdHpcp | ah::kCmdEsp | ah::kCmdAlpe), 0u);
  EXPECT_EQ(h.pread(1, ah::kPxCmd) & (ah::kCmdHpcp | ah::kCmdAlpe), ah::kCmdHpcp | ah::kCmdAlpe);
  EXPECT_TRUE(h.pread(3, ah::kPxCmd) & ah::kCmdEsp);
  // ALPE and PxSCTL.IPM are the driver's; HPCP is not.
  h.pwrite(1, ah::kPxCmd, h.pread(1, ah::kPxCmd) & ~(ah::kCmdAlpe | ah::kCmdHpcp));
  EXPECT_EQ(h.pread(1, ah::kPxCmd) & (ah::kCmdHpcp | ah::kCmdAlpe), ah::kCmdHpcp);
  h.pwrite(1, ah::kPxSctl, 0x300);
  EXPECT_EQ(h.pread(1, ah::kPxSctl), 0x300u);
}

}  // namespace
