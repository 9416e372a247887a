// The bridge queries over the host driver's copies of the configuration
// spaces, and the report of PCIe errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "halapi/bridge.h"
#include "halapi/hal_services.h"
#include "project_marlow/lockup.h"
#include "support/firmware_unit.h"

namespace {

// Plants known values in two 256-byte configuration spaces held in raid_resource_inf and checks
// that the bridge queries return them. SetUp starts a kernel and refills both copies before each
// test, so a test may edit the bytes in place without disturbing the next. Some tests use this to
// damage a capability list, or to show that an identity once read is not read again. The last test
// leaves the copies alone: it calls the error entry and looks at the kernel log and the lockup
// globals.
void put16(u8* c, u32 at, u16 v) { memcpy(c + at, &v, 2); }
void put32(u8* c, u32 at, u32 v) { memcpy(c + at, &v, 4); }

// The controller: a power-management capability at 0x40 and a PCI Express
// capability at 0x50; the second device: PCI Express at 0x60.
void fill_configs() {
  u8* c = raid_resource_inf.adapters[0].config_space;
  memset(c, 0, 256);
  put16(c, 0x00, 0x8086);
  put16(c, 0x02, 0x1c04);
  put16(c, 0x04, 0x0006);
  // Status bit 4 announces a capability list. The "no capability list" case clears just this word
  // and leaves the list itself in place.
  put16(c, 0x06, 0x0010);
  c[0x08] = 5;
  c[0x09] = 0x00, c[0x0A] = 0x04, c[0x0B] = 0x01;
  put16(c, 0x2C, 0x1EA7);
  put16(c, 0x2E, 0x3311);
  // The walk starts here: 0x40 holds id 0x01 with next 0x50, and 0x50 holds id 0x10 with next 0,
  // which ends the list.
  c[0x34] = 0x40;
  c[0x40] = 0x01, c[0x41] = 0x50;
  put16(c, 0x42, 0xC803);
  put16(c, 0x44, 0x0008);
  c[0x47] = 0x5A;
  c[0x50] = 0x10, c[0x51] = 0x00;
  put16(c, 0x52, 0x0002);
  put32(c, 0x54, 0x8000);
  put16(c, 0x58, 0x2810);
  put16(c, 0x5A, 0x0010);
  put32(c, 0x5C, 0x00023C11);
  put16(c, 0x60, 0x0040);
  put16(c, 0x62, 0x1011);

  u8* d = raid_resource_inf.cache_config_space;
  memset(d, 0, 256);
  put16(d, 0x06, 0x0010);
  d[0x34] = 0x60;
  d[0x60] = 0x10;
  put32(d, 0x64, 0x1234);
  put16(d, 0x68, 0x55);
  put16(d, 0x6A, 0x66);
  put32(d, 0x6C, 0x777);
  put16(d, 0x70, 0x88);
  put16(d, 0x72, 0x99);
}

class Bridge : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override {
    start_kernel(50);
    fill_configs();
  }
};

TEST_F(Bridge, InfoComesFromTheConfigurationCopies) {
  hal_bridge_info i;
  EXPECT_EQ(HAL_API_Bridge_GetInfo(&i), 0);
  EXPECT_EQ(i.vendor_id, 0x8086);
  EXPECT_EQ(i.device_id, 0x1c04);
  EXPECT_EQ(i.status, 0x0010);
  EXPECT_EQ(i.revision_id, 5);
  EXPECT_EQ(i.class_code[2], 0x01);
  EXPECT_EQ(i.subsystem_vendor_id, 0x1EA7);
  EXPECT_EQ(i.subsystem_id, 0x3311);
  EXPECT_EQ(i.pm_cap_id, 0x01);
  EXPECT_EQ(i.pm_capabilities, 0xC803);
  EXPECT_EQ(i.pm_control_status, 0x0008);
  EXPECT_EQ(i.pm_data, 0x5A);
  EXPECT_EQ(i.pcie_cap_id, 0x10);
  EXPECT_EQ(i.pcie_capabilities, 0x0002);
  // Fields are found relative to the capability: link_status, for example, lies 0x12 past it, so
  // 0x50 + 0x12 = 0x62, where 0x1011 was planted.
  EXPECT_EQ(i.pcie.device_capabilities, 0x8000u);
  EXPECT_EQ(i.pcie.device_control, 0x2810);
  EXPECT_EQ(i.pcie.link_capabilities, 0x00023C11u);
  EXPECT_EQ(i.pcie.link_status, 0x1011);
  EXPECT_EQ(i.dev2_pcie.device_capabilities, 0x1234u);
  EXPECT_EQ(i.dev2_pcie.device_status, 0x66);
  EXPECT_EQ(i.dev2_pcie.link_capabilities, 0x777u);
  EXPECT_EQ(i.dev2_pcie.link_status, 0x99);
}

// Capabilities that cannot be found leave their fields 0.
TEST_F(Bridge, MissingOrDamagedCapabilityListsLeaveZeros) {
  // The looping case turns the entry at 0x40 into id 0x05 pointing at itself, so neither wanted id
  // is reached and the walk must stop by its own bound. With 0xFC the walk starts in the last four
  // bytes, which are zero.
  struct Case {
    const char* name;
    void (*edit)(u8* c);
  };
  const Case cases[] = {
      {"no capability list", [](u8* c) { put16(c, 0x06, 0); }},
      {"a list that loops", [](u8* c) { c[0x40] = 0x05, c[0x41] = 0x40; }},
      {"a pointer past the end", [](u8* c) { c[0x34] = 0xFC; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Refilled for each case, or the damage of the previous one would remain.
    fill_configs();
    k.edit(raid_resource_inf.adapters[0].config_space);
    hal_bridge_info i;
    // A missing capability is no failure: the call still returns 0 and the header fields are still
    // filled.
    EXPECT_EQ(HAL_API_Bridge_GetInfo(&i), 0);
    EXPECT_EQ(i.vendor_id, 0x8086);
    EXPECT_EQ(i.pm_cap_id, 0);
    EXPECT_EQ(i.pcie_cap_id, 0);
    EXPECT_EQ(i.pcie.link_status, 0);
  }
}

TEST_F(Bridge, IdentitiesAreReadOnceAndKept) {
  // The id from offset 0x2E forms the upper half and the vendor from 0x2C the lower: 0x3311 and
  // 0x1EA7 give 0x33111EA7.
  EXPECT_EQ(GetPCISubsystemID(), 0x33111EA7u);
  EXPECT_EQ(GetPCIDeviceID(), 0x1c048086u);
  put16(raid_resource_inf.adapters[0].config_space, 0x2E, 0x3301);
  put16(raid_resource_inf.adapters[0].config_space, 0x02, 0x8c04);
  EXPECT_EQ(GetPCISubsystemID(), 0x33111EA7u);
  EXPECT_EQ(GetPCIDeviceID(), 0x1c048086u);

  // The parameters cannot be had until SetInitPCIParams has run; until then the query returns -1.
  u32 speed = 7, emphasis = 7;
  EXPECT_EQ(GetInitPCIParams(&speed, &emphasis), -1);
  SetInitPCIParams(2, 1);
  EXPECT_EQ(GetInitPCIParams(&speed, &emphasis), 0);
  EXPECT_EQ(speed, 2u);
  EXPECT_EQ(emphasis, 1u);
}

TEST_F(Bridge, PcieErrorsAreReportedAndAFatalOneStops) {
  uint64_t seq = kernel_->klog().next_seq();
  // The summary line shows the two masks combined: 0x10 | 0x80 = 0x90 and 0x40000 | 0x100000 =
  // 0x140000. The lines for the third argument come before those for the second.
  HAL_CO_Bridge_Error(0, 0x10 | 0x80, 0x40000 | 0x100000);
  std::vector<std::string> lines;
  for (auto& l : kernel_->klog().lines_since(seq)) lines.push_back(l.text);
  std::vector<std::string> want = {"ALERT: PCIe Error: Malformed TLP",
                                   "ALERT: PCIe Error: Unsupported request received",
                                   "ALERT: PCIe Error: Data link protocol error", "ALERT: PCIe Error: BAD DLLP",
                                   "ll_status: 0x00000090   tl_status:0x00140000"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(current_lockup_code, 0u);

  // A first argument of 1 makes the same kind of error stop the firmware; with 0 above, the lockup
  // code stayed 0.
  EXPECT_EQ(lockup_of([] { HAL_CO_Bridge_Error(1, 0x10, 0); }), static_cast<u32>(HAL_PCI_ERROR));
  EXPECT_EQ(current_lockup_detail, 0x10u);
}

}  // namespace
