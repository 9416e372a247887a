// Boxes carried to another port or renumbered between power cycles: the
// configured box is found again by its expander's address, and the drive
// positions of its bays map back to the positions it had. Boxes missing at
// load keep their numbers and positions, and the box table follows the
// enclosures found.
#include <functional>

#include "ris/ris_fixture.h"
#include "ris/roaming.h"
#include "encl/encl_services.h"

namespace {

using ristest::ImageWriter;
using ristest::RisTest;

constexpr unsigned kExpander = 20;  // device-table index of the box's expander
const u8 kAddress[8] = {0x50, 0x01, 0x43, 0x80, 0x00, 0x00, 0x0A, 0x00};

class BoxMoves : public RisTest {
 protected:
  void SetUp() override {
    RisTest::SetUp();
    std::memset(sas_enclosure, 0, sizeof sas_enclosure);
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
    sas_enclosure_box& f = sas_enclosure[e];
    f.in_use = 1;
    f.protocol = 3;
    f.first_bay_index = first;
    f.bay_count = count;
    f.expander_index[0] = kExpander;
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
    std::memset(sas_enclosure, 0, sizeof sas_enclosure);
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
  sas_enclosure[3].expander_index[0] = 0;
  EXPECT_EQ(moves(), identity());
  sas_enclosure[3].expander_index[0] = kExpander;
  global_ris->disk.box[2].management_kind = 1;
  EXPECT_EQ(moves(), identity());
}

// An expander address derived into a box identifier: the entry's
// identifier with its low bits cleared (as many as the enclosure handle
// asks) is the expander's own address.
TEST_F(BoxMoves, ABoxIdentifierDerivedFromTheExpandersAddressMatches) {
  configured_box(2, 8, 4);
  enclosure(3, 12, 4);
  device(kExpander).Path[0].SASAddress[7] ^= 0x40;  // the active path names another address
  u8* own = sas_enclosure[3].expander_sas_address;
  // Kept with each 32-bit half reversed: the address 50 01 43 80 00 00 0A 00.
  const u8 kept[8] = {0x80, 0x43, 0x01, 0x50, 0x00, 0x0A, 0x00, 0x00};
  std::memcpy(own, kept, 8);
  global_ris->disk.box[2].sas_address[7] = 0x03;  // ...0A03: the low two bits differ
  sas_enclosure[3].enclosure_handle = 3;
  EXPECT_TRUE(ris_box_id_matches_exp_in_box(&global_ris->disk.box[2], &sas_enclosure[3]));
  sas_enclosure[3].enclosure_handle = 1;  // clears only bit 0
  EXPECT_FALSE(ris_box_id_matches_exp_in_box(&global_ris->disk.box[2], &sas_enclosure[3]));
  sas_enclosure[3].enclosure_handle = 3;
  std::memset(own, 0, 8);  // no own address: nothing to derive from
  EXPECT_FALSE(ris_box_id_matches_exp_in_box(&global_ris->disk.box[2], &sas_enclosure[3]));
}

constexpr unsigned kOtherExpander = 21;  // the expander of an enclosure that is not the configured box
const u8 kOtherAddress[8] = {0x50, 0x01, 0x43, 0x80, 0x00, 0x00, 0x0B, 0x00};

// Configured box 3 (SES, positions 8-15, port 1E) holds a RAID 0 over its
// bays; the drive adapter's numbering stops at 22 for management devices.
class MissingBoxes : public BoxMoves {
 protected:
  void SetUp() override {
    BoxMoves::SetUp();
    ImageWriter w;
    w.unit(0) = ristest::volume(FT_RAID0, {8, 9, 10, 11, 12, 13, 14, 15}, 8, 0x800);
    global_ris = nullptr;
    install(w);
    configured_box(3, 8, 8);
    global_ris->disk.box[3].port_name = u16('1' << 8 | 'E');
    PALMGR.lowest_mgmt_index = kOtherExpander;
    PALMGR.max_da_devices = 8;
    PALMGR.next_box = 4;
    std::memset(PAL_FEI, 0, sizeof PAL_FEI);
    PAL_FEI_UpdateCntr = 40;
    replaced_box_map = 0;
    saved_mgmt_ = PALMGR.MgmtDevice[kOtherExpander];
    mgmt_ = {};
    PALMGR.MgmtDevice[kOtherExpander] = &mgmt_;
    PALDeviceInfo_t& x = device(kOtherExpander);
    x.PALDeviceType = PAL_DEVICE_EXPANDER;
    x.NumPhys = 6;
    std::memcpy(x.Path[0].SASAddress, kOtherAddress, 8);
  }
  void TearDown() override {
    PALMGR.MgmtDevice[kOtherExpander] = saved_mgmt_;
    BoxMoves::TearDown();
  }
  // Enclosure record e: a box behind the other expander with `count` disks
  // from `first`, present in the device table and the drive records, and
  // the expander's phys 0.. numbering them.
  void other_box(unsigned e, u8 first, u8 count) {
    enclosure(e, first, count);
    sas_enclosure[e].expander_index[0] = kOtherExpander;
    sas_enclosure[e].port_id = u16('2' << 8 | 'E');
    mgmt_.BoxIndex = u8(e);
    for (unsigned k = 0; k < count; ++k) {
      unsigned d = first + k;
      device(d).PALDeviceType = PAL_DEVICE_SAS;
      drive_params[d].drive_present = 1;
      drive_params[d].box_index = u8(e);
      drive_params[d].phys_bay_in_box = u8(k + 1);
      drive_params[d].capacity = 1000 + d;
      records_[d].stored_drive = u8(100 + d);
      mgmt_.PhyToIndex[k] = u16(d);
      device(kOtherExpander).PhyToIndex[k] = u16(d);
    }
  }
  drive_ris_data records_[RIS_MAX_DRIVES] = {};
  PALMgmtDevice mgmt_{};
  PALMgmtDevice* saved_mgmt_ = nullptr;
};

// Box 3 is gone and a new enclosure was numbered 3 with disks at 8-11: it
// becomes box 4 with its disks at 16-19, and box 3 keeps its number and
// positions through a placeholder for its expander.
TEST_F(MissingBoxes, APresentBoxOnAMissingBoxsNumberAndPositionsMovesAside) {
  other_box(3, 8, 4);
  HandleMissingBox(records_);

  const sas_enclosure_box& moved = sas_enclosure[4];
  EXPECT_EQ(moved.in_use, 1);
  EXPECT_EQ(moved.first_bay_index, 16);
  EXPECT_EQ(moved.bay_count, 4);
  EXPECT_EQ(sas_enclosure[3].in_use, 0);
  EXPECT_EQ(sas_enclosure[3].active_iom, 2) << "the missing box has no I/O module";
  EXPECT_EQ(PALMGR.next_box, 5);
  for (unsigned k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    unsigned was = 8 + k, now = 16 + k;
    EXPECT_EQ(PALMGR.PALDeviceInfo[now].InUse, 1u);
    EXPECT_EQ(PALMGR.PALDeviceInfo[now].PALDeviceType, PAL_DEVICE_SAS);
    EXPECT_EQ(PALMGR.PALDeviceInfo[was].InUse, 0u);
    EXPECT_EQ(drive_params[now].capacity, 1000 + was);
    EXPECT_EQ(drive_params[now].box_index, 4);
    EXPECT_EQ(drive_params[now].phys_bay_in_box, k + 1);
    EXPECT_EQ(drive_params[was].drive_present, 0);
    EXPECT_EQ(drive_params[was].qdepth_limit, 0xFFFF);
    EXPECT_EQ(drive_params[was].inquiry_data[0], '?');
    EXPECT_EQ(records_[now].stored_drive, 100 + was);
    EXPECT_EQ(records_[was].stored_drive, 0);
    EXPECT_EQ(mgmt_.PhyToIndex[k], now);
    EXPECT_EQ(PALMGR.PALDeviceInfo[kOtherExpander].PhyToIndex[k], now);
  }
  EXPECT_EQ(mgmt_.BoxIndex, 4);

  const PALFEISlot& f = PAL_FEI[0];
  EXPECT_EQ(f.Flags, PAL_FEI_VALID | PAL_FEI_ORDERED);
  EXPECT_EQ(std::memcmp(f.SASAddress, kAddress, 8), 0);
  EXPECT_EQ(f.BoxIndex, 3);
  EXPECT_EQ(f.UpdateStamp, 40u);
  EXPECT_EQ(PAL_FEI_UpdateCntr, 41u);
  for (unsigned k = 0; k < 10; ++k) EXPECT_EQ(f.PhyToIndex[k], k < 8 ? 8 + k : 0xFFFF) << k;
  EXPECT_EQ(PAL_FEI[1].Flags, 0);
  EXPECT_TRUE(klog_has("Following boxes with configured drives missing:"));
  EXPECT_TRUE(klog_has("  Box 03: P1E[00] D008 - D015"));
  EXPECT_TRUE(klog_has(" (present boxes and drives moved to accommodate the above!)"));
}

// What leaves everything as it was, and what it prints.
TEST_F(MissingBoxes, WhenNothingMoves) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* printed;  // nullptr: nothing about boxes
    u16 replaced;
  };
  const Case cases[] = {
      {"the box is present", [this] { enclosure(3, 8, 8); }, nullptr, 0},
      {"the box is missing and nothing uses its number or positions",
       [this] { other_box(4, 16, 4); }, nullptr, 0},
      {"another box in the same bays, no drive says otherwise",
       [this] { other_box(3, 8, 8); }, "Box 3 replacement detected!", 0x0008},
      // Box 3 missing at 8-9; box 5 keeps 14-17. Enclosure 2 (8-9) moves to
      // 10-11; enclosure 3 (four disks) would take 12-15 right after it,
      // two of which box 5 keeps.
      {"the run after the cursor meets a box that keeps its positions",
       [this] {
         configured_box(3, 8, 2);
         configured_box(2, 0, 0);
         global_ris->disk.box[2].flags = 0;
         other_box(5, 14, 4);
         other_box(2, 8, 2);
         other_box(3, 10, 4);
       },
       "No room for drives of missing boxes in device table!", 0},
      // Its positions run past what the position map holds: those are left out.
      {"the box is missing, its range runs past the last position, no box is in the way",
       [this] { configured_box(3, 8, 255); }, nullptr, 0},
      {"more boxes than the table holds",
       [this] {
         for (unsigned e = 0; e < 16; ++e) {
           enclosure(e, u8(e == 3 ? 30 : 31), 1);
           sas_enclosure[e].expander_index[0] = 0;
         }
       },
       "No room for missing configured boxes in box table!", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(sas_enclosure, 0, sizeof sas_enclosure);
    std::memset(records_, 0, sizeof records_);
    for (unsigned d = 8; d < kExpander; ++d) {
      PALMGR.PALDeviceInfo[d] = {};
      drive_params[d] = {};
    }
    replaced_box_map = 0;
    const uint64_t mark = kernel_->klog().next_seq();
    c.arrange();
    ristest::Bytes enclosures(sizeof sas_enclosure);
    std::memcpy(enclosures.data(), sas_enclosure, enclosures.size());
    ristest::Bytes devices(sizeof(PALDeviceInfo_t) * PAL_MAX_DEVICES);
    std::memcpy(devices.data(), PALMGR.PALDeviceInfo, devices.size());
    const u8 next_box = PALMGR.next_box;

    HandleMissingBox(records_);

    EXPECT_EQ(std::memcmp(enclosures.data(), sas_enclosure, enclosures.size()), 0);
    EXPECT_EQ(std::memcmp(devices.data(), PALMGR.PALDeviceInfo, devices.size()), 0);
    EXPECT_EQ(PALMGR.next_box, next_box);
    EXPECT_EQ(PAL_FEI[0].Flags, 0) << "no placeholder";
    EXPECT_EQ(replaced_box_map, c.replaced);
    std::string said;
    for (const auto& l : kernel_->klog().lines_since(mark)) said += l.text + "\n";
    if (c.printed) {
      EXPECT_NE(said.find(c.printed), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("Following boxes"), std::string::npos) << said;
  }
}

// The box table after the load. Drives 8-15 of the RAID 0 are absent.
class BoxTable : public MissingBoxes {
 protected:
  void SetUp() override {
    MissingBoxes::SetUp();
    std::memset(global_ris->disk.box, 0, sizeof global_ris->disk.box);
    for (unsigned d = 8; d < 16; ++d) global_ris->disk.device[d].box_index = 255;
  }
  // An SGPIO box b, configured and found as configured.
  void sgpio_box(unsigned b, bool present = true) {
    ris_box_entry& e = global_ris->disk.box[b];
    e.flags = RIS_BOX_IN_USE;
    e.management_kind = 1;
    e.port_name = u16('1' << 8 | 'I');
    e.first_drive = u8(b * 4);
    e.drive_count = 4;
    if (!present) return;
    sas_enclosure_box& f = sas_enclosure[b];
    f.in_use = 1;
    f.protocol = 1;
    f.port_id = e.port_name;
    f.first_bay_index = e.first_drive;
    f.bay_count = 4;
  }
  std::vector<unsigned> in_use() {
    std::vector<unsigned> out;
    for (unsigned b = 0; b < RIS_BOXES; ++b)
      if (global_ris->disk.box[b].flags & RIS_BOX_IN_USE) out.push_back(b);
    return out;
  }
};

// A gap among entries 2-15 has the whole table written again, unless an
// entry is kept for a missing box that an absent drive still names.
TEST_F(BoxTable, AGapInTheTableHasItWrittenAgainWhole) {
  struct Case {
    const char* name;
    std::vector<unsigned> boxes;
    int missing;  // a box absent with drive 9 naming it, or -1
    u32 result;
    bool rewritten;
  };
  const Case cases[] = {
      {"entries 2, 3 and 5", {2, 3, 5}, -1, 1, true},
      {"entries 2 and 3", {2, 3}, -1, 0, false},
      {"entries 2, 3 and 5, box 3 kept for drive 9", {2, 3, 5}, 3, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(sas_enclosure, 0, sizeof sas_enclosure);
    std::memset(global_ris->disk.box, 0, sizeof global_ris->disk.box);
    global_ris->disk.device[9].box_index = 255;
    for (unsigned b : c.boxes) sgpio_box(b, int(b) != c.missing);
    if (c.missing >= 0) global_ris->disk.device[9].box_index = u8(c.missing);
    const uint64_t mark = kernel_->klog().next_seq();
    EXPECT_EQ(UpdateBoxMove(), c.result);
    bool said = false;
    for (const auto& l : kernel_->klog().lines_since(mark)) said = said || l.text == "Updated full box tbl in RIS";
    EXPECT_EQ(said, c.rewritten);
    EXPECT_EQ(in_use(), c.boxes);
    if (c.missing >= 0) {
      EXPECT_TRUE(global_ris->disk.box[c.missing].flags & RIS_BOX_MISSING_KEPT);
      EXPECT_EQ(drive_params[9].box_index, c.missing);
    }
  }
}

// An SES box found under another number: its absent drives and its entry
// follow it. A box whose number another enclosure took, found nowhere:
// its absent drives name no box record (16), and the entry describes the
// enclosure now at that number.
TEST_F(BoxTable, AbsentDrivesFollowTheirBox) {
  configured_box(2, 8, 8);
  enclosure(3, 8, 8);
  global_ris->disk.device[9].box_index = 2;
  EXPECT_EQ(UpdateBoxMove(), 1u);
  EXPECT_EQ(drive_params[9].box_index, 3);
  EXPECT_EQ(global_ris->disk.device[9].box_index, 3);
  EXPECT_EQ(in_use(), (std::vector<unsigned>{3}));
  EXPECT_EQ(global_ris->disk.box[3].management_kind, 3);
  EXPECT_EQ(global_ris->disk.box[3].first_drive, 8);

  std::memset(sas_enclosure, 0, sizeof sas_enclosure);
  std::memset(global_ris->disk.box, 0, sizeof global_ris->disk.box);
  configured_box(2, 8, 8);
  other_box(2, 20, 1);
  global_ris->disk.device[9].box_index = 2;
  EXPECT_EQ(UpdateBoxMove(), 1u);
  EXPECT_EQ(drive_params[9].box_index, unresolved_missing_box_bucket);
  EXPECT_EQ(global_ris->disk.device[9].box_index, 2) << "the image keeps the configured box";
  EXPECT_EQ(global_ris->disk.box[2].first_drive, 20);
}

}  // namespace
