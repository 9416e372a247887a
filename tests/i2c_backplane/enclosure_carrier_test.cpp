// Drive carriers in an SES box, reached through the enclosure processor's
// pass-through: the CDBs the carrier operations send, and what the
// processor's carriers make of them. On the enclosure tests' adapter, the
// operations run in the PARSE task.
#include <gtest/gtest.h>

#include <vector>

#include "encl/encl_fixture.h"
#include "encl/i2c_backplane.h"

namespace {

using encl_test::kBox;

class EnclosureCarriers : public encl_test::Encl {
 protected:
  static std::vector<u8> cdb(std::initializer_list<u8> b) { return b; }
};

TEST_F(EnclosureCarriers, OperationsGoThroughTheProcessor) {
  encl_test::E& s = carrier_box();
  ASSERT_EQ(box().protocol, ENCL_MGMT_SES);
  ASSERT_EQ(drive_params[9].box_index, kBox);
  ASSERT_EQ(drive_params[9].phys_bay_in_box, 2);
  u32 got = 0;
  u8 regs[VC_REGISTER_BLOCK] = {};
  run([&] { got = get_vesta_carrier_registers(10, regs); });
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(regs[VC_FW_VERSION_REG], 6);
  EXPECT_EQ(regs[VC_BOOTLOADER_VERSION_REG], 8);
  ASSERT_FALSE(s.pass_through_cdbs().empty());
  EXPECT_EQ(s.pass_through_cdbs().back(), cdb({0x26, 0, 3, 0, 0, 0, 0x23, 0, 16, 0}));
  run([&] { got = vesta_carrier_write_protect(9, 1); });
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(s.pass_through_cdbs().back(), cdb({0x27, 0, 2, 11, 1, 0, 0x22, 0, 0, 0}));
  EXPECT_EQ(s.carrier_registers(2)[VC_WRITE_PROTECT_REG], 1);

  // LEDs: two register writes, the second only after the first succeeded.
  run([&] { got = test_write_led_control(8, 5); });
  EXPECT_EQ(got, 1u);
  const auto all = s.pass_through_cdbs();
  EXPECT_EQ(all[all.size() - 2], cdb({0x27, 0, 1, 3, 0, 0, 0x22, 0, 0, 0}));
  EXPECT_EQ(all.back(), cdb({0x27, 0, 1, 5, 1, 0, 0x22, 0, 0, 0}));
  size_t before = s.pass_through_cdbs().size();
  run([&] { got = test_write_led_control(11, 5); });
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(s.pass_through_cdbs().size(), before + 1);

  // By box and bay: only with a processor that supports carriers.
  run([&] { got = get_vesta_carrier_registers_box_bay(kBox, 3, regs); });
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(s.pass_through_cdbs().back(), cdb({0x26, 0, 3, 0, 0, 0, 0x23, 0, 16, 0}));
  run([&] { got = vesta_carrier_write_protect_box_bay(kBox, 3, 0); });
  EXPECT_EQ(got, 1u);
  drive_params[25].inquiry_data[54] &= static_cast<u8>(~0x04);
  before = s.pass_through_cdbs().size();
  run([&] { got = get_vesta_carrier_registers_box_bay(kBox, 3, regs) + get_vesta_carrier_registers_box_bay(16, 3, regs); });
  EXPECT_EQ(got, 0u);
  // A drive in no box, or in a box of another kind: nothing is sent.
  drive_params[12].box_index = 255;
  drive_params[13].box_index = 0;
  run([&] { got = get_vesta_carrier_registers(12, regs) + vesta_carrier_write_protect(13, 1); });
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(s.pass_through_cdbs().size(), before);
}

}  // namespace
