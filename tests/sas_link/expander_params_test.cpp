// Reading expander parameters by SMP from the expander model: the device
// table entry, the management record and the identification filled from
// REPORT GENERAL, REPORT MANUFACTURER INFORMATION, DISCOVER and REPORT PHY
// ERROR LOG; which expanders a call visits; zoning, switch expanders,
// split backplanes; failed functions; more phys than the records hold.
#include <atomic>

#include "pal/hot_plug.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "sas_link_fixture.h"

namespace sas_link {
namespace {

using X = zksim::SmpExpander;

constexpr u64 kNaa5 = 0x5001438000ABC000ull;

zksim::SmpExpander::Identity identity(const char* product) {
  zksim::SmpExpander::Identity id;
  id.vendor = "ZKVEND";
  id.product = product;
  id.revision = "0207";
  id.component_revision = 9;
  return id;
}

// Connector type, element index and slot of a plain expander's phys, with
// the bay each gives on an ordinary backplane and on one numbered from one.
struct BayCase {
  u8 type, element, slot;
  u8 bay, bay_from_one;
};
const BayCase kBays[] = {
    {0x20, 3, 7, 7, 7},  // a drive receptacle with a slot number: the slot
    {0x20, 3, 0, 3, 4},  // without one: the element index (plus the offset)
    {0x21, 4, 9, 4, 4},  // another connector: the element index, slot or not
};

TEST_F(SasLink, PlainExpandersFillTheirRecordsInBothFrameForms) {
  // Expander 28 takes frames in the buffer and long responses; 27 takes
  // them from the CDB, short, on a backplane numbered from one.
  X& a = add_expander(28, 5);
  X& b = add_expander(27, 4, true);
  b.set_long_responses(false);
  a.set_identity(identity("ZKS-EXP-A"));
  zksim::SmpExpander::Identity chip = identity(bays_from_one_products[0]);
  chip.component_vendor = "PMCSIERA";
  chip.component_id = 0x8005;
  b.set_identity(chip);
  for (X* x : {&a, &b}) {
    x->set_enclosure_id(kNaa5);
    x->set_table_to_table(true);
    for (u16 p = 0; p < 3; ++p) {
      X::Phy ph;
      ph.connector_type = kBays[p].type;
      ph.connector_element = kBays[p].element;
      ph.slot = kBays[p].slot;
      ph.invalid_dwords = 100 + p;
      ph.disparity_errors = 200 + p;
      x->update_phy(p, ph);
    }
    x->phy(3).vacant = true;
  }
  entry(28).DevFlags |= PAL_DEVFLAG_UNSUPPORTED_UPSTREAM;
  entry(28).PhyLinkRate[3] = 0x0A;
  mgmt(28).Phy[3].InvalidDwordBase = 77;
  run([] { PAL_CO_GetExpanderParams(30); });

  for (u32 i : {28u, 27u}) {
    SCOPED_TRACE(i);
    const bool from_one = i == 27;
    const PALDeviceInfo_t& e = entry(i);
    const PALMgmtDevice& m = mgmt(i);
    EXPECT_EQ(e.NumPhys, i == 28 ? 5 : 4);
    EXPECT_FALSE(e.DevFlags & PAL_DEVFLAG_UNSUPPORTED_UPSTREAM) << "table-to-table supported";
    EXPECT_TRUE(e.DevFlags & PAL_DEVFLAG_BOX_ID_VALID);
    EXPECT_EQ(m.BoxID, kNaa5);
    EXPECT_EQ(m.SpecialFlags, from_one ? MGMT_SPECIAL_NOTIFY_SPINUP : 0) << "the chip of the component id";
    EXPECT_EQ(m.ExpandersPerBox, 0);
    const u8* inq = drive_params[i].inquiry_data;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inq + 8), 8), "ZKVEND  ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inq + 16), 9), from_one ? "ZKBAY1-BP" : "ZKS-EXP-A");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inq + 32), 4), "0207");
    EXPECT_EQ(inq[36], 9);
    for (u32 p = 0; p < 3; ++p) {
      SCOPED_TRACE(p);
      EXPECT_EQ(m.Phy[p].ConnectorType, kBays[p].type);
      EXPECT_EQ(m.Phy[p].ConnectorElementIndex, kBays[p].element);
      EXPECT_EQ(m.Phy[p].Bay, from_one ? kBays[p].bay_from_one : kBays[p].bay);
      EXPECT_EQ(m.Phy[p].InvalidDwordBase, 100 + p);
      EXPECT_EQ(m.Phy[p].DisparityBase, 200 + p);
      EXPECT_EQ(m.Phy[p].InvalidDwordTime, m.Phy[p].DisparityTime);
      EXPECT_EQ(m.PhyKind[p], 0);
    }
    EXPECT_EQ(m.PhyKind[3], 0xFE) << "vacant";
    EXPECT_EQ(e.PhyLinkRate[3], 0);
    EXPECT_EQ(m.Phy[3].InvalidDwordBase, 0u) << "a failed error log leaves the baselines at 0";
  }
  // The request lengths each function is sent with.
  EXPECT_EQ(a.last_lengths(X::kReportGeneral), std::make_pair(u8{0x11}, u8{0}));
  EXPECT_EQ(a.last_lengths(X::kReportManufacturer), std::make_pair(u8{0x0E}, u8{0}));
  EXPECT_EQ(a.last_lengths(X::kDiscover), std::make_pair(u8{0x1C}, u8{2}));
  EXPECT_EQ(a.last_lengths(X::kReportPhyErrorLog), std::make_pair(u8{0x06}, u8{2}));
  EXPECT_EQ(b.last_lengths(X::kReportGeneral), std::make_pair(u8{0x11}, u8{0}));
  for (u8 f : {X::kReportManufacturer, X::kDiscover, X::kReportPhyErrorLog})
    EXPECT_EQ(b.last_lengths(f), std::make_pair(u8{0}, u8{0})) << "short responses";
  EXPECT_EQ(a.phys_asked(X::kDiscover), (std::vector<u8>{0, 1, 2, 3, 4}));
  EXPECT_EQ(b.phys_asked(X::kReportPhyErrorLog), (std::vector<u8>{0, 1, 2, 3}));
  EXPECT_EQ(said("zoning"), 0u);
  EXPECT_EQ(expander_zoning_enabled, 0);
}

TEST_F(SasLink, ACallVisitsTheExpandersItNames) {
  // Above 29: every expander from the first management index through 28;
  // 29 and those below the first index are not read. Only type 5 is.
  X& low = add_expander(19, 2);
  X& first = add_expander(20, 2);
  X& top = add_expander(28, 2);
  X& sgpio = add_expander(29, 2);
  X& other = add_expander(24, 2);
  entry(24).PALDeviceType = PAL_DEVICE_SEP;
  run([] { PAL_CO_GetExpanderParams(31); });
  EXPECT_EQ(low.requests(X::kReportGeneral), 0u);
  EXPECT_EQ(first.requests(X::kReportGeneral), 1u);
  EXPECT_EQ(top.requests(X::kReportGeneral), 1u);
  EXPECT_EQ(sgpio.requests(X::kReportGeneral), 0u);
  EXPECT_EQ(other.requests(X::kReportGeneral), 0u);
  // 29 and below: that device alone.
  run([] { PAL_CO_GetExpanderParams(19); });
  EXPECT_EQ(low.requests(X::kReportGeneral), 1u);
  EXPECT_EQ(first.requests(X::kReportGeneral), 1u);
  run([] { PAL_CO_GetExpanderParams(24); });
  EXPECT_EQ(other.requests(X::kReportGeneral), 0u);
  // Outside the tasks no command could be waited for: nothing is read.
  PAL_CO_GetExpanderParams(28);
  EXPECT_EQ(top.requests(X::kReportGeneral), 1u);
}

// In the PAL_EVENT task the reading uses the hot-plug records and takes
// none from the pools; its logical request is found even when an expander
// is the first device the task handles, and the hot-plug request is left
// clean for the next device.
TEST_F(SasLink, ThePalEventTaskReadsWithTheHotPlugRecords) {
  X& x = add_expander(28, 3);
  x.set_identity(identity("ZKS-EXP-A"));
  xrram_descriptor* sectors = nullptr;
  hot_plug_buffer = static_cast<u8*>(XRRAM_Alloc(HOT_PLUG_BUFFER_SECTORS, &sectors, 1));
  hot_request = alloc_physical_request();
  hot_logical = nullptr;
  ASSERT_TRUE(hot_plug_buffer && hot_request);
  hot_request->priority = 7;
  hot_request->scsi_lun = 3;
  const u32 physicals = physical_requests_available(), logicals = logical_requests_available();
  std::atomic<bool> done{false};
  run_task(TASK_PAL_EVENT, [&] {
    PAL_CO_GetExpanderParams(28);
    done = true;
  });
  ASSERT_GE(zktest::run_sleeper(*kernel_, task[TASK_PAL_EVENT].handle, [&] { return done.load(); }, 100000), 0);
  EXPECT_EQ(entry(28).NumPhys, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive_params[28].inquiry_data + 16), 9), "ZKS-EXP-A");
  std::vector<physical_request*> used = smp_requests();
  EXPECT_EQ(used.size(), 2u + 3u + 3u);
  for (physical_request* r : used) EXPECT_EQ(r, hot_request);
  EXPECT_EQ(hot_logical, thread_logical[TASK_PAL_EVENT]);
  EXPECT_EQ(physical_requests_available(), physicals);
  EXPECT_EQ(logical_requests_available(), logicals);
  EXPECT_EQ(hot_request->priority, 0) << "sanitized";
  EXPECT_EQ(hot_request->scsi_lun, 0);
  EXPECT_EQ(hot_request->request_type, 0);
  free_physical_request(hot_request);
  XRRAM_Free(sectors);
  hot_request = nullptr;
  hot_plug_buffer = nullptr;
  hot_logical = nullptr;
}

TEST_F(SasLink, FailedFunctionsLeaveWhatTheyWouldHaveSet) {
  X& x = add_expander(28, 4);
  x.set_identity(identity("ZKS-EXP-A"));
  x.set_enclosure_id(kNaa5);
  x.set_function_result(X::kReportGeneral, X::kFunctionFailed);
  entry(28).NumPhys = 9;
  run([] { PAL_CO_GetExpanderParams(28); });
  // Without REPORT GENERAL: no phys, but the identification is read; the
  // enclosure identifier is then 0 and not taken.
  EXPECT_EQ(entry(28).NumPhys, 0);
  EXPECT_EQ(x.requests(X::kReportManufacturer), 1u);
  EXPECT_EQ(x.requests(X::kDiscover), 0u);
  EXPECT_EQ(x.requests(X::kReportPhyErrorLog), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive_params[28].inquiry_data + 16), 9), "ZKS-EXP-A");
  EXPECT_FALSE(entry(28).DevFlags & PAL_DEVFLAG_BOX_ID_VALID);

  // Without the manufacturer information: the identification, the record's
  // enclosure identifier and the expanders per box stay.
  x.set_function_result(X::kReportGeneral, X::kAccepted);
  x.set_function_result(X::kReportManufacturer, X::kFunctionFailed);
  x.set_identity(identity(two_expander_box_products[1]));
  mgmt(28).BoxID = 0x1234;
  mgmt(28).ExpandersPerBox = 2;
  X::Phy ph;
  ph.slot = 0;
  ph.connector_element = 6;
  x.update_phy(0, ph);
  x.set_function_result(X::kReportPhyErrorLog, X::kFunctionFailed);
  mgmt(28).Phy[1].InvalidDwordBase = 5;
  mgmt(28).Phy[1].InvalidDwordTime = 1234;
  run([] { PAL_CO_GetExpanderParams(28); });
  EXPECT_EQ(entry(28).NumPhys, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive_params[28].inquiry_data + 16), 9), "ZKS-EXP-A");
  EXPECT_EQ(mgmt(28).BoxID, 0x1234u);
  EXPECT_EQ(mgmt(28).ExpandersPerBox, 2);
  EXPECT_EQ(mgmt(28).Phy[0].Bay, 6);
  EXPECT_EQ(mgmt(28).Phy[1].InvalidDwordBase, 0u);
  EXPECT_EQ(mgmt(28).Phy[1].InvalidDwordTime, 1234u) << "the time stays";

  // With it: a two-expander box.
  x.set_function_result(X::kReportManufacturer, X::kAccepted);
  mgmt(28).ExpandersPerBox = 0;
  run([] { PAL_CO_GetExpanderParams(28); });
  EXPECT_EQ(mgmt(28).ExpandersPerBox, 2);
}

TEST_F(SasLink, ZoningIsReportedOnlyWithAResponseLength) {
  X& x = add_expander(28, 2);
  x.set_zoning(true);
  x.set_response_length_zero(true);
  run([] { PAL_CO_GetExpanderParams(28); });
  EXPECT_EQ(expander_zoning_enabled, 0);
  EXPECT_EQ(said("reports zoning enabled"), 0u);
  x.set_response_length_zero(false);
  run([] { PAL_CO_GetExpanderParams(28); });
  EXPECT_EQ(expander_zoning_enabled, 1);
  EXPECT_EQ(said("Expander D028 reports zoning enabled"), 1u);
}

TEST_F(SasLink, SwitchExpandersTakePortNamesAndLoseTheirEnclosureIdentifier) {
  X& x = add_expander(28, 2);
  x.set_identity(identity("SWITCH-ZK8"));
  x.set_enclosure_id(0x3000000000000001ull);  // not NAA 5
  X::Phy ph;
  ph.port_name = ('A' << 8) | '3';
  ph.connector_type = 0x21;
  ph.connector_element = 2;
  ph.slot = 11;
  x.update_phy(1, ph);
  mgmt(28).BoxID = 0x99;
  run([] { PAL_CO_GetExpanderParams(28); });
  EXPECT_TRUE(entry(28).DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER);
  EXPECT_EQ(mgmt(28).BoxID, 0u);
  EXPECT_EQ(mgmt(28).Phy[1].PortName, ('A' << 8) | '3');
  EXPECT_EQ(mgmt(28).Phy[1].ConnectorType, 0x21);
  EXPECT_EQ(mgmt(28).Phy[1].ConnectorElementIndex, 2);
  EXPECT_EQ(mgmt(28).Phy[1].Bay, 11) << "the slot, whatever the connector";
  EXPECT_EQ(mgmt(28).SplitTable, nullptr);
}

TEST_F(SasLink, SplitBackplaneGroupsOverflowOnceAndKeepOneTable) {
  X& x = add_expander(28, 8);
  x.set_identity(identity(split_backplane_products[1]));
  for (u16 p = 0; p < 8; ++p) {
    X::Phy ph;
    ph.group = 3;
    ph.slot = static_cast<u8>(10 + p);
    ph.port_name = static_cast<u16>(('P' << 8) | ('0' + p));
    ph.connector_type = 0x20;
    ph.connector_element = static_cast<u8>(p);
    x.update_phy(p, ph);
  }
  run([] { PAL_CO_GetExpanderParams(28); });
  const PALMgmtDevice& m = mgmt(28);
  EXPECT_EQ(said("Exp 28 is SPLIT_BP_CAPABLE"), 1u);
  EXPECT_EQ(said("ALERT: Invalid Wicket Configuration, Running in Limited functionality mode.  Group ID: 3"), 1u);
  EXPECT_FALSE(m.SpecialFlags & MGMT_SPECIAL_SPLIT_BACKPLANE) << "cleared at the fifth phy of the group";
  ASSERT_NE(m.SplitTable, nullptr);
  const u8* t = reinterpret_cast<const u8*>(m.SplitTable);
  for (u32 p = 0; p < 5; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(t[SPLIT_BP_GROUP + p], 3) << "the fifth phy too";
    EXPECT_EQ(t[SPLIT_BP_BAY + p], 10 + p);
    EXPECT_EQ(m.Phy[p].PortName, ('P' << 8) | ('0' + p));
    EXPECT_EQ(m.Phy[p].ConnectorType, 0) << "no connector fields";
  }
  for (u32 p = 5; p < 8; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(t[SPLIT_BP_GROUP + p], 0) << "a plain expander's phy from here";
    EXPECT_EQ(m.Phy[p].ConnectorType, 0x20);
    EXPECT_EQ(m.Phy[p].Bay, 10 + p);
  }
  for (u32 i = 0; i < SPLIT_BP_BOX_MAP_ENTRIES; ++i) EXPECT_EQ(t[SPLIT_BP_BOX_MAP + i], 0xFF);

  // Read again (a disk arrived behind it), with the groups now valid: the
  // same table, its box map unassigned again, the flag back.
  PALSplitTable* before = m.SplitTable;
  std::memset(reinterpret_cast<u8*>(m.SplitTable) + SPLIT_BP_BOX_MAP, 1, SPLIT_BP_BOX_MAP_ENTRIES);
  for (u16 p = 0; p < 8; ++p) x.phy(p).group = static_cast<u8>(p / 2);
  run([] { PAL_CO_GetExpanderParams(28); });
  EXPECT_EQ(m.SplitTable, before);
  EXPECT_TRUE(m.SpecialFlags & MGMT_SPECIAL_SPLIT_BACKPLANE);
  for (u32 i = 0; i < SPLIT_BP_BOX_MAP_ENTRIES; ++i) EXPECT_EQ(t[SPLIT_BP_BOX_MAP + i], 0xFF);
  for (u32 p = 0; p < 8; ++p) EXPECT_EQ(t[SPLIT_BP_GROUP + p], p / 2);
  EXPECT_EQ(said("Group ID:"), 1u);

  // Behind an external connector it is no split backplane.
  mgmt(28).SpecialFlags = 0;
  entry(28).External = 1;
  run([] { PAL_CO_GetExpanderParams(28); });
  EXPECT_FALSE(m.SpecialFlags & MGMT_SPECIAL_SPLIT_BACKPLANE);
  EXPECT_EQ(said("SPLIT_BP_CAPABLE"), 2u);
}

TEST_F(SasLink, AnExpanderWithMoreThan128PhysIsReadAs128) {
  X& x = add_expander(28, 200);
  x.phy(199).vacant = true;
  run([] { PAL_CO_GetExpanderParams(28); });
  EXPECT_EQ(entry(28).NumPhys, 128);
  std::vector<u8> asked = x.phys_asked(X::kDiscover);
  ASSERT_EQ(asked.size(), 128u);
  EXPECT_EQ(asked.back(), 127);
  EXPECT_EQ(x.phys_asked(X::kReportPhyErrorLog).size(), 128u);
}

}  // namespace
}  // namespace sas_link
