// The diagnostics' bridge information (0xD8) on a controller with a PCI
// Express link: every byte of the reply is a field of the record or zero,
// never what the record's padding happened to hold.
#include <gtest/gtest.h>

#include <string>

#include "support/diag_passthru.h"
#include "support/sim_fixture.h"

namespace {

using zktest::Bytes;

class BridgeReply : public zktest::SimTest {};

TEST_F(BridgeReply, TheReplyCarriesNoPadding) {
  zkhost::SimOptions o = zktest::memory_machine();
  o.machine.controller_link.speed = 2;
  o.machine.controller_link.width = 8;
  ASSERT_EQ(boot(o), 0);
  // The record is read afresh at each command; the padding must not show in
  // any of them.
  for (int i = 0; i < 3; ++i) {
    zktest::Reply r = zktest::parse_passthru(run(zktest::passthru(zktest::diag_cdb(0x26, 0xD8, 0), "in 36")));
    ASSERT_EQ(r.status, "0") << r.text;
    ASSERT_EQ(r.data.size(), 36u) << r.text;
    EXPECT_EQ(r.data[1], 0) << r.text;
    EXPECT_EQ(Bytes(r.data.begin() + 22, r.data.begin() + 24), (Bytes{0, 0})) << r.text;
    // The link's registers are there: its status (record bytes 42-43) says
    // 5 GT/s over eight lanes.
    EXPECT_EQ(Bytes(r.data.begin() + 18, r.data.begin() + 20), (Bytes{0x82, 0x00})) << r.text;
  }
}

}  // namespace
