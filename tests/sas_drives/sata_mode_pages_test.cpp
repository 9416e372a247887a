// The mode and log pages the adapter translates for a SATA drive behind
// it: the firmware reads the drive's caching page and turns its volatile
// write cache off (a MODE SELECT the adapter carries to the drive as SET
// FEATURES), as it does on a direct SATA port, so the controller knows the
// drive's cache state and the drive holds no write the controller believes
// on the medium. Bringing the drive up logs no error.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/drive_params.h"
#include "sas_drives_fixture.h"

namespace sasdrives {
namespace {

class SataModePages : public SasDrivesTest {
 protected:
  bool drive_write_cache(int bay) {
    zkplat::KernelEntry in;
    auto t = std::dynamic_pointer_cast<zksim::SataTarget>(sim().machine().sas_target(bay));
    return t && t->drive().write_cache();
  }
};

TEST_F(SataModePages, TheControllerTurnsTheDriveCacheOffAndLogsNoError) {
  ASSERT_NO_FATAL_FAILURE(start(machine({0, 1, 2}, 4)));
  const int d0 = drive_of(0), d1 = drive_of(1), d2 = drive_of(2);
  ASSERT_GE(d0, 0);
  ASSERT_NE(run("create 5 " + std::to_string(d0) + "," + std::to_string(d1) + "," + std::to_string(d2) + " 16M")
                .find("created U00"),
            std::string::npos);
  for (int bay : {0, 1, 2}) {
    const int d = drive_of(bay);
    EXPECT_FALSE(drive_write_cache(bay)) << "bay " << bay;
    {
      zkplat::KernelEntry in;
      EXPECT_EQ(drive_record(static_cast<u32>(d))->write_cache_was_enabled, 1) << "bay " << bay;
      EXPECT_EQ(drive_record(static_cast<u32>(d))->write_cache_is_enabled, 0) << "bay " << bay;
    }
    EXPECT_NE(run("console show drv_errlog " + std::to_string(d)).find("Errors logged    = 0"), std::string::npos)
        << run("console show drv_errlog " + std::to_string(d));
  }
  EXPECT_EQ(run("write 0:0:0:0 0 64 5"), "wrote 64 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 0 64 5"), "check ok 64 blocks\n");
}

// The pages themselves, as the host reads them through the midlayer's
// view of the drive: the caching page follows the drive's cache, a page
// the adapter does not translate and a log page other than the list are
// refused as a field of the CDB.
TEST_F(SataModePages, PagesFollowTheDriveAndUnknownOnesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start(machine({0}, 1)));
  std::shared_ptr<zksim::SasTarget> t = sim().machine().sas_target(0);
  ASSERT_TRUE(t);
  struct Row {
    std::vector<uint8_t> cdb;
    uint8_t sense_key;  // 0: good
    size_t at;          // a byte of the answer to look at
    uint8_t value;
  };
  const std::vector<Row> rows = {
      {{0x1A, 0x08, 0x08, 0x00, 0xFF, 0x00}, 0, 4 + 2, 0x00},        // caching, current: off after the bring-up
      {{0x1A, 0x08, 0x48, 0x00, 0xFF, 0x00}, 0, 4 + 2, 0x04},        // caching, changeable: WCE
      {{0x5A, 0x08, 0x08, 0x00, 0, 0, 0, 0x00, 0xFF, 0x00}, 0, 8 + 0, 0x08},  // ten-byte form, the page code
      {{0x1A, 0x08, 0x0A, 0x00, 0xFF, 0x00}, 0, 4 + 0, 0x0A},        // control
      {{0x1A, 0x08, 0x19, 0x00, 0xFF, 0x00}, 5, 0, 0},               // protocol-specific port: not translated
      {{0x1A, 0x08, 0x08, 0x05, 0xFF, 0x00}, 5, 0, 0},               // a subpage
      {{0x4D, 0x00, 0x40, 0, 0, 0, 0, 0x00, 0xFF, 0x00}, 0, 4, 0x00},  // supported log pages
      {{0x4D, 0x00, 0x6F, 0, 0, 0, 0, 0x00, 0xFF, 0x00}, 5, 0, 0},    // another log page
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> in;
    zksim::ScsiOutcome o;
    {
      zkplat::KernelEntry e;
      o = t->execute(r.cdb, {}, in, 255);
    }
    if (r.sense_key) {
      ASSERT_EQ(o.status, 2) << std::hex << int(r.cdb[0]) << " " << int(r.cdb[2]);
      ASSERT_GE(o.sense.size(), 14u);
      EXPECT_EQ(o.sense[2] & 0x0F, r.sense_key);
      EXPECT_EQ(o.sense[12], 0x24);  // INVALID FIELD IN CDB
      continue;
    }
    ASSERT_EQ(o.status, 0) << std::hex << int(r.cdb[0]) << " " << int(r.cdb[2]);
    ASSERT_GT(in.size(), r.at);
    EXPECT_EQ(in[r.at] & (r.cdb[0] == 0x4D ? 0x3F : 0xFF), r.value) << std::hex << int(r.cdb[0]) << " " << int(r.cdb[2]);
  }
}

}  // namespace
}  // namespace sasdrives
