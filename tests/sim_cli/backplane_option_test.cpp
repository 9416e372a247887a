// --bp-nvram's id is hexadecimal, as its help says, with or without 0x.
#include <gtest/gtest.h>

#include <string>

#include "commands_backplane.h"

namespace {

// Feeds SIDE:id=HEX texts to set_backplane_nvram, which returns an empty string on success and a
// message otherwise. Sides count from 1 in the text but from 0 in backplane_sides.
TEST(BackplaneNvramOption, TheIdIsHexadecimal) {
  struct Case {
    const char* text;
    int side;
    uint16_t id;
  };
  for (const Case& c : {Case{"1:id=0040", 0, 0x0040}, Case{"2:id=FFFF", 1, 0xFFFF}, Case{"1:id=0x1a2B", 0, 0x1A2B}}) {
    SCOPED_TRACE(c.text);
    zksim::MachineDesc m;
    EXPECT_EQ(zkhost::set_backplane_nvram(m, c.text), "");
    EXPECT_EQ(m.backplane_sides[c.side].nvram.id, c.id);
  }
  // 10000 is one past the largest 16-bit id.
  for (const char* bad : {"1:id=10000", "1:id=-1", "1:id=0x", "1:id=G1", "1:id="}) {
    SCOPED_TRACE(bad);
    zksim::MachineDesc m;
    EXPECT_NE(zkhost::set_backplane_nvram(m, bad).find("takes"), std::string::npos);
  }
}

}  // namespace
