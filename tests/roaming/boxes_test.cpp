// Boxes carried to another port or renumbered between power cycles: the
// configured box is found again by its expander's address, and the drive
// positions of its bays map back to the positions it had.
#include "ris/ris_fixture.h"
#include "ris/roaming.h"

namespace {

using ristest::ImageWriter;
using ristest::RisTest;

constexpr unsigned kExpander = 20;  // device-table index of the box's expander
const u8 kAddress[8] = {0x50, 0x01, 0x43, 0x80, 0x00, 0x00, 0x0A, 0x00};

class BoxMoves : public RisTest {
 protected:
  void SetUp() override {
    RisTest::SetUp();
    std::memset(standin_enclosures, 0, sizeof standin_enclosures);
    PALDeviceInfo_t& x = device(kExpander);
    x.PALDeviceType = PAL_DEVICE_EXPANDER;
    x.ActivePath = 0;
    std::memcpy(x.Path[0].SASAddress, kAddress, 8);
    ImageWriter w;
    w.unit(0) = ristest::volume(FT_RAID0, {0}, 1, 0x800);
    install(w);
  }
  // Box entry b of the configuration: an SES box behind the expander.
  void configured_box(unsigned b, u8 first, u8 count) {
    ris_box_entry& e = global_ris->disk.box[b];
    e.flags = RIS_BOX_IN_USE;
    e.management_kind = 3;
    std::memcpy(e.sas_address, kAddress, 8);
    e.first_drive = first;
    e.drive_count = count;
  }
  // Enclosure record e as discovery found it, holding the expander.
  void enclosure(unsigned e, u8 first, u8 count) {
    ris_enclosure_fields& f = standin_enclosures[e];
    f.present = 1;
    f.management_kind = 3;
    f.first_drive = first;
    f.drive_count = count;
    f.expander_device[0] = kExpander;
  }
  std::vector<unsigned> moves() {
    drive_ris_data records[RIS_MAX_DRIVES] = {};
    GetDriveMoveMapFromBoxMvmnt(records);
    std::vector<unsigned> out;
    for (unsigned d = 0; d < RIS_MAX_DRIVES; ++d) out.push_back(records[d].box_move_position);
    return out;
  }
  static std::vector<unsigned> identity() {
    std::vector<unsigned> v;
    for (unsigned d = 0; d < RIS_MAX_DRIVES; ++d) v.push_back(d);
    return v;
  }
};

TEST_F(BoxMoves, TheBaysOfAMovedBoxMapBackToTheirConfiguredPositions) {
  struct Case {
    const char* name;
    unsigned box, first, count;   // the configuration's entry
    unsigned found, now_first;    // where discovery numbered the box now
    std::map<unsigned, unsigned> moved;  // drive position now -> configured position
  };
  const Case cases[] = {
      {"renumbered with other positions", 2, 8, 4, 3, 12, {{12, 8}, {13, 9}, {14, 10}, {15, 11}}},
      {"same number, other positions", 2, 8, 4, 2, 16, {{16, 8}, {17, 9}, {18, 10}, {19, 11}}},
      {"not moved", 2, 8, 4, 2, 8, {}},
      // Positions beyond the 32 drive slots are left out.
      {"into positions past 31", 2, 8, 4, 4, 30, {{30, 8}, {31, 9}}},
      {"from positions past 31", 2, 30, 4, 4, 8, {{8, 30}, {9, 31}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(standin_enclosures, 0, sizeof standin_enclosures);
    std::memset(global_ris->disk.box, 0, sizeof global_ris->disk.box);
    configured_box(c.box, u8(c.first), u8(c.count));
    enclosure(c.found, u8(c.now_first), u8(c.count));
    std::vector<unsigned> expect = identity();
    for (const auto& [now, was] : c.moved) expect[now] = was;
    EXPECT_EQ(moves(), expect);
  }
}

// A box whose expander is not the configured one, or that has none, does
// not move any drive; neither does an entry of another kind.
TEST_F(BoxMoves, AnotherBoxMovesNothing) {
  configured_box(2, 8, 4);
  enclosure(3, 12, 4);
  device(kExpander).Path[0].SASAddress[7] ^= 1;
  EXPECT_EQ(moves(), identity());
  device(kExpander).Path[0].SASAddress[7] ^= 1;
  standin_enclosures[3].expander_device[0] = 0;
  EXPECT_EQ(moves(), identity());
  standin_enclosures[3].expander_device[0] = kExpander;
  global_ris->disk.box[2].management_kind = 1;
  EXPECT_EQ(moves(), identity());
}

}  // namespace
