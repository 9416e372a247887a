// Identify physical drive on the default machine's own drives, found by
// discovery at boot: the drive's identity as hdparm reads the drive's own
// IDENTIFY data, its size and reserved area, and where it sits on the
// board's connectors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sata/sata_drive.h"
#include "volumes_fixture.h"

namespace {

using voltest::Bytes;
using voltest::le16;
using voltest::le32;
using voltest::le64;

std::string str(const Bytes& b, size_t at, size_t n) { return std::string(reinterpret_cast<const char*>(&b[at]), n); }

// hdparm --Istdin on IDENTIFY words: the value after "NAME:" on its line,
// blanks taken off; empty when hdparm is not installed.
class Hdparm {
 public:
  Hdparm(const sgtool::Workdir& dir, const zksim::IdentifyData& id) {
    std::string hdparm;
    for (const char* p : {"/usr/sbin/hdparm", "/sbin/hdparm", "/usr/bin/hdparm"})
      if (std::filesystem::exists(p)) hdparm = p;
    if (hdparm.empty() || !dir.ok()) return;
    std::filesystem::path file = dir / "identify.txt";
    {
      std::ofstream out(file);
      char word[8];
      for (int i = 0; i < 256; ++i) {
        std::snprintf(word, sizeof word, "%04x", id[i]);
        out << word << ((i % 8 == 7) ? "\n" : " ");
      }
    }
    text_ = sgtool::spawn(dir, {"/bin/sh", "-c", hdparm + " --Istdin < " + file.string()}).all();
  }
  bool ok() const { return !text_.empty(); }
  std::string value(const std::string& name) const {
    size_t at = text_.find(name + ":");
    if (at == std::string::npos) return {};
    size_t end = text_.find('\n', at);
    std::string v = text_.substr(at + name.size() + 1, end - at - name.size() - 1);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    return v;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string trimmed(std::string s) {
  s.erase(s.find_last_not_of(std::string(" \0", 2)) + 1);
  return s;
}

class DriveIdentity : public voltest::VolumeTest {};

TEST_F(DriveIdentity, IdentifyPhysicalDriveDescribesTheMachinesOwnDrives) {
  boot_machine(voltest::machine());
  ASSERT_EQ(run("create 1 2,3 16M").rfind("created U00\n", 0), 0u);
  const zkboard::BoardInfo& board = sim().machine().board();
  const uint64_t blocks = (1ull << 30) / 512;
  for (unsigned d = 0; d < 6; ++d) {
    SCOPED_TRACE(d);
    zkhost::BmicResult r = bmic(0x15, 0, {}, 2048, uint32_t(d) << 24);
    ASSERT_EQ(r.rc, 0);
    const Bytes& p = r.data;
    ASSERT_EQ(p.size(), 2048u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], d);
    // Where the position sits: the connector whose phys hold the port (an
    // empty position that no unit names has none), the drive number + 1 as
    // its bay, no box.
    std::string connector = "??";
    for (unsigned c = 0; c < board.connector_count; ++c)
      if (d < 4 && board.connectors[c].phy_mask & (1u << d)) connector = board.connectors[c].name;
    EXPECT_EQ(str(p, 112, 2), connector);
    EXPECT_EQ(p[114], 0);
    EXPECT_EQ(p[115], d + 1);
    if (d >= 4) {
      // "Not available" is no error the host's completion reports.
      EXPECT_EQ(r.command_status, 0u);
      EXPECT_EQ(p[103], 0);
      EXPECT_EQ(p[1792], 255) << "no temperature";
      continue;
    }
    ASSERT_TRUE(r.ok());
    zksim::SataDrive* drive = sim().machine().sata_drive(int(d));
    ASSERT_NE(drive, nullptr);
    const zksim::IdentifyData id = drive->identify();
    EXPECT_EQ(le16(p, 2), 512u);
    EXPECT_EQ(le32(p, 4), blocks);
    EXPECT_EQ(le32(p, 8), 0x10000u);
    EXPECT_EQ(str(p, 12, 8), "ATA     ");
    EXPECT_EQ(le64(p, 122), blocks);
    EXPECT_EQ(le64(p, 130), blocks - 65536 + 2048) << "the configuration's place in the reserved area";
    EXPECT_EQ(le32(p, 138), 320u);
    Hdparm h(workdir_, id);
    if (h.ok()) {
      EXPECT_EQ(trimmed(str(p, 20, 16)), h.value("Model Number").substr(0, 16)) << h.text();
      EXPECT_EQ(trimmed(str(p, 52, 40)), h.value("Serial Number")) << h.text();
      EXPECT_EQ(trimmed(str(p, 92, 8)), h.value("Firmware Revision")) << h.text();
      EXPECT_EQ(std::to_string(le64(p, 122)), h.value("LBA48  user addressable sectors")) << h.text();
      EXPECT_EQ(std::to_string(le32(p, 116)), h.value("Nominal Media Rotation Rate")) << h.text();
    }
    EXPECT_EQ(p[103], 0x01) << "present";
    EXPECT_EQ(p[104] & 0xE0, 0x80 | (d >= 2 ? 0x20 : 0)) << "write cache was on; members of U00";
    // A SATA drive's write cache is not marked changeable (only the maker's
    // SAS disks report that), so the controller keeps it off.
    EXPECT_EQ(p[106], 0x20) << "one phy";
    EXPECT_EQ(p[107], 0x10 | 0x40 | 0x80) << "a SATA drive with command queuing";
    EXPECT_EQ(p[120], 1) << "SATA";
    EXPECT_EQ(le32(p, 162), 1u << d) << "the controller phy of its port";
    EXPECT_EQ(le16(p, 194), 1u);
    EXPECT_EQ(p[196], 7) << "attached to the controller";
    EXPECT_EQ(le16(p, 708), 65534u);
    EXPECT_EQ(p[1224], 0x0A) << "6 Gbit/s";
    EXPECT_EQ(p[1480], d) << "the controller phy at the other end";
    EXPECT_EQ(p[197], 0);
    EXPECT_EQ(p[1220], 255);
    EXPECT_EQ(p[452], 0) << "no box: the bays are cleared";
    EXPECT_EQ(p[1736], 1);
    EXPECT_EQ(p[1737], 0);
    EXPECT_EQ(p[1738], 0);
    EXPECT_EQ(str(p, 1739, 2), connector);
    EXPECT_EQ(le16(p, 1741), 0u);
    EXPECT_EQ(p[1862], 128);
  }
}

}  // namespace
