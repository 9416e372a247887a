// The SAS disk model's mode pages as a real SAS disk answers them: the
// phy control and discover subpage of the protocol-specific port page, a
// subpage it lacks refused as a field of the CDB, and the firmware's
// bring-up of a SAS drive, which reads the phy count from that subpage,
// logs no error for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pal/pal_internal.h"
#include "sas/sas_target.h"
#include "support/sim_fixture.h"

namespace {

class SasDiskModePages : public zktest::SimTest {};

TEST_F(SasDiskModePages, ThePhySubpageIsAnsweredAndTheBringUpLogsNoError) {
  zkhost::SimOptions o = zktest::memory_machine("sas");
  o.machine.drives = 1;
  sim_ = std::make_unique<zkhost::Simulator>(o);
  auto* disk = dynamic_cast<zksim::SasDisk*>(sim().machine().sas_target(0).get());
  ASSERT_NE(disk, nullptr);
  // MODE SENSE(6) without block descriptors: its data, or the sense key and
  // code of a refusal.
  struct Answer {
    uint8_t status;
    std::vector<uint8_t> data;
    uint8_t key, asc;
  };
  auto sense = [&](uint8_t page, uint8_t subpage) {
    const uint8_t cdb[6] = {0x1A, 0x08, page, subpage, 0xFF, 0};
    std::vector<uint8_t> in;
    zksim::ScsiOutcome r = disk->execute(cdb, {}, in, 255);
    Answer a{r.status, in, 0, 0};
    if (r.status && r.sense.size() >= 14) {
      const bool descriptor = (r.sense[0] & 0x7F) >= 0x72;
      a.key = (descriptor ? r.sense[1] : r.sense[2]) & 0x0F;
      a.asc = descriptor ? r.sense[2] : r.sense[12];
    }
    return a;
  };

  // Subpage 1: SPF format, two phys of 48 bytes each, the first with the
  // disk's address.
  Answer phys = sense(0x19, 0x01);
  ASSERT_EQ(phys.status, 0);
  ASSERT_EQ(phys.data.size(), 4u + 8 + 2 * 48);
  const uint8_t* p = phys.data.data() + 4;
  EXPECT_EQ(p[0], 0x59);
  EXPECT_EQ(p[1], 0x01);
  EXPECT_EQ(p[2] << 8 | p[3], 2 * 48 + 4);
  EXPECT_EQ(p[5] & 0x0F, 6);  // SAS
  EXPECT_EQ(p[7], 2);
  uint64_t address = 0;
  for (int i = 0; i < 8; ++i) address = address << 8 | p[8 + 8 + i];
  EXPECT_EQ(address, disk->sas_address());
  EXPECT_EQ(p[8 + 48 + 1], 1);  // the second descriptor's phy

  // Subpage 0 is the short page; 0xFF adds the subpage to it.
  Answer plain = sense(0x19, 0x00);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.data[4], 0x19);
  EXPECT_EQ(plain.data.size(), 4u + 16);
  Answer both = sense(0x19, 0xFF);
  ASSERT_EQ(both.status, 0);
  EXPECT_EQ(both.data.size(), 4u + 16 + 8 + 2 * 48);
  EXPECT_EQ(both.data[4 + 16], 0x59);
  // Every page with their subpages holds it too; every page alone does not.
  Answer all = sense(0x3F, 0xFF), pages = sense(0x3F, 0x00);
  ASSERT_EQ(all.status, 0);
  ASSERT_EQ(pages.status, 0);
  EXPECT_EQ(all.data.size(), pages.data.size() + 8 + 2 * 48);

  // A subpage the disk does not have: ILLEGAL REQUEST, INVALID FIELD IN CDB.
  for (auto [page, subpage] : {std::pair<uint8_t, uint8_t>{0x19, 0x02}, {0x08, 0x01}, {0x3F, 0x01}}) {
    Answer a = sense(page, subpage);
    EXPECT_EQ(a.status, 2) << int(page) << "/" << int(subpage);
    EXPECT_EQ(a.key, 0x05) << int(page) << "/" << int(subpage);
    EXPECT_EQ(a.asc, 0x24) << int(page) << "/" << int(subpage);
  }

  // The firmware's bring-up asks for the subpage: no error is logged for
  // the drive, and the drive's phy count is the disk's.
  ASSERT_EQ(sim().boot(), 0);
  ASSERT_TRUE(boot_commands_done());
  EXPECT_NE(console("show drv_errlog 8").find("Errors logged    = 0\n"), std::string::npos)
      << console("show drv_errlog 8");
  EXPECT_NE(run("mp 8").find("\nbus_faults 0\n"), std::string::npos) << run("mp 8");
  {
    zkplat::KernelEntry in;
    EXPECT_EQ(pal_device(8)->NumPhys, 2);
  }
}

}  // namespace
