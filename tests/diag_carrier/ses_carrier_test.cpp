// The carrier interface's bulk operations on carriers in an SES box: the
// reset goes to the enclosure processors of managed boxes only, and the
// one-shot clear writes register 13 of every carrier whose firmware has it
// through the processor's pass-through. On the enclosure tests' adapter,
// the requests run in the PARSE task.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "diag/diag.h"
#include "encl/encl_fixture.h"
#include "encl/i2c_backplane.h"
#include "resource/logical_request.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SesCarrierDiag : public encl_test::Encl {
 protected:
  encl_test::E& build() {
    encl_test::E& s = carrier_box();
    for (u32 d = 8; d < 12; ++d) drive_params[d].drive_present = 1;
    pPALMGR = &PALMGR;
    PALMGR.total_slots = 32;  // the drive positions start-up sets
    return s;
  }
  // A request without data; its status and the error status it left.
  std::pair<u8, u8> call(u8 direction, u8 req) {
    auto r = std::make_unique<logical_request>();
    r->cdb[0] = direction;
    r->cdb[9] = req;
    run([&] { DiagVestaCarrierAPI(r.get()); });
    return {r->Status, vc_error_status};
  }
  std::vector<Bytes> cdbs_since(encl_test::E& s, size_t from) {
    const auto all = s.pass_through_cdbs();
    return std::vector<Bytes>(all.begin() + static_cast<long>(from), all.end());
  }
};

TEST_F(SesCarrierDiag, TheResetSkipsABoxWithoutAnActiveIoModule) {
  encl_test::E& s = build();
  // An unmanaged box in use, whose IO module slots name the same processor.
  sas_enclosure_box& other = sas_enclosure[encl_test::kBox + 1];
  other.in_use = 1;
  other.protocol = ENCL_MGMT_NONE;
  other.active_iom = NO_ACTIVE_IOM;
  other.io_module[0].sep_index = other.io_module[1].sep_index = 25;
  const size_t before = s.pass_through_cdbs().size();
  EXPECT_EQ(call(0x26, 3), (std::pair<u8, u8>{0, 0}));
  EXPECT_EQ(cdbs_since(s, before), (std::vector<Bytes>{{0x27, 0, 0, 0, 0, 0, 0x24, 0, 0, 0}}));
}

TEST_F(SesCarrierDiag, TheOneShotIsClearedThroughTheProcessor) {
  encl_test::E& s = build();
  const size_t before = s.pass_through_cdbs().size();
  EXPECT_EQ(call(0x27, 6), (std::pair<u8, u8>{0, 0}));
  // Bays 1-3 hold carriers of firmware 6: each is read, then written; bay
  // 4 has none.
  std::vector<Bytes> want;
  for (u8 bay = 1; bay <= 4; ++bay) {
    want.push_back({0x26, 0, bay, 0, 0, 0, 0x23, 0, 16, 0});
    if (bay < 4) want.push_back({0x27, 0, bay, 13, 2, 0, 0x22, 0, 0, 0});
  }
  EXPECT_EQ(cdbs_since(s, before), want);
  for (int bay = 1; bay <= 3; ++bay) EXPECT_EQ(s.carrier_registers(bay)[VC_ONE_SHOT_REG], 2) << bay;
}

}  // namespace
