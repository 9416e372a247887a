// IDENTIFY through the controller (PIO data-in), decoded by hdparm; the
// ATAPI device's answers to IDENTIFY DEVICE and IDENTIFY PACKET DEVICE.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sata/ata.h"
#include "test_hba.h"

namespace {

using namespace ahcitest;
namespace ata = zksim::ata;

std::string find_hdparm() {
  // The first path that exists wins. An empty result means there is no hdparm, and the test then
  // skips instead of failing.
  for (const char* p : {"/usr/sbin/hdparm", "/sbin/hdparm", "/usr/bin/hdparm"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// hdparm's --Istdin takes the 256 words in hex, as the kernel's identify
// files give them.
std::string decode_with_hdparm(const std::string& hdparm, const uint8_t* data) {
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("zk-identify-" + std::to_string(::getpid()) + ".txt");
  {
    // The stream lives in its own scope so that it is flushed and closed before the command below
    // reads the file.
    std::ofstream out(file);
    char word[8];
    for (int i = 0; i < 256; ++i) {
      // Each word is stored low byte first, so bytes 0x34 0x12 are printed as 1234.
      snprintf(word, sizeof word, "%04x", data[2 * i] | data[2 * i + 1] << 8);
      out << word << ((i % 8 == 7) ? "\n" : " ");
    }
  }
  // Error output is merged in so that hdparm's complaints show up in the failure message too.
  std::string cmd = hdparm + " --Istdin < " + file.string() + " 2>&1";
  std::string text;
  // If the command cannot be started, the text stays empty and the caller's searches for expected
  // lines fail.
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) text += buf;
    pclose(f);
  }
  std::filesystem::remove(file);
  return text;
}

// Each row becomes one drive. The physical sector is the logical one shifted left by the exponent,
// 512 << 3 = 4096, and the alignment counts logical sectors, so 1 is printed as an offset of 512
// bytes. 64 MiB gives 131072 sectors of 512 bytes or 16384 of 4096.
struct Case {
  const char* name;
  uint64_t size;
  uint32_t logical;
  uint8_t exponent;
  uint16_t alignment;
  std::vector<std::string> expect;  // lines hdparm prints
};

TEST(AhciIdentify, HdparmDecodesWhatTheDriveSays) {
  std::string hdparm = find_hdparm();
  if (hdparm.empty()) GTEST_SKIP() << "hdparm is not installed";
  const Case cases[] = {
      {"plain", 64ull << 20, 512, 0, 0,
       {"Model Number:       ZKSIM SATA DISK", "Serial Number:      ZKSIMDRV0000", "Firmware Revision:  ZK01",
        "LBA48  user addressable sectors:      131072", "Logical  Sector size:                   512 bytes",
        "Physical Sector size:                   512 bytes", "Queue depth: 32", "*\tWrite cache", "*\tNative Command Queueing (NCQ)"}},
      {"512e with alignment", 64ull << 20, 512, 3, 1,
       {"LBA48  user addressable sectors:      131072", "Logical  Sector size:                   512 bytes",
        "Physical Sector size:                  4096 bytes", "Logical Sector-0 offset:                512 bytes"}},
      {"4K native", 64ull << 20, 4096, 0, 0,
       {"LBA48  user addressable sectors:       16384", "Logical  Sector size:                  4096 bytes"}},
  };
  zksim::MachineDesc d;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // No port is set here, yet the loop below talks to drive i on port i, so the order of the list
    // has to match the order of the ports.
    zksim::DriveDesc dd;
    dd.size = cases[i].size;
    dd.logical_sector = cases[i].logical;
    dd.physical_exponent = cases[i].exponent;
    dd.alignment = cases[i].alignment;
    d.drive_list.push_back(dd);
  }
  Bench b(d);
  TestHba& h = *b.hba;
  h.enable(true);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    int port = static_cast<int>(i);
    h.start_port(port);
    Dma buf = h.alloc(512);
    h.build(port, 0, h2d(ata::kIdentifyDevice, 0, 0, 0, 0), &buf, false);
    h.issue(port, 1);
    EXPECT_EQ(h.pread(port, ah::kPxCi), 0u);
    // PIO data-in ends with the PIO Setup FIS: its interrupt, its status.
    EXPECT_TRUE(h.port_is_seen[port] & ah::kIsPss);
    EXPECT_FALSE(h.port_is_seen[port] & ah::kIsDhrs);
    EXPECT_EQ(h.rx(port, ah::kRxPioSetup)[0], ah::kFisPioSetup);
    // Byte 15 of the PIO Setup FIS is the ending status, which the port takes over once the data
    // has moved.
    EXPECT_EQ(h.rx(port, ah::kRxPioSetup)[15], 0x50);
    EXPECT_EQ(h.prdbc(port, 0), 512u);
    std::string text = decode_with_hdparm(hdparm, buf.p);
    for (const auto& line : cases[i].expect) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Byte 510 is the signature that marks the checksum as valid, and byte 511 makes the whole
    // sector add up to zero modulo 256.
    uint8_t sum = 0;
    for (int k = 0; k < 512; ++k) sum = static_cast<uint8_t>(sum + buf.p[k]);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(buf.p[510], 0xA5);
  }
}

TEST(AhciIdentify, PacketDeviceRefusesIdentifyDeviceWithItsSignature) {
  zksim::MachineDesc d;
  zksim::DriveDesc opt;
  opt.optical = true;
  opt.port = 1;
  d.drive_list = {opt};
  Bench b(d);
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(1);
  Dma buf = h.alloc(512);
  h.build(1, 0, h2d(ata::kIdentifyDevice, 0, 0, 0, 0), &buf, false);
  h.issue(1, 1);
  // The failure stops the engine on the slot; the registers of the refusal
  // carry the packet signature.
  EXPECT_TRUE(h.pread(1, ah::kPxIs) & ah::kIsTfes);
  EXPECT_EQ(h.pread(1, ah::kPxCi), 1u);
  EXPECT_EQ((h.pread(1, ah::kPxCmd) >> 8) & 0x1F, 0u);
  EXPECT_EQ(h.pread(1, ah::kPxTfd), (ata::kAbrt << 8 | 0x51u));
  FisRegs r = fis_regs(h.rx(1, ah::kRxRegister));
  // The signature sits in the middle and high LBA bytes, 14h and EBh; the mask leaves the low byte
  // out of the comparison.
  EXPECT_EQ(r.lba & 0xFFFF00, 0xEB1400u);

  h.restart_engine(1);
  h.build(1, 1, h2d(ata::kIdentifyPacketDevice, 0, 0, 0, 0), &buf, false);
  h.issue(1, 2);
  EXPECT_EQ(h.pread(1, ah::kPxCi), 0u);
  // This is the high byte of word 0, so its top two bits are bits 15:14 of the word and its low
  // five bits are the device type in 12:8.
  EXPECT_EQ(buf.p[1] >> 6, 2);        // word 0: ATAPI
  EXPECT_EQ(buf.p[1] & 0x1F, 0x05);   // CD/DVD
  // The model number is words 27 to 46, that is 40 bytes from byte 54. ATA strings put the first
  // character of each pair in the high byte, so every pair has to be swapped.
  std::string model(reinterpret_cast<const char*>(buf.p) + 54, 40);
  std::string swapped;
  for (size_t i = 0; i + 1 < model.size(); i += 2) swapped += std::string{model[i + 1], model[i]};
  // A search limited to position 0 tests the prefix only, so padding after the name does not
  // matter.
  EXPECT_EQ(swapped.rfind("ZKSIM DVD-ROM", 0), 0u);
}

}  // namespace
