// Discovery of the boxes behind the expanders: a box managed through its
// enclosure processor's pages (counts from the type headers, bays from the
// additional element status page, the first control page), two processors
// as the box's two IO modules, processors whose pages cannot be used
// (the box left without management and nothing of the pool kept), too many
// expanders in a box, and the enclosure error report.
#include "encl_fixture.h"

namespace encl_test {
namespace {

const std::vector<u8> kSelected = {0x80, 0, 0, 0};

// Offset of byte `b` of slot `slot`'s (from 1) descriptor in page 0x0A: the
// model's descriptors are 36 bytes each, from byte 8.
size_t addl(u32 slot, u32 b) { return 8 + 36 * (slot - 1) + b; }

TEST_F(Encl, OneProcessorManagesItsBoxThroughItsPages) {
  box_expander(28, kBox, 4);
  for (u32 i = 0; i < 4; ++i) bay_drive(8 + i, 28, i, static_cast<u8>(i + 1));
  E& s = sep(25, 28, 4);
  s.set_inquiry_bytes(0x01, 0x06);
  s.patch_page(0x0A, addl(3, 3), 9);  // slot 3 is element 9
  discover();

  EXPECT_TRUE(klog_has("Enclosure 2 1st IO module(# 1) with SEP D025 detected"));
  const sas_enclosure_box& b = box();
  EXPECT_EQ(b.in_use, 1);
  EXPECT_EQ(b.protocol, ENCL_MGMT_SES);
  EXPECT_EQ(b.active_iom, 0);
  EXPECT_EQ(b.active_sep, 25);
  EXPECT_EQ(b.num_iom, 1);
  EXPECT_EQ(b.io_module_present_map, 0x01);
  EXPECT_EQ(b.io_module[0].sep_index, 25);
  EXPECT_EQ(b.io_module[0].sep_expander, 28);
  EXPECT_EQ(b.io_module[0].exp_chain[0], 28);
  EXPECT_EQ(b.io_module[0].exp_chain[1], 0);
  // Counts from the type headers: 4 slots, 2 power supplies, 2 fans, 2
  // temperature sensors, 1 enclosure element, 1 process.
  EXPECT_EQ(b.bay_count, 4);
  EXPECT_EQ(b.num_power_supplies, 2);
  EXPECT_EQ(b.num_fans, 2);
  EXPECT_EQ(b.num_temp_sensors, 2);
  EXPECT_EQ(b.num_enclosure_elements, 1);
  EXPECT_EQ(b.num_seps, 1);
  EXPECT_EQ(b.num_expanders, 1);
  EXPECT_EQ(b.type, 0);
  EXPECT_EQ(b.flags & 0x80B4, 0x8034) << "unknown product; inquiry byte 54 bit 0, byte 55 bits 1 and 2";
  ASSERT_NE(b.status_record, nullptr);
  EXPECT_EQ(b.status_record[2], 0x0B) << "power supplies, fans and temperature sensors present";
  EXPECT_NE(b.bay_device, nullptr);
  EXPECT_EQ(sas_enclosure[16].port_id, 0x3F3F);

  // Bays from the expander's phys, element indexes from page 0x0A.
  for (u32 i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const drive_parms& p = drive_params[8 + i];
    EXPECT_EQ(p.box_index, kBox);
    EXPECT_EQ(p.phys_bay_in_box, i + 1);
    EXPECT_EQ(p.ses_array_elem_index, i == 2 ? 9 : i + 1);
    EXPECT_EQ(p.drive_installed, 1);
  }
  EXPECT_EQ(b.drive_present_map, 0x10Bull);
  // A drive's identification finds its box and bay the same way.
  u8 in_box = 0, bay = 0;
  enclosure_box_and_bay(10, &in_box, &bay);
  EXPECT_EQ(in_box, kBox);
  EXPECT_EQ(bay, 3);
  add_disk(5);  // on the controller
  enclosure_box_and_bay(5, &in_box, &bay);
  EXPECT_EQ(in_box, 255);
  EXPECT_EQ(bay, 0);

  // The first control page: the status page's size, every bay element
  // selected with its control bytes cleared.
  const auto sent = s.sent_pages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(s.sent_cdb1()[0], 0x10);
  EXPECT_EQ(sent[0].size(), s.page(0x02).size());
  for (u32 i = 1; i <= 4; ++i) EXPECT_EQ(bytes(sent[0], 8 + 4 * i, 4), kSelected) << i;
}

// A processor on the box's second expander: the IO module's chain starts
// at the expander nearest the controller, and the box is named and counted
// from the processor's own expander, two hops out.
TEST_F(Encl, AProcessorBehindTheFirstExpanderKeepsItsOwnExpander) {
  box_expander(28, kBox, 4);
  box_expander(27, kBox, 4, 28);
  for (u32 i = 0; i < 4; ++i) bay_drive(8 + i, 27, i, static_cast<u8>(i + 1));
  sep(25, 27, 4);
  discover();
  const sas_enclosure_box& b = box();
  ASSERT_EQ(b.protocol, ENCL_MGMT_SES);
  EXPECT_EQ(b.io_module[0].sep_expander, 27);
  EXPECT_EQ(b.io_module[0].exp_chain[0], 28);
  EXPECT_EQ(b.io_module[0].exp_chain[1], 27);
  EXPECT_EQ(b.num_hops, 2);
}

TEST_F(Encl, TwoProcessorsAreTheBoxsTwoIoModulesAndThePrimaryIsActive) {
  box_expander(28, kBox, 35);
  box_expander(27, kBox, 35);
  E& a = sep(25, 28, 35);
  E& b2 = sep(24, 27, 35);
  a.set_process(1, 2, false);
  b2.set_process(2, 2, true);
  for (E* s : {&a, &b2}) {
    s->set_product("ZKSA60 SHELF");
    s->set_inquiry_bytes(0x02, 0);
  }
  discover();

  EXPECT_TRUE(klog_has("Enclosure 2 1st IO module(# 1) with SEP D025 detected"));
  EXPECT_TRUE(klog_has("Enclosure 2 dual IO modules detected with SEP D024 active"));
  const sas_enclosure_box& b = box();
  EXPECT_EQ(b.num_iom, 2);
  EXPECT_EQ(b.io_module_present_map, 0x03);
  EXPECT_EQ(b.active_iom, 1);
  EXPECT_EQ(b.active_sep, 24);
  EXPECT_EQ(b.io_module[0].sep_index, 25);
  EXPECT_EQ(b.io_module[1].sep_index, 24);
  EXPECT_EQ(b.io_module[0].exp_chain[0], 28);
  EXPECT_EQ(b.io_module[1].exp_chain[0], 27);
  EXPECT_EQ(b.num_seps, 2) << "two processes, and the processor says it runs several";
  EXPECT_EQ(b.flags & ENCL_FLAG_UNKNOWN_PRODUCT, 0) << "a known product";
  EXPECT_EQ(b.bay_count, 35);
  EXPECT_EQ(b.type, 0x40);
  const auto sent = b2.sent_pages();
  ASSERT_EQ(sent.size(), 1u);
  for (u32 i = 1; i <= 35; ++i) EXPECT_EQ(bytes(sent[0], 8 + 4 * i, 4), kSelected) << i;

  // A third processor that names IO module B again is refused, and the
  // pages it read go back to the pool.
  sep(23, 27, 35).set_process(2, 2, false);
  load_inquiries();
  const u32 pool = MEM_Avail(MEM_POOL_SHRAM);
  u32 rc = 0;
  run([&] { rc = ses_initialize(kBox, 23); });
  EXPECT_EQ(rc, 1u);
  EXPECT_TRUE(klog_has("get_io_module: Failed. Box 2, io_module_present_map 0x3, module_index 1"));
  EXPECT_EQ(MEM_Avail(MEM_POOL_SHRAM), pool);
  EXPECT_EQ(b.num_iom, 2);
  EXPECT_EQ(b.active_sep, 24);
}

// With bays numbered by expander phys, the first control page selects just
// the bays whose expander phy has a drive; the rest of each element is the
// status page's.
TEST_F(Encl, BaysNumberedByExpanderPhysSelectOnlyOccupiedBays) {
  PALMGR.flags = static_cast<u8>(PALMGR.flags | PAL_MGR_PERSISTENT_BY_EXP_PHY);
  box_expander(28, kBox, 4);
  bay_drive(8, 28, 0, 1);
  bay_drive(9, 28, 2, 3);
  E& s = sep(25, 28, 4);
  discover();
  const auto sent = s.sent_pages();
  ASSERT_EQ(sent.size(), 1u);
  for (u32 i = 1; i <= 4; ++i) {
    const u8 status = E::kStatusNotInstalled;
    EXPECT_EQ(sent[0][8 + 4 * i], i == 1 || i == 3 ? 0x80 | status : status) << i;
  }
}

// Processors whose pages cannot be used. Taking one in fails and leaves the
// pool as it was; discovery then makes the box one without management.
struct BadSep {
  const char* name;
  void (*spoil)(E&);
};
const BadSep kBadSeps[] = {
    {"no additional element status page", [](E& s) { s.drop_page(0x0A); }},
    {"configuration page unreadable", [](E& s) { s.fail_page(0x01, 1); }},
    {"status page unreadable", [](E& s) { s.fail_page(0x02, 1); }},
    // 60 type headers do not fit in the configuration page.
    {"type headers past the configuration page", [](E& s) { s.patch_page(0x01, 10, 60); }},
    // The slots' header (the first, at byte 48) names 200 elements.
    {"elements past the status page", [](E& s) { s.patch_page(0x01, 49, 200); }},
};

TEST_F(Encl, AProcessorWhosePagesCannotBeUsedLeavesTheBoxWithoutManagement) {
  box_expander(28, kBox, 4);
  for (u32 i = 0; i < 4; ++i) bay_drive(8 + i, 28, i, static_cast<u8>(i + 1));
  for (const BadSep& c : kBadSeps) {
    SCOPED_TRACE(c.name);
    clear_sas_enclosures(SAS_ENCLOSURE_BOXES);
    E& s = sep(25, 28, 4);
    c.spoil(s);
    load_inquiries();
    const u32 pool = MEM_Avail(MEM_POOL_SHRAM);
    u32 rc = 0;
    run([&] { rc = ses_initialize(kBox, 25); });
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(MEM_Avail(MEM_POOL_SHRAM), pool) << "the pages read before the failure went back";
    EXPECT_EQ(box().io_module_present_map, 0);

    c.spoil(s);  // a failed read fails once
    const size_t said_before = klog_count("initialize_sas_enclosures: enclosure 2 has non operational SEP");
    run([] { initialize_sas_enclosures(); });
    EXPECT_EQ(klog_count("initialize_sas_enclosures: enclosure 2 has non operational SEP"), said_before + 1);
    const sas_enclosure_box& b = box();
    EXPECT_EQ(b.in_use, 1);
    EXPECT_EQ(b.protocol, ENCL_MGMT_NONE);
    EXPECT_EQ(b.num_seps, 0);
    EXPECT_EQ(b.active_iom, NO_ACTIVE_IOM);
    EXPECT_EQ(b.io_module[0].sep_index, NO_SEP_INDEX);
    EXPECT_EQ(b.io_module[0].sep_expander, 28);
    EXPECT_EQ(b.bay_count, 4) << "the expander's bays";
    EXPECT_TRUE(s.sent_pages().empty());
    EXPECT_EQ(drive_params[10].phys_bay_in_box, 3);
    EXPECT_EQ(drive_params[10].ses_array_elem_index, 3);
  }
  EXPECT_TRUE(klog_has("get_ses_config_pages: Error getting Additional Status page length. status = 4"));
}

// Element indexes page 0x0A gives, bounded by the page: an index of 0 or
// above 64 names no bit of the present map, and a descriptor whose length
// runs past the page is not read (its bay keeps the slot number).
TEST_F(Encl, ElementIndexesOutsideThePresentMapSetNoBit) {
  box_expander(28, kBox, 4);
  for (u32 i = 0; i < 4; ++i) bay_drive(8 + i, 28, i, static_cast<u8>(i + 1));
  E& s = sep(25, 28, 4);
  s.patch_page(0x0A, addl(1, 3), 0);
  s.patch_page(0x0A, addl(2, 3), 65);
  s.patch_page(0x0A, addl(4, 1), 200);
  discover();
  ASSERT_EQ(box().protocol, ENCL_MGMT_SES);
  const u8 want[4] = {0, 65, 3, 4};
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(drive_params[8 + i].ses_array_elem_index, want[i]) << i;
  EXPECT_EQ(box().drive_present_map, 0x0Cull) << "only elements 3 and 4";
}

TEST_F(Encl, ASeventeenthExpanderIsLeftOutAndAChainKeepsEight) {
  // A chain of 17 expanders of the box, each one hop beyond the last.
  PALMGR.MgmtDeviceStartIndex = 8;
  box_expander(28, kBox, 2);
  for (u32 x = 27; x >= 12; --x) box_expander(x, kBox, 0, x + 1);
  discover();
  EXPECT_TRUE(klog_has("More than 16 expanders found in enclosure 2!!!"));
  const sas_enclosure_box& b = box();
  EXPECT_EQ(b.num_expanders, 16);
  EXPECT_EQ(b.expander_index[0], 28);
  EXPECT_EQ(b.expander_index[15], 13);
  EXPECT_EQ(b.protocol, ENCL_MGMT_NONE);
  EXPECT_EQ(b.bay_count, 2);
  for (u32 k = 0; k < IOM_EXP_CHAIN; ++k) EXPECT_EQ(b.io_module[0].exp_chain[k], 28 - k) << k;
  EXPECT_EQ(b.io_module[1].exp_chain[0], 0);
}

TEST_F(Encl, EnclosureErrorsAreReportedOnceWhenAskedAndBadArgumentsAreNamed) {
  for (int i = 0; i < 2; ++i) {
    SetEnclError(100, 3, 0x81, "%s", "once");
    SetEnclError(101, 3, 0x02, "%s", "every time");
  }
  SetEnclError(102, 16, 0, "%s", "x");
  SetEnclError(103, 3, 4, "%s", "x");
  EXPECT_EQ(klog_count("ENCLOSURE ERROR: Box 3 invalid bay number once..."), 1u);
  EXPECT_EQ(klog_count(" - See encl/encl LINE 100"), 1u);
  EXPECT_EQ(klog_count("ENCLOSURE ERROR: Box 3 Invalid page length every time..."), 2u);
  EXPECT_TRUE(klog_has("SetEnclError() called with box = 16 and ErrorType = 0"));
  EXPECT_TRUE(klog_has("SetEnclError() called with box = 3 and ErrorType = 4"));
}

}  // namespace
}  // namespace encl_test
