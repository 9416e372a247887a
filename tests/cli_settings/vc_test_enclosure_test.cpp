// vc_test by drive number for drives in an SES box: the pass-through CDBs
// sent to the box's enclosure processor, and nothing sent when the
// processor does not support carriers. On the enclosure tests' adapter,
// the console lines run in the PARSE task.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/drive_params.h"
#include "encl/encl_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class VcTestEnclosure : public encl_test::Encl {
 protected:
  // A box of four bays with drives 8-11 and carriers in bays 1-3; its
  // processor 25 supports carriers when `carriers` is set.
  encl_test::E& build(bool carriers) {
    box_expander(28, encl_test::kBox, 4);
    for (u32 i = 0; i < 4; ++i) bay_drive(8 + i, 28, i, static_cast<u8>(i + 1));
    encl_test::E& s = sep(25, 28, 4);
    s.set_inquiry_bytes(carriers ? 0x04 : 0, 0);
    for (int bay = 1; bay <= 3; ++bay) s.add_carrier(bay, 6, 8);
    discover();
    for (u32 d = 8; d < 12; ++d) drive_params[d].drive_present = drive_params[d].drive_installed = 1;
    return s;
  }
  void line(const char* text) {
    std::string l = text;
    run([l] {
      std::string copy = l;
      cli_parse_command(copy.data(), static_cast<u32>(copy.size()));
    });
  }
};

TEST_F(VcTestEnclosure, DrivesInABoxGoThroughTheirProcessor) {
  encl_test::E& s = build(true);
  ASSERT_EQ(drive_params[9].phys_bay_in_box, 2);
  size_t before = s.pass_through_cdbs().size();
  line("vc_test writed 9 0x10 16 2");
  auto all = s.pass_through_cdbs();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all[before], Bytes({0x27, 0, 2, 0x10, 0, 0, 0x20, 0, 16, 0}));
  Bytes t = s.carrier_tray(2);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(t[0x10 + i], 0x10 + i) << i;

  // A whole carrier (256 bytes, its length big-endian); past it nothing is
  // sent.
  line("vc_test readd 9 0 256");
  all = s.pass_through_cdbs();
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_EQ(all[before + 1], Bytes({0x26, 0, 2, 0, 0, 0, 0x21, 0x01, 0x00, 0}));
  line("vc_test readd 9 0x10 300");
  EXPECT_EQ(s.pass_through_cdbs().size(), before + 2);
}

TEST_F(VcTestEnclosure, AProcessorWithoutCarrierSupportIsNotAsked) {
  encl_test::E& s = build(false);
  const size_t before = s.pass_through_cdbs().size();
  line("vc_test readd 9 0 16");
  line("vc_test writed 9 0 16 1");
  EXPECT_EQ(s.pass_through_cdbs().size(), before);
}

}  // namespace
