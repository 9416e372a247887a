// Box naming on the test adapter: two boxes cascaded on one external
// connector are boxes 1 and 2 on it and show that on their displays (a
// standard display group and a vendor one), a second naming that changes
// nothing sends nothing, a box whose processor does not answer is still
// counted from its expander, a blade mezzanine board numbers boxes per
// port in box order, parent loops give 0 with the global lock as it was,
// and devices outside any box get their connector's name.
#include "encl/box_naming.h"

#include "bmic/bmic_services.h"
#include "encl/box_display.h"
#include "encl/encl_fixture.h"
#include "hw/board/board_info.h"
#include "os/os.h"

namespace encl_test {
namespace {

constexpr u16 kPort1E = ('1' << 8) | 'E';
constexpr u16 kPort2E = ('2' << 8) | 'E';
constexpr u16 kPort1I = ('1' << 8) | 'I';

class Naming : public Encl {
 protected:
  void SetUp() override {
    Encl::SetUp();
    saved_ = PALMGR;
    PALMGR.OEExtConnCount = 2;
    PALMGR.OEExtConn[0].name = kPort1E;
    PALMGR.OEExtConn[1].name = kPort2E;
    PALMGR.OEIntConnCount = 1;
    PALMGR.OEIntConn[0].name = kPort1I;
  }
  void TearDown() override {
    info.blade_mezz = 0;
    PALMGR.OEExtConnCount = saved_.OEExtConnCount;
    PALMGR.OEIntConnCount = saved_.OEIntConnCount;
    PALMGR.OEExtConn[0] = saved_.OEExtConn[0];
    PALMGR.OEExtConn[1] = saved_.OEExtConn[1];
    PALMGR.OEIntConn[0] = saved_.OEIntConn[0];
    Encl::TearDown();
  }
  // An external box expander on connector port `port`.
  X& external_expander(u32 index, u8 box, u32 parent = PAL_PARENT_CONTROLLER, u8 port = 0) {
    X& x = box_expander(index, box, 4, parent);
    entry(index).External = 1;
    entry(index).Path[0].Port = port;
    return x;
  }
  // Two boxes cascaded on port 0: box 2 (expander 28, processor 25, a
  // standard display) and box 3 behind it (expander 27, processor 24, a
  // vendor display), a drive in each.
  void cascade(bool blade = false) {
    info.blade_mezz = blade ? 1 : 0;
    external_expander(28, 2);
    external_expander(27, 3, 28);
    bay_drive(8, 28, 0, 1);
    bay_drive(9, 27, 0, 1);
    entry(9).External = 1;
    sep(25, 28, 4).add_display(E::kDisplay);
    sep(24, 27, 4).add_display(E::kVendorDisplay);
    discover();
  }
  PALMgrRecord saved_;
};

// The display group's elements (after 4 slots: overall at 28, elements at
// 32 and 36) in a sent control page.
std::vector<u8> display(const std::vector<u8>& page, u32 element) {
  const size_t at = 28 + 4 * element;
  return at + 4 <= page.size() ? std::vector<u8>(page.begin() + static_cast<long>(at), page.begin() + static_cast<long>(at + 4))
                               : std::vector<u8>{};
}

TEST_F(Naming, CascadedBoxesAreNumberedOnTheirPortAndShowIt) {
  cascade();
  EXPECT_EQ(box(2).port_id, kPort1E);
  EXPECT_EQ(box(3).port_id, kPort1E);
  EXPECT_EQ(box(2).box_on_port, 1);
  EXPECT_EQ(box(3).box_on_port, 2);
  EXPECT_EQ(box(3).num_hops, 2);
  EXPECT_EQ(get_box_on_port(9, 0), 2);
  EXPECT_EQ(get_box_on_port(8, 0), 1);

  // Box 2's standard display: "01" in byte 2 of its two elements, selected
  // in the page sent and cleared again after it.
  auto a = seps_[25]->sent_pages();
  ASSERT_EQ(a.size(), 2u) << "the first control page, then the display";
  // (byte 0 keeps the status the enclosure reported: OK.)
  EXPECT_EQ(display(a[1], 1), (std::vector<u8>{0x81, 0, '0', 0}));
  EXPECT_EQ(display(a[1], 2), (std::vector<u8>{0x81, 0, '1', 0}));
  EXPECT_EQ(box(2).io_module[0].ses_pages.control_page[32], 0x01);
  // Box 3's vendor display: 'P' and the port's first character, then the
  // digits, the first with mode 1.
  auto b = seps_[24]->sent_pages();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(display(b[1], 1), (std::vector<u8>{0x80, 0x81, 'P', '1'}));
  EXPECT_EQ(display(b[2], 1), (std::vector<u8>{0x80, 0x01, '0', '2'}));

  // Nothing changed: no display is sent again.
  run([] { update_box_on_port(); });
  EXPECT_EQ(seps_[25]->sent_pages().size(), 2u);
  EXPECT_EQ(seps_[24]->sent_pages().size(), 3u);

  // Box 3 moved to port 1: only its display changes.
  entry(27).Path[0].Port = 1;
  entry(27).Path[0].ParentIndex = PAL_PARENT_CONTROLLER;
  entry(27).Path[0].Depth = 1;
  run([] { update_box_on_port(); });
  EXPECT_EQ(box(3).port_id, kPort2E);
  EXPECT_EQ(box(3).box_on_port, 1);
  EXPECT_EQ(seps_[25]->sent_pages().size(), 2u);
  b = seps_[24]->sent_pages();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(display(b[3], 1), (std::vector<u8>{0x80, 0x81, 'P', '2'}));
  EXPECT_EQ(display(b[4], 1), (std::vector<u8>{0x80, 0x01, '0', '1'}));

  // The count record: two external boxes of one IO module each.
  u8 counts[12];
  std::memset(counts, 0xEE, sizeof counts);
  EXPECT_EQ(total_number_of_enclosures(counts), 2u);
  EXPECT_EQ(std::vector<u8>(counts, counts + 12), (std::vector<u8>{0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(total_number_of_enclosures(nullptr), 2u);
  EXPECT_EQ(is_int_drive_backplane_attached(), 0u);
}

// A box whose processor cannot be used is named from its first expander:
// its box on port is its place on the port, not 0.
TEST_F(Naming, ABoxWithoutManagementIsCountedFromItsExpander) {
  external_expander(28, 2);
  external_expander(27, 3, 28);
  sep(25, 28, 4);
  sep(24, 27, 4).drop_page(0x0A);
  discover();
  ASSERT_EQ(box(3).protocol, ENCL_MGMT_NONE);
  EXPECT_EQ(box(3).port_id, kPort1E);
  EXPECT_EQ(box(3).box_on_port, 2);
}

TEST_F(Naming, ABladeMezzanineBoardNumbersBoxesPerPortInBoxOrder) {
  cascade(true);
  EXPECT_EQ(box(2).box_on_port, 1);
  EXPECT_EQ(box(3).box_on_port, 2);
  EXPECT_EQ(box(2).port_id, kPort1E);
  // A device's port id comes from its parent on a blade board.
  u8 n = 0;
  u16 id = 0;
  get_dev_nobox_portid(9, 4, &n, &id);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(id, kPort1E);
}

// An expander that reports connector references names the port of the
// devices beneath it by the reference of its phy on their path.
TEST_F(Naming, AConnectorReferenceNamesThePortBeneathIt) {
  external_expander(28, 2);
  entry(28).DevFlags |= PAL_DEVFLAG_SWITCH_EXPANDER;
  external_expander(27, 3, 28);
  entry(27).Path[0].ParentPhyMap[0] = 1u << 5;
  mgmt(28).Phy[5].ConnectorRef = ('3' << 8) | 'E';
  EXPECT_EQ(GetSSPortID(27, 0), ('3' << 8) | 'E');
  mgmt(28).Phy[5].ConnectorRef = 0;
  EXPECT_EQ(GetSSPortID(27, 1), kPort2E) << "no reference: the external table";
  entry(27).Path[0].ParentPhyMap[0] = 0;
  EXPECT_EQ(GetSSPortID(27, 0), ('?' << 8) | '?') << "no phy of the parent on the path";
  entry(27).Path[0].ParentIndex = 27;
  EXPECT_EQ(GetSSPortID(27, 0), ('?' << 8) | '?') << "its own parent";
}

TEST_F(Naming, ParentLoopsGiveZeroAndLeaveTheLockAsItWas) {
  external_expander(28, 2);
  external_expander(27, 3, 28);
  bay_drive(9, 27, 0, 1);
  entry(9).External = 1;
  discover();
  ASSERT_EQ(get_box_on_port(9, 0), 2);

  struct Case {
    const char* name;
    u16 parent_of_28;
    const char* said;
  };
  const Case cases[] = {
      {"itself", 28, "BUG BUG: infinite loop detected in get_box_on_port()!  D009 path 0 parent is itself!!"},
      {"a cycle", 27, "infinite loop detected in get_box_on_port (D009 p0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry(28).Path[0].ParentIndex = c.parent_of_28;
    for (bool held : {false, true}) {
      u32 n = 99, free_after = 99;
      run([&] {
        if (held) OS_int_global_disable();
        n = get_box_on_port(9, 0);
        free_after = OS_interrupt_status_get();
        if (held) OS_int_global_enable();
      });
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(free_after, held ? 0u : 1u);
    }
    EXPECT_TRUE(klog_has(c.said));
  }
}

TEST_F(Naming, TheBoxListingNamesOnlyTheProcessorsItsModulesHave) {
  sas_enclosure_box& b = sas_enclosure[5];
  b.in_use = 1;
  b.protocol = ENCL_MGMT_SES;
  b.io_module[0].sep_index = 25;
  b.io_module[1].sep_index = NO_SEP_INDEX;
  show_box_info();
  EXPECT_TRUE(klog_has("        SEP index: D025"));
  EXPECT_FALSE(klog_has("SEP index: D030"));
}

TEST_F(Naming, DevicesOutsideAnyBoxGetTheirConnectorsName) {
  add_disk(5);  // on the controller's internal port 0
  drive_params[5].box_index = 255;
  u8 n = 9;
  u16 id = 0;
  get_dev_nobox_portid(5, 4, &n, &id);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(id, kPort1I);
  sas_enclosure[16].port_id = 0x3F3F;
  drive_params[5].box_index = 16;  // a box lost at load
  get_dev_nobox_portid(5, 4, &n, &id);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(id, 0x3F3F);
  get_dev_nobox_portid(32, 4, &n, &id);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(id, 0x3F3F);
}

}  // namespace
}  // namespace encl_test
