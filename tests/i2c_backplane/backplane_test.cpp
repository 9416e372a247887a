// The board's I2C backplanes and their drive carriers on a booted AHCI
// machine with the cache module: the boxes discovery builds from the
// backplane NVRAMs and the carriers, the NVRAM faults that fall back to four
// bays, the box numbers carriers report, the maps hot-plug keeps, install
// settling and the carrier register operations. Discovery is run again as a
// firmware task after the models are changed, on one boot per fixture.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "core/drive_params.h"
#include "encl/encl_services.h"
#include "encl/i2c_backplane.h"
#include "hw/board/board.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "parse/recover_internal.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "support/as_task.h"
#include "support/cache_fixture.h"
#include "tasks/task.h"

namespace {

class Backplane : public zktest::CacheModuleTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::backplane_machine(6);
    ASSERT_EQ(boot_with(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }

  // Runs f as a firmware task (the background task's place).
  void as_task(const std::function<void()>& f, u32 id = TASK_BKGND) {
    ASSERT_TRUE(zktest::run_as_task(kernel(), id, f, "backplane-test"));
  }
  // Discovery of the I2C boxes again, from cleared records.
  void rebuild() {
    as_task([] {
      {
        OS_global_lock_guard g;
        clear_sas_enclosures(2);
      }
      init_i2c_enclosure();
    });
  }
  // Changes a model with the I2C engine held.
  void with_models(const std::function<void(zksim::Machine&)>& f) {
    asic().with_i2c([&](zksim::I2cEngine&) {
      f(sim().machine());
      return 0;
    });
  }
  // The NVRAM image of a side, its sum made good again unless `keep_sum`.
  void nvram(int side, const std::function<void(uint8_t*)>& edit, bool keep_sum = false) {
    with_models([&](zksim::Machine& m) {
      uint8_t* d = m.backplane_nvram(side)->data();
      edit(d);
      if (keep_sum) return;
      uint8_t sum = 0;
      for (int i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + d[i]);
      d[127] = static_cast<uint8_t>(-sum);
    });
  }
  uint8_t carrier_reg(int side, int bay, int reg) {
    uint8_t v = 0;
    with_models([&](zksim::Machine& m) { v = m.carrier(side, bay)->regs()[reg]; });
    return v;
  }
  void set_carrier_reg(int side, int bay, int reg, uint8_t value) {
    with_models([&](zksim::Machine& m) { m.carrier(side, bay)->regs()[reg] = value; });
  }
  static drive_parms& drive(u32 d) { return drive_params[d]; }
  static sas_enclosure_box& box(u32 b) { return sas_enclosure[b]; }
};

// Boot: each side's backplane becomes a box of four bays, managed over I2C,
// its carriers giving the drives their handles, bays and versions; the
// handle and bay tables.
TEST_F(Backplane, DiscoveryBuildsABoxPerConnector) {
  EXPECT_TRUE(klog_has("INFO: Resetting I2C bus 1"));
  EXPECT_TRUE(klog_has("INFO: Resetting I2C bus 2"));
  EXPECT_EQ(isI2Cbackplane(), 1u);
  EXPECT_EQ(i2c_backplane_id, 0x0100);
  struct Expect {
    u8 int_conn, first, group;
    u16 port;
    u64 present;
  };
  const Expect boxes[2] = {{1, 0, 3, 0x3149, 0x0F}, {2, 4, 3, 0x3249, 0x03}};  // "1I", "2I"
  for (u32 b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    const sas_enclosure_box& r = box(b);
    EXPECT_EQ(r.in_use, 1);
    EXPECT_EQ(r.protocol, ENCL_MGMT_I2C_BACKPLANE);
    EXPECT_EQ(r.int_conn, boxes[b].int_conn);
    EXPECT_EQ(r.first_bay_index, boxes[b].first);
    EXPECT_EQ(r.group_id, boxes[b].group);
    EXPECT_EQ(r.port_id, boxes[b].port);
    EXPECT_EQ(r.bay_count, 4);
    EXPECT_EQ(r.box_on_port, 1);
    EXPECT_EQ(r.num_seps, 1);
    EXPECT_EQ(r.num_fans + r.num_power_supplies + r.num_temp_sensors, 0);
    ASSERT_LT(r.active_iom, 2);
    EXPECT_EQ(r.active_sep, I2C_VIRTUAL_SEP);
    EXPECT_EQ(r.drive_present_map, boxes[b].present);
    EXPECT_EQ(r.drive_install_map, boxes[b].present);
    EXPECT_NE(r.status_record, nullptr);
  }
  // Drives 0-5 in bays 1-4 of box 0 and 1-2 of box 1; 6 and 7 have no
  // carrier but keep their place.
  for (u32 d = 0; d < 8; ++d) {
    SCOPED_TRACE(d);
    const drive_parms& p = drive(d);
    EXPECT_EQ(p.box_index, d / 4);
    EXPECT_EQ(p.phys_bay_in_box, d % 4 + 1);
    if (d < 6) {
      EXPECT_EQ(p.i2c_device_id, (d < 4 ? 11 : 15) + d);
      EXPECT_EQ(p.drive_installed, 1);
      EXPECT_EQ(p.vc_fw_version, 5);
      EXPECT_EQ(p.vc_bootloader_fw_version, 7);
      EXPECT_EQ(p.vc_carrier_type, 1);
    } else {
      EXPECT_EQ(p.i2c_device_id, I2C_NO_CARRIER);
    }
  }
  EXPECT_EQ(drive(I2C_VIRTUAL_SEP).box_index, 255);
  std::string bus0 = run("bus 0");
  for (const char* line : {"connector 1I", "management_kind 4", "bay_count 4", "box_on_port 1", "drive_map 0f000000"})
    EXPECT_NE(bus0.find(line), std::string::npos) << line << " in\n" << bus0;

  // Built again over the records (a re-initialisation): the same boxes, one
  // IO module each.
  as_task([] { init_i2c_enclosure(); });
  for (u32 b = 0; b < 2; ++b) {
    EXPECT_EQ(box(b).num_iom, 1);
    EXPECT_EQ(box(b).active_sep, I2C_VIRTUAL_SEP);
    EXPECT_EQ(box(b).drive_install_map, boxes[b].present);
  }

  // The handle and bay tables.
  struct Case {
    u32 box, bay, group, handle;
  };
  const Case cases[] = {{1, 6, 2, 24}, {0, 6, 3, 255}, {0, 1, 3, 11}, {0, 8, 2, 18}, {1, 4, 3, 22},
                        {2, 1, 3, 255}, {0, 0, 3, 255}, {0, 9, 2, 255}, {0, 1, 4, 255}, {1, 5, 1, 255}};
  for (const Case& c : cases)
    EXPECT_EQ(i2c_box_index_bay_to_handle(c.box, c.bay, c.group), c.handle) << c.box << " " << c.bay << " " << c.group;
  EXPECT_EQ(validate_vesta_carrier_handle(10), 0u);
  EXPECT_EQ(validate_vesta_carrier_handle(11), 1u);
  EXPECT_EQ(validate_vesta_carrier_handle(26), 1u);
  EXPECT_EQ(validate_vesta_carrier_handle(27), 0u);
  EXPECT_EQ(get_i2c_bay_numbering(18), 8u);
  EXPECT_EQ(get_i2c_bay_numbering(19), 1u);
  uint64_t seq = mark();
  EXPECT_EQ(get_i2c_bay_numbering(27), 0u);
  EXPECT_TRUE(has_since(seq, "ALERT: get_i2c_bay_numbering is returning a bay number of 0. i2c_handle = 27"));
}

// NVRAM faults: every one leaves four bays to probe; a good image gives its
// own count.
TEST_F(Backplane, NvramFaultsFallBackToFourBays) {
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> edit;
    bool bad_sum;
    u8 bays;
    std::vector<std::string> alerts;
  };
  auto id = [](u16 v, u8 bays) {
    return [v, bays](uint8_t* d) {
      d[2] = static_cast<uint8_t>(v >> 8);
      d[3] = static_cast<uint8_t>(v);
      d[5] = bays;
    };
  };
  const Case cases[] = {
      {"lowest valid id", id(0x0080, 3), false, 3, {}},
      {"highest valid id", id(0xFFFE, 3), false, 3, {}},
      {"id too low", id(0x0040, 3), false, 4, {"ALERT: init_i2c_enclosure: Invalid backplane ID. id = 0x0040"}},
      {"id all ones", id(0xFFFF, 3), false, 4, {"ALERT: init_i2c_enclosure: Invalid backplane ID. id = 0xFFFF"}},
      {"six bays",
       id(0x0100, 6),
       false,
       4,
       {"ALERT: init_i2c_enclosure: Bad bay count -- internal_port_cnt = 0 bay_count = 6",
        "ALERT: init_i2c_enclosure: Adjusting bay count to 4"}},
      {"no bays", id(0x0100, 0), false, 4, {"internal_port_cnt = 0 bay_count = 0"}},
      {"bad sum", id(0x0100, 3), true, 4, {"ALERT: init_i2c_enclosure: Bad check sum of NVRAM. handle = 9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvram(0, c.edit, false);
    if (c.bad_sum) nvram(0, [](uint8_t* d) { ++d[127]; }, true);
    uint64_t seq = mark();
    rebuild();
    EXPECT_EQ(box(0).in_use, 1);
    EXPECT_EQ(box(0).bay_count, c.bays);
    for (const std::string& a : c.alerts) EXPECT_TRUE(has_since(seq, a)) << a;
    EXPECT_EQ(c.alerts.empty(), !has_since(seq, "init_i2c_enclosure:"));
    // The other side is untouched by the first side's image.
    EXPECT_EQ(box(1).bay_count, 4);
  }
  // The id of the last image read is kept.
  EXPECT_EQ(i2c_backplane_id, 0x0100);

  // An NVRAM that answers its probe but not the whole image.
  device_faults(1, 0xA0, [](zksim::I2cFaults& f) { f.unreadable_from = 64; });
  uint64_t seq = mark();
  rebuild();
  EXPECT_TRUE(has_since(seq, "ALERT: init_i2c_enclosure: Error reading NVRAM handle = 9"));
  EXPECT_EQ(box(0).bay_count, 4);

  // No NVRAM at all: no box, the next connector is still built.
  device_faults(1, 0xA0, [](zksim::I2cFaults& f) { f.absent = true; });
  seq = mark();
  rebuild();
  EXPECT_TRUE(has_since(seq, "ALERT: No Backplane NVRAM found on I2C for Internal connector 1"));
  EXPECT_EQ(box(0).in_use, 0);
  EXPECT_EQ(box(1).in_use, 1);
  EXPECT_NE(run("bus 0").find("management_kind 0"), std::string::npos);
}

// The box number the carriers report: the first valid one is the box's,
// an invalid one is only alerted, a different one is a mismatch named by
// the box's index.
TEST_F(Backplane, CarrierBoxNumbers) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4> reported;
    u8 box_on_port;
    std::vector<std::string> alerts;
  };
  const Case cases[] = {
      {"all agree", {2, 2, 2, 2}, 2, {}},
      {"invalid one", {1, 7, 1, 1}, 1, {"ALERT: Vesta Carrier in bay 2 reports invalid box number, 7"}},
      {"first invalid", {0, 3, 3, 3}, 3, {"ALERT: Vesta Carrier in bay 1 reports invalid box number, 0"}},
      {"mismatch", {1, 1, 2, 1}, 1, {"ALERT: Box 0 mismatch: Vesta Carrier in bay 3 reports 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int bay = 0; bay < 4; ++bay) set_carrier_reg(0, bay, VC_BOX_NUMBER_REG, c.reported[bay]);
    uint64_t seq = mark();
    rebuild();
    EXPECT_EQ(box(0).box_on_port, c.box_on_port);
    for (const std::string& a : c.alerts) EXPECT_TRUE(has_since(seq, a)) << a;
    EXPECT_EQ(c.alerts.empty(), !has_since(seq, "Vesta Carrier"));
    // Drives stay in their bays whatever the carriers report.
    for (u32 d = 0; d < 4; ++d) EXPECT_EQ(drive(d).i2c_device_id, 11 + d);
  }
}

// Hot-plug: a pulled drive leaves both maps and its carrier fields but
// keeps its place; put back, its carrier is read again.
TEST_F(Backplane, PullAndInsertKeepTheMaps) {
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(eventually([] { return drive(1).i2c_device_id == I2C_NO_CARRIER; }));
  EXPECT_EQ(box(0).drive_present_map, 0x0Du);
  EXPECT_EQ(box(0).drive_install_map, 0x0Du);
  EXPECT_EQ(drive(1).drive_installed, 0);
  EXPECT_EQ(drive(1).vc_fw_version, 0);
  EXPECT_EQ(drive(1).box_index, 0);
  EXPECT_EQ(drive(1).phys_bay_in_box, 2);
  EXPECT_NE(run("bus 0").find("drive_map 0d000000"), std::string::npos);

  set_carrier_reg(0, 1, VC_FW_VERSION_REG, 9);
  ASSERT_EQ(run("insert 1"), "ok\n");
  ASSERT_TRUE(eventually([] { return drive(1).i2c_device_id == 12; }));
  EXPECT_EQ(box(0).drive_present_map, 0x0Fu);
  EXPECT_EQ(box(0).drive_install_map, 0x0Fu);
  EXPECT_EQ(drive(1).drive_installed, 1);
  EXPECT_EQ(drive(1).vc_fw_version, 9);
  EXPECT_EQ(drive(1).phys_bay_in_box, 2);

  // PHY 5: bit 1 of box 1's maps.
  ASSERT_EQ(run("pull 5"), "ok\n");
  ASSERT_TRUE(eventually([] { return drive(5).i2c_device_id == I2C_NO_CARRIER; }));
  EXPECT_EQ(box(1).drive_present_map, 0x01u);
  EXPECT_EQ(box(1).drive_install_map, 0x01u);
  EXPECT_EQ(drive(5).box_index, 1);
}

// A drive whose path does not name exactly one controller PHY 0-7 is
// refused; a hot add on a connector without an I2C box leaves the drive in
// no box.
TEST_F(Backplane, HotPlugRefusals) {
  PALDeviceInfo_t& e = PALMGR.PALDeviceInfo[2];
  u32& phys = e.Path[e.ActivePath % PAL_MAX_PATHS].CtlrPhyMap;
  ASSERT_EQ(phys, 1u << 2) << "an AHCI drive's path names its one PHY";
  for (u32 bad : {0x0Cu, 0u, 0x100u}) {
    SCOPED_TRACE(bad);
    const u32 kept = phys;
    phys = bad;
    uint64_t seq = mark();
    as_task([] { i2c_update_enclosure_drive_presentmap(2, 1); });
    phys = kept;
    char text[96];
    snprintf(text, sizeof text, "i2c_update_enclosure_drive_presentmap: bad CtlrPhyMap..  CtlrPhyMap = 0x%08X", bad);
    EXPECT_TRUE(has_since(seq, text));
    EXPECT_EQ(box(0).drive_present_map, 0x0Fu);
    EXPECT_EQ(box(0).drive_install_map, 0x0Fu);
    EXPECT_EQ(drive(2).i2c_device_id, 13);
  }

  // Without box 1, an add on PHY 5 finds no box: no map of any box changes.
  box(1).in_use = 0;
  const u64 maps[2] = {box(0).drive_present_map, box(1).drive_present_map};
  as_task([] { i2c_update_enclosure_drive_presentmap(5, 2); }, TASK_PAL_EVENT);
  EXPECT_EQ(drive(5).box_index, 255);
  EXPECT_EQ(drive(5).i2c_device_id, I2C_NO_CARRIER);
  EXPECT_EQ(box(0).drive_present_map, maps[0]);
  EXPECT_EQ(box(1).drive_present_map, maps[1]);
  box(1).in_use = 1;
  // With it, the add finds the carrier again.
  as_task([] { i2c_update_enclosure_drive_presentmap(5, 2); }, TASK_PAL_EVENT);
  EXPECT_EQ(drive(5).box_index, 1);
  EXPECT_EQ(drive(5).i2c_device_id, 20);
  EXPECT_EQ(drive(5).phys_bay_in_box, 2);

  // A carrier that does not answer the add.
  device_faults(2, 0xD2, [](zksim::I2cFaults& f) { f.absent = true; });
  uint64_t seq = mark();
  as_task([] { i2c_update_enclosure_drive_presentmap(5, 2); }, TASK_PAL_EVENT);
  EXPECT_TRUE(has_since(seq, "i2c_update_enclosure_drive_presentmap: error reading VC_I2C_ADDRESS_REG, D005"));
  EXPECT_EQ(drive(5).i2c_device_id, I2C_NO_CARRIER);
  EXPECT_EQ(box(1).drive_present_map, 0x03u);
}

// Install settling: a carrier that newly answers in an empty bay is taken
// in no sooner than 3001 ticks after it was first seen.
TEST_F(Backplane, InstallSettlingWaits) {
  constexpr u32 kDrive = 6, kBay = 2;  // box 1, bay 3
  const u64 bit = u64{1} << kBay;      // the settling map counts the box's bays from 0
  // Drive 7's bay names no handle of the box's group.
  drive(7).phys_bay_in_box = 9;
  uint64_t seq = mark();
  as_task([] { check_i2c_drive_install_state(1); });
  EXPECT_EQ(da_install_transition_time[kDrive], 0u);
  EXPECT_TRUE(has_since(seq,
                        "check_i2c_drive_install_state: bad handle from i2c_box_index_bay_to_handle: box_index = 1 "
                        "i = 3 drive = 7 bay = 9 group_id = 3"));
  with_models([](zksim::Machine& m) { m.carrier(1, kBay)->set_empty_tray(true); });
  as_task([] { check_i2c_drive_install_state(1); });
  const u32 start = da_install_transition_time[kDrive];
  ASSERT_NE(start, 0u);
  // Firmware time moved by firmware tasks' sleeps (a host thread's sleep
  // may overrun): half way first, then to `ticks` after the start, where the
  // task checks. A sleep can end on the jiffy before the firmware's tick
  // counter has counted it, so the sleep goes on until the counter is there.
  auto sleep_to = [&](u32 ticks) {
    for (u32 at = OS_time_get(); at - start < ticks; at = OS_time_get()) OS_sleep(ticks - (at - start));
  };
  auto check_at = [&](u32 ticks) {
    as_task([&] { sleep_to(ticks / 2); });
    u32 now = 0;
    as_task([&] {
      sleep_to(ticks);
      now = OS_time_get();
      check_i2c_drive_install_state(1);
    });
    return now - start;
  };
  ASSERT_LT(check_at(2950), I2C_INSTALL_SETTLE_TICKS);
  EXPECT_EQ(drive(kDrive).i2c_device_id, I2C_NO_CARRIER);
  EXPECT_EQ(box(1).drive_link_missing_map & bit, 0u);
  check_at(I2C_INSTALL_SETTLE_TICKS);
  EXPECT_EQ(drive(kDrive).i2c_device_id, 21);
  EXPECT_EQ(drive(kDrive).vc_fw_version, 5);
  EXPECT_EQ(drive(kDrive).phys_bay_in_box, 3);
  EXPECT_EQ(drive(kDrive).box_index, 1);
  EXPECT_EQ(box(1).drive_link_missing_map, bit);
}

// Register, write-protect and LED operations on the carriers.
TEST_F(Backplane, CarrierOperations) {
  u8 regs[VC_REGISTER_BLOCK] = {};
  u32 got = 0;
  as_task([&] { got = get_vesta_carrier_registers(4, regs); });
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(regs[VC_FW_VERSION_REG], 5);
  EXPECT_EQ(regs[VC_BOOTLOADER_VERSION_REG], 7);

  as_task([&] { got = vesta_carrier_write_protect(2, 1); });
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(carrier_reg(0, 2, VC_WRITE_PROTECT_REG), 1);
  as_task([&] { got = vesta_carrier_write_protect_box_bay(1, 2, 1); });
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(carrier_reg(1, 1, VC_WRITE_PROTECT_REG), 1);
  // Bays 5-8 are not behind the NVRAM at 0xA0; an I2C box's registers are
  // read by drive only.
  as_task([&] { got = vesta_carrier_write_protect_box_bay(0, 5, 1) + get_vesta_carrier_registers_box_bay(0, 1, regs); });
  EXPECT_EQ(got, 0u);

  // The diagnostics' patterns: (register 3, register 5); 0 and above 10
  // turn both off.
  const u8 patterns[12][2] = {{0, 0}, {0x01, 0}, {0x02, 0}, {0x10, 0}, {0x40, 0}, {0, 1},
                              {0, 2}, {0, 3},    {0, 4},    {0x08, 0}, {0x20, 0}, {0, 0}};
  for (u32 pattern = 0; pattern < 12; ++pattern) {
    SCOPED_TRACE(pattern);
    set_carrier_reg(0, 1, VC_LED_CONTROL_1, 0xFF);
    set_carrier_reg(0, 1, VC_LED_CONTROL_2, 0xFF);
    as_task([&] { got = test_write_led_control(1, pattern); });
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(carrier_reg(0, 1, VC_LED_CONTROL_1), patterns[pattern][0]);
    EXPECT_EQ(carrier_reg(0, 1, VC_LED_CONTROL_2), patterns[pattern][1]);
  }
  // Every present drive; one carrier not answering fails the whole.
  device_faults(2, 0xD2, [](zksim::I2cFaults& f) { f.absent = true; });
  as_task([&] { got = test_write_led_control(65535, 3); });
  EXPECT_EQ(got, 0u);
  for (int d = 0; d < 6; ++d)
    if (d != 5) {
      EXPECT_EQ(carrier_reg(d / 4, d % 4, VC_LED_CONTROL_1), 0x10) << d;
    }

  // A drive without a carrier handle; a drive beyond the board's bays in no
  // box (its box index is not used as an index).
  uint64_t seq = mark();
  as_task([&] { got = test_write_led_control(6, 1) + get_vesta_carrier_registers(6, regs); });
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(has_since(seq, "ERROR: test_write_led_control: bad handle.. handle = 255"));
  EXPECT_TRUE(has_since(seq, "ERROR: get_vesta_carrier_registers: bad handle.. handle = 255"));
  drive(20).box_index = 255;
  as_task([&] { got = get_vesta_carrier_registers(20, regs) + vesta_carrier_write_protect(20, 1); });
  EXPECT_EQ(got, 0u);

  // Register buffers: the event and error tasks' own, another task's from
  // the pool.
  u8* own = nullptr;
  u8* error_task = nullptr;
  u8* pooled = nullptr;
  as_task([&] { own = allocate_vc_registers(); }, TASK_PAL_EVENT);
  as_task([&] { error_task = allocate_vc_registers(); }, TASK_ERROR);
  as_task([&] {
    pooled = allocate_vc_registers();
    free_vc_registers(pooled);
  });
  EXPECT_EQ(own, hot_plug_vc_registers);
  EXPECT_EQ(error_task, err_task_vc_registers);
  EXPECT_NE(pooled, nullptr);
  EXPECT_NE(pooled, hot_plug_vc_registers);
}

}  // namespace
