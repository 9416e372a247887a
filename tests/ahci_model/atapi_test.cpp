// The optical drive through PACKET commands: data by DMA and by PIO, a
// failed command's sense key in the error register, REQUEST SENSE.
#include "sata/ata.h"
#include "test_hba.h"

namespace {

using namespace ahcitest;
namespace ata = zksim::ata;

zksim::MachineDesc optical(uint64_t disc) {
  zksim::MachineDesc d;
  zksim::DriveDesc o;
  o.port = 0;
  o.optical = true;
  o.size = disc;
  d.drive_list = {o};
  return d;
}

struct Packet {
  std::array<uint8_t, 16> cdb{};
};
Packet cdb(std::initializer_list<uint8_t> bytes) {
  Packet p;
  std::copy(bytes.begin(), bytes.end(), p.cdb.begin());
  return p;
}

// PACKET with data by DMA (features bit 0) or PIO, byte count limit in
// LBA 23:8.
void send(TestHba& h, const Packet& p, const Dma* buf, bool dma) {
  h.restart_engine(0);
  h.build(0, 0, h2d(ata::kPacket, 0xFFFF00, 0, dma ? 1 : 0, 0), buf, false, p.cdb.data());
  h.issue(0, 1);
}

TEST(AhciAtapi, PacketCommandsMoveDataAndReportSense) {
  Bench b(optical(64ull << 20));
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  zksim::Medium* disc = b.machine->medium_on_port(0);
  ASSERT_NE(disc, nullptr);
  std::vector<uint8_t> sector(2048);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 3);
  ASSERT_TRUE(disc->write(7, 1, sector.data()).ok);
  Dma buf = h.alloc(4096);

  for (bool dma : {true, false}) {
    SCOPED_TRACE(dma ? "DMA" : "PIO");
    std::memset(buf.p, 0, buf.len);
    send(h, cdb({0x12, 0, 0, 0, 36}), &buf, dma);  // INQUIRY
    EXPECT_EQ(h.pread(0, ah::kPxCi), 0u);
    EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsDhrs);  // PACKET always ends with a register FIS
    EXPECT_EQ(buf.p[0], 0x05);
    EXPECT_EQ(h.prdbc(0, 0), 36u);
    send(h, cdb({0x28, 0, 0, 0, 0, 7, 0, 0, 1}), &buf, dma);  // READ(10) block 7
    EXPECT_EQ(std::vector<uint8_t>(buf.p, buf.p + 2048), sector);
  }
  send(h, cdb({0x25}), &buf, true);  // READ CAPACITY
  EXPECT_EQ(buf.p[0] << 24 | buf.p[1] << 16 | buf.p[2] << 8 | buf.p[3], (64 << 20) / 2048 - 1);
  EXPECT_EQ(buf.p[6], 0x08);  // 2048-byte blocks

  // An unknown command: CHECK CONDITION, the sense key in the error
  // register's high nibble; REQUEST SENSE gives the rest.
  send(h, cdb({0xFF}), nullptr, true);
  EXPECT_TRUE(h.pread(0, ah::kPxIs) & ah::kIsTfes);
  EXPECT_EQ(h.pread(0, ah::kPxTfd) & 0xFF, 0x41u);
  EXPECT_EQ(h.pread(0, ah::kPxTfd) >> 12, 0x5u);
  send(h, cdb({0x03, 0, 0, 0, 0x40}), &buf, true);
  EXPECT_EQ(h.prdbc(0, 0), 18u);
  EXPECT_EQ(buf.p[2], 0x05);
  EXPECT_EQ(buf.p[12], 0x20);
}

TEST(AhciAtapi, NoDiscIsNotReady) {
  Bench b(optical(0));
  TestHba& h = *b.hba;
  h.enable(false);
  h.start_port(0);
  Dma buf = h.alloc(512);
  send(h, cdb({0x00}), nullptr, true);  // TEST UNIT READY
  EXPECT_EQ(h.pread(0, ah::kPxTfd) >> 12, 0x2u);
  send(h, cdb({0x03, 0, 0, 0, 18}), &buf, true);
  EXPECT_EQ(buf.p[2], 0x02);
  EXPECT_EQ(buf.p[12], 0x3A);
}

}  // namespace
