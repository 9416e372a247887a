// The drive models' firmware download: a SATA drive takes an image whole
// (DOWNLOAD MICROCODE mode 07h) or in segments at block offsets (mode 03h,
// in any order), applies it once it is whole and valid, and refuses an
// image whose signature, length or CRC is wrong with ABRT on the command
// that completes it, keeping its revision.
#include <gtest/gtest.h>

#include <vector>

#include "media/drive_firmware_image.h"
#include "media/medium.h"
#include "sata/ata.h"
#include "sata/sata_drive.h"

namespace {

using Bytes = std::vector<uint8_t>;

class DriveModelDownload : public testing::Test {
 protected:
  // One DOWNLOAD MICROCODE DMA: mode 03h with the offset in blocks, or 07h.
  uint8_t send(uint8_t mode, uint64_t offset_blocks, const Bytes& data) {
    zksim::SataCommand c;
    c.tf.command = zksim::ata::kDownloadMicrocodeDma;
    c.tf.features = mode;
    const uint64_t blocks = data.size() / 512;
    c.tf.count = uint16_t(blocks & 0xFF);
    c.tf.lba = (blocks >> 8) | offset_blocks << 8;
    std::vector<uint8_t> in;
    return drive_.execute(c, data, in).regs.status;
  }
  static Bytes image(const std::string& revision, size_t code_bytes) {
    Bytes code(code_bytes);
    for (size_t i = 0; i < code.size(); ++i) code[i] = uint8_t(i * 31 + 7);
    Bytes im = zksim::make_drive_firmware_image(revision, code);
    im.resize((im.size() + 511) / 512 * 512, 0);
    return im;
  }
  static Bytes part(const Bytes& b, size_t block, size_t blocks) {
    return Bytes(b.begin() + block * 512, b.begin() + (block + blocks) * 512);
  }

  zksim::MemoryMedium medium_{1 << 16};
  zksim::SataDrive drive_{medium_, zksim::DriveIdentity{}};
};

TEST_F(DriveModelDownload, SegmentsInAnyOrderApplyOnceTheImageIsWhole) {
  const Bytes im = image("ZK07", 3000);  // 3032 bytes: six blocks
  ASSERT_EQ(im.size(), 6u * 512);
  std::string applied;
  drive_.on_firmware_applied([&](const std::string& r) { applied = r; });
  EXPECT_EQ(send(0x03, 0, part(im, 0, 2)), zksim::ata::kStatusGood);
  EXPECT_EQ(send(0x03, 4, part(im, 4, 2)), zksim::ata::kStatusGood);
  EXPECT_EQ(drive_.firmware(), "ZK01") << "block 2 and 3 still missing";
  EXPECT_EQ(send(0x03, 2, part(im, 2, 2)), zksim::ata::kStatusGood);
  EXPECT_EQ(drive_.firmware(), "ZK07");
  EXPECT_EQ(applied, "ZK07");
  EXPECT_EQ(zksim::get_ata_string(drive_.identify(), 23, 4), "ZK07    ");
}

TEST_F(DriveModelDownload, AnInvalidImageIsRefusedOnTheCommandThatCompletesIt) {
  struct Case {
    const char* what;
    size_t byte;  // the byte of the image changed
  };
  for (const Case& k : {Case{"signature", 0}, Case{"length", 19}, Case{"CRC", 21}, Case{"code", 900}}) {
    SCOPED_TRACE(k.what);
    Bytes im = image("ZK08", 3000);
    im[k.byte] ^= 0x40;
    // Whole, by mode 07h.
    EXPECT_EQ(send(0x07, 0, im), zksim::ata::kStatusError);
    // In segments: the header's segment already shows a bad signature or
    // length; otherwise the last one completes the bad image.
    const bool header = k.byte < 20;
    EXPECT_EQ(send(0x03, 0, part(im, 0, 3)), header ? zksim::ata::kStatusError : zksim::ata::kStatusGood);
    if (!header) {
      EXPECT_EQ(send(0x03, 3, part(im, 3, 3)), zksim::ata::kStatusError);
    }
    EXPECT_EQ(drive_.firmware(), "ZK01");
  }
  EXPECT_EQ(send(0x07, 0, image("ZK09", 100)), zksim::ata::kStatusGood);
  EXPECT_EQ(drive_.firmware(), "ZK09");
}

}  // namespace
