// Tray data of carriers in an SES box, through the enclosure processor's
// pass-through: the CDBs a failure record takes (register read, record read,
// record write, write protection), the record's enclosure part, and the
// record for a carrier whose drive was not brought in, by box and bay. On
// the enclosure tests' adapter, the operations run in the PARSE task.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encl/encl_fixture.h"
#include "encl/i2c_backplane.h"
#include "encl/tray_data.h"

namespace {

using encl_test::kBox;
using Bytes = std::vector<uint8_t>;

class SesTray : public encl_test::Encl {
 protected:
  // The carrier box with its drives present.
  encl_test::E& build() {
    encl_test::E& s = carrier_box();
    for (u32 d = 8; d < 12; ++d) drive_params[d].drive_present = 1;
    return s;
  }
  static Bytes cdb(std::initializer_list<u8> b) { return b; }
  static uint8_t sum(const Bytes& r) {
    uint8_t s = 0;
    for (size_t i = 0; i < TRAY_DATA_SIZE; ++i) s = static_cast<uint8_t>(s + r[i]);
    return s;
  }
};

TEST_F(SesTray, AFailureRecordGoesThroughTheProcessor) {
  encl_test::E& s = build();
  ASSERT_EQ(drive_params[9].phys_bay_in_box, 2);
  const size_t before = s.pass_through_cdbs().size();
  run([] { save_vesta_carrier_tray_data(9, 5, TRAY_SAVE_FAILURE, 0, 0); });
  const auto all = s.pass_through_cdbs();
  ASSERT_EQ(all.size(), before + 4);
  EXPECT_EQ(all[before], cdb({0x26, 0, 2, 0, 0, 0, 0x23, 0, 16, 0}));
  EXPECT_EQ(all[before + 1], cdb({0x26, 0, 2, 0, 0, 0, 0x21, 0, 250, 0}));
  EXPECT_EQ(all[before + 2], cdb({0x27, 0, 2, 0, 0, 0, 0x20, 0, 250, 0}));
  EXPECT_EQ(all[before + 3], cdb({0x27, 0, 2, 11, 1, 0, 0x22, 0, 0, 0}));
  const Bytes t = s.carrier_tray(2);
  EXPECT_EQ(t[1], 6) << "the carrier's firmware";
  EXPECT_EQ(t[2], 236);
  EXPECT_EQ(t[3], 1);
  EXPECT_EQ(t[45], 5);
  EXPECT_EQ(t[121], 1) << "an enclosure box";
  EXPECT_EQ(Bytes(t.begin() + 122, t.begin() + 138),
            Bytes(drive_params[25].inquiry_data + 16, drive_params[25].inquiry_data + 32));
  EXPECT_EQ(Bytes(t.begin() + 138, t.begin() + 142), Bytes({'0', '1', '0', '0'}));
  EXPECT_EQ(t[153], 1);
  EXPECT_EQ(t[209], 2);
  EXPECT_EQ(sum(t), 0);
  EXPECT_EQ(s.carrier_registers(2)[VC_WRITE_PROTECT_REG], 1);

  // A refresh of the protected record: the registers are read, nothing more.
  run([] { save_vesta_carrier_tray_data(9, 0, TRAY_SAVE_REFRESH, 0, 0); });
  EXPECT_EQ(s.pass_through_cdbs().size(), before + 5);
  EXPECT_EQ(s.carrier_tray(2), t);
}

TEST_F(SesTray, ACarrierWithoutItsDriveGetsARecordByBoxAndBay) {
  encl_test::E& s = build();
  run([] { save_vc_tray_data_inst_not_found(kBox, 3); });
  const Bytes t = s.carrier_tray(3);
  EXPECT_EQ(t[2], 236);
  EXPECT_EQ(t[3], 1);
  EXPECT_EQ(t[45], TRAY_FAIL_INSTALL_NOT_FOUND);
  EXPECT_EQ(t[121], 1);
  EXPECT_EQ(t[153], TRAY_TARGET_NONE);
  EXPECT_EQ(sum(t), 0);
  EXPECT_EQ(s.carrier_registers(3)[VC_WRITE_PROTECT_REG], 1);
  Bytes got(TRAY_DATA_SIZE);
  u32 rc = 0;
  run([&] { rc = get_tray_data_box_bay(kBox, 3, got.data(), TRAY_DATA_SIZE); });
  EXPECT_EQ(rc, 1u);
  EXPECT_EQ(got, Bytes(t.begin(), t.begin() + TRAY_DATA_SIZE));

  // Its record is a failure of a replaceable reason: a later one replaces it.
  Bytes other(TRAY_DATA_SIZE, 0x11);
  run([&] { rc = put_tray_data_box_bay(kBox, 3, other.data(), TRAY_DATA_SIZE); });
  EXPECT_EQ(rc, 0u) << "protected";
  run([] { save_vc_tray_data_inst_not_found(kBox, 3); });
  EXPECT_EQ(s.carrier_registers(3)[VC_WRITE_PROTECT_REG], 1);
  EXPECT_EQ(s.carrier_tray(3)[153], TRAY_TARGET_NONE);
  // A bay without a carrier: the registers do not read, nothing is written.
  run([] { save_vc_tray_data_inst_not_found(kBox, 4); });
  EXPECT_TRUE(klog_has("could not get eeprom_wr_protect value for box_index = D002 bay = D004"));
}

}  // namespace
