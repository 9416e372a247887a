// Surface analysis as the host sees it: the delay command needs a
// configuration; a new RAID 5 scanned without delay is initialised with its
// event and the status reply reads as the host tools expect it, byte for
// byte; a parity block changed behind the controller's back while the
// machine was off is found by the next pass and mended.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bkgnd/surface.h"
#include "cli/uart.h"
#include "management_client.h"
#include "media/medium.h"
#include "raid/layout.h"
#include "ris/ris.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/background_system.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

class Surface : public zktest::BackgroundSystemTest {
 protected:
  bool event_seen(std::string* seen, const std::string& text) {
    *seen += events();
    return seen->find(text) != std::string::npos;
  }
  Bytes status() {
    zkhost::BmicResult r = zkhost::bmic_command(sim(), {0x70, 0, 0, 0, {}, SURFACE_STATUS_BYTES});
    EXPECT_TRUE(r.ok());
    return r.data;
  }
};

TEST_F(Surface, TheDelayNeedsAConfiguration) {
  ASSERT_NO_FATAL_FAILURE(boot_machine(zktest::volume_machine(3, 48ull << 20, zkplat::Clock::kJump)));
  // Refused as a command that failed (target status, sense 3/0x11), not as
  // a malformed one.
  zkhost::BmicResult refused = zkhost::bmic_command(sim(), {0x60, 0, 0, 0, {1, 0}, 0});
  EXPECT_EQ(refused.command_status, 1u);
  ASSERT_GT(refused.sense.size(), 13u);
  EXPECT_EQ(refused.sense[2] & 0x0F, 3);
  EXPECT_EQ(refused.sense[12], 0x11);
  // The status without one: sizes, counts and no current volume only.
  Bytes s = status();
  ASSERT_EQ(s.size(), SURFACE_STATUS_BYTES);
  EXPECT_EQ(le32(s, 1422), 3618u);
  EXPECT_EQ(le32(s, 1430), 1442u);
  EXPECT_EQ(le16(s, 1390), 0xFFFFu);
  EXPECT_EQ(le32(s, 1394), 0u);
  EXPECT_EQ(s[1392], 0);
}

TEST_F(Surface, ANewRaid5IsInitialisedAndTheStatusReadsAsTheHostExpects) {
  ASSERT_NO_FATAL_FAILURE(boot_machine(zktest::volume_machine(3, 48ull << 20, zkplat::Clock::kJump)));
  ASSERT_NE(run("create 5 0,1,2 8M 128").find("created U00"), std::string::npos);
  const logical_data* ld = get_logical_data(0);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->srf & 1, 0) << "not initialised yet";
  ASSERT_EQ(run("surface delay 1"), "surface delay 1\n");
  std::string seen;
  ASSERT_TRUE(zktest::eventually(kernel(), [&] {
    return event_seen(&seen, "Parity/consistency initialization complete, logical drive 0");
  })) << seen;
  EXPECT_EQ(ld->srf & 1, 1);

  Bytes s = status();
  ASSERT_EQ(s.size(), SURFACE_STATUS_BYTES);
  EXPECT_EQ(s[1392], 100);
  EXPECT_EQ(le32(s, 1422), 3618u);
  EXPECT_EQ(Bytes(s.begin() + 1426, s.begin() + 1430), (Bytes{64, 0, 32, 0}));
  EXPECT_EQ(le32(s, 1430), 1442u);
  const uint32_t offsets[] = {1442, 1570, 1826, 2082, 2210, 2466, 2978};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(le32(s, 1394 + 4 * i), offsets[i]) << i;
  EXPECT_EQ(le32(s, 1434), 3234u);
  EXPECT_EQ(le32(s, 1438), 3490u);
  EXPECT_EQ(le16(s, 100), 1u) << "the delay";
  EXPECT_EQ(s[230], (ld->srf | 8) & 0xFF);
  EXPECT_EQ(s[1230], (ld->srf | 8) & 0xFF);
  EXPECT_EQ(le16(s, 1442), uint32_t((ld->srf | 8) & 0xFF));
  EXPECT_GE(le32(s, 398), 1u) << "a pass counted";
  EXPECT_EQ(le32(s, 398), le32(s, 1826));
  EXPECT_EQ(s[231], 0) << "an unused volume stays zero";

  std::string shown = run("surface");
  EXPECT_NE(shown.find("U00 status 0x"), std::string::npos) << shown;
  EXPECT_NE(shown.find("percent 100"), std::string::npos) << shown;
}

// A parity block changed while the machine was off: the next pass finds it
// (after initialisation the scan checks instead of writing) and writes the
// parity again.
TEST_F(Surface, AChangedParityBlockIsFoundAndMended) {
  zktest::TempDir dir{"zknrd-surface"};
  auto machine = [&] {
    zkhost::SimOptions o = zktest::volume_machine(3, 48ull << 20, zkplat::Clock::kJump);
    o.machine.data_dir = dir.path();
    return o;
  };
  uint8_t parity_drive = 0;
  uint64_t block = 0;
  earlier_run([&] {
    ASSERT_NO_FATAL_FAILURE(boot_machine(machine()));
    make("5", "0,1,2", 128, "8M");
    std::mt19937 random(9);
    ASSERT_TRUE(volume_.write(0, 512, random));
    ASSERT_EQ(run("surface delay 1"), "surface delay 1\n");
    std::string seen;
    ASSERT_TRUE(zktest::eventually(kernel(), [&] {
      return event_seen(&seen, "Parity/consistency initialization complete, logical drive 0");
    })) << seen;
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    const logical_data* ld = get_logical_data(0);
    block = ld->drive_offset + 3;
    parity_drive = ld->drive_list[get_parity_drive_index(ld, 0)];
  });
  // Spoil one parity block on the image.
  {
    zksim::FileMedium m(dir.path() + "/drive" + std::to_string(parity_drive) + ".img", 0, 512);
    Bytes b(512);
    m.read(block, 1, b.data());
    b[17] ^= 0x5A;
    m.write(block, 1, b.data());
  }
  ASSERT_NO_FATAL_FAILURE(boot_machine(machine()));
  ASSERT_EQ(run("surface delay 1"), "surface delay 1\n");
  std::string seen;
  // The row's range in volume blocks, as the events name ranges: the
  // first row, its 128 blocks on each data drive.
  ASSERT_TRUE(zktest::eventually(kernel(), [&] {
    return event_seen(&seen, "Inconsistent stripe, LDrv=0 LBA=0x000000000-0x00000007F");
  })) << seen;
  ASSERT_TRUE(zktest::eventually(kernel(), [&] {
    return event_seen(&seen, "Fixed inconsistent parity, LDrv=0 LBA=0x000000000-0x00000007F");
  })) << seen;
  ASSERT_TRUE(zktest::eventually(kernel(), [&] {
    Bytes x(512, 0), b(512);
    for (int d = 0; d < 3; ++d) {
      sim().machine().medium_on_port(d)->read(block, 1, b.data());
      for (size_t i = 0; i < 512; ++i) x[i] ^= b[i];
    }
    return x == Bytes(512, 0);
  })) << "the parity is the XOR of the data again";
}

// A block two members of a RAID 5 cannot read: the scan of its row names
// the row's range by the row's first volume block and the step's count
// (the 16-block strip of drive block 300 is row 18, from volume block
// 0x240), as the host's tools decode events.
TEST_F(Surface, AnUnreadableRowIsReportedWithItsVolumeBlocks) {
  ASSERT_NO_FATAL_FAILURE(boot_machine(zktest::volume_machine(3, 48ull << 20, zkplat::Clock::kJump)));
  ASSERT_NE(run("create 5 0,1,2 4M 16").find("created U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  ASSERT_EQ(run("write 0:0:0:0 0 2048 5"), "wrote 2048 blocks\n");
  ASSERT_EQ(get_logical_data(0)->drive_offset, 0u);
  ASSERT_EQ(run("inject 0 300 1 read"), "ok\n");
  ASSERT_EQ(run("inject 1 300 1 read"), "ok\n");
  ASSERT_EQ(run("surface delay 1"), "surface delay 1\n");
  std::string seen;
  ASSERT_TRUE(zktest::eventually(kernel(), [&] {
    return event_seen(&seen, "Surface Scan URE, LDrv=0 LBA=0x000000240-0x00000024F");
  })) << seen;
  // The step's range is then scanned a block at a time: those events name
  // the same row.
  EXPECT_EQ(occurrences(seen, "Surface Scan URE"), occurrences(seen, "Surface Scan URE, LDrv=0 LBA=0x000000240-0x"))
      << seen;
}

}  // namespace
