// The drive carriers' tray data on a booted AHCI machine with the cache
// module and the board's I2C backplanes: the refresh record a new server
// serial writes and a hot plug leaves alone, the failure record a failed
// drive leaves (protected), the protection rules as a table of cases on one
// carrier, the EEPROM transfers split at the page boundary, a write that
// fails and leaves the stored record as it was, and the record's printout.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/i2c_backplane.h"
#include "encl/tray_data.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_api.h"
#include "management_client.h"
#include "monitor/mp_store.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "resource/mem.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "support/as_task.h"
#include "support/cache_fixture.h"
#include "tasks/task.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives 0 to 3 sit in bays 0 to 3 of side 1. The helpers look straight into the carrier model
// instead of asking the firmware, so a check does not depend on the code it checks. Bays count
// from 0 here but from 1 in the tray command and in the record: carrier 1 is "tray 1 2".
class TrayData : public zktest::CacheModuleTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::backplane_machine(4);
    ASSERT_EQ(boot_with(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // Callers use the locals that f fills as soon as this returns, so f has to have run to its end
  // by then. The ASSERT leaves only this helper when it fails; the test itself goes on.
  void as_task(const std::function<void()>& f) {
    ASSERT_TRUE(zktest::run_as_task(kernel(), TASK_BKGND, f, "tray-test"));
  }
  void with_carrier(int bay, const std::function<void(zksim::DriveCarrier&)>& f) {
    asic().with_i2c([&](zksim::I2cEngine&) {
      f(*sim().machine().carrier(0, bay));
      return 0;
    });
  }
  // Side 1's bay (0-3): its 250 record bytes, EEPROM page writes and
  // write protection.
  Bytes record(int bay) {
    // A copy, so a test can hold it against a later state of the same carrier. The EEPROM's last
    // six bytes lie past the record and are left out.
    Bytes r;
    with_carrier(bay, [&](zksim::DriveCarrier& c) { r.assign(c.eeprom(), c.eeprom() + TRAY_DATA_SIZE); });
    return r;
  }
  uint64_t writes(int bay) {
    uint64_t n = 0;
    with_carrier(bay, [&](zksim::DriveCarrier& c) { n = c.eeprom_page_writes(); });
    return n;
  }
  uint8_t protect(int bay) {
    uint8_t v = 0;
    with_carrier(bay, [&](zksim::DriveCarrier& c) { v = c.regs()[11]; });
    return v;
  }
  // Adds modulo 256. Byte 249 makes a whole record add up to 0: if the bytes before it sum to
  // 0x1F0, it holds 0x10.
  static uint8_t sum(const Bytes& r) {
    uint8_t s = 0;
    for (uint8_t b : r) s = static_cast<uint8_t>(s + b);
    return s;
  }
  // Pads with zeros: "SRV0001" is seven characters and nine zero bytes. The text must not exceed
  // 16 characters, or the copy runs past the buffer.
  static Bytes text16(const char* t) {
    Bytes b(16, 0);
    std::memcpy(b.data(), t, std::strlen(t));
    return b;
  }
  // Waits until the hot plug of a drive has been handled whole.
  bool hot_plug_done(u32 drive) {
    return zktest::eventually(kernel(), [drive] {
      // The last term is shared by all drives, so the spin-up of another drive holds this wait up
      // as well.
      return drive_params[drive].drive_present && drive_params[drive].erase_state != DRIVE_ERASE_STATE_HOT_PLUGGED &&
             hot_plug_spinup_drive == HOT_PLUG_NO_DRIVE;
    });
  }
};

TEST_F(TrayData, ANewServerSerialRefreshesEveryCarrierAndAnUnchangedOneIsLeftAlone) {
  // Counts are compared with those taken here, so page writes made during the boot do not matter.
  uint64_t before[4];
  for (int bay = 0; bay < 4; ++bay) before[bay] = writes(bay);
  ASSERT_NE(run("wellness serial SRV0001").find("ok"), std::string::npos);
  const u32 id = GetPCISubsystemID();
  for (int bay = 0; bay < 4; ++bay) {
    Bytes r = record(bay);
    SCOPED_TRACE(bay);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], 5) << "the carrier's firmware";
    EXPECT_EQ(r[2], 235);
    EXPECT_EQ(r[3], 4);
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 8),
              Bytes({uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)}));
    EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 12), Bytes({'5', '.', '0', '0'}));
    EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 28), text16("SRV0001"));
    // Bytes 28 to 248, which a failure record fills with volume, error, enclosure and drive data.
    // Byte 249 is left out because it is the checksum and seldom 0.
    EXPECT_EQ(Bytes(r.begin() + 28, r.begin() + 249), Bytes(221, 0)) << "a refresh holds the controller only";
    EXPECT_EQ(sum(r), 0);
    EXPECT_EQ(protect(bay), 0);
    EXPECT_EQ(writes(bay), before[bay] + 2) << "one write per EEPROM page";
  }
  // The dump at the end has to agree with the fields before it: 235 is eb and save reason 4 is 04.
  EXPECT_NE(run("tray 1 1").find("record_version 1 info_type 235 save_reason 4 failure_reason 0 fault_tolerance .. "
                                 "protected 0 sum ok writes " + std::to_string(before[0] + 2) + "\ntray 0: 01 05 eb 04"),
            std::string::npos)
      << run("tray 1 1");

  // The same serial again, and a hot plug of an unchanged carrier: read, not written.
  ASSERT_NE(run("wellness serial SRV0001").find("ok"), std::string::npos);
  ASSERT_EQ(run("pull 1"), "ok\n");
  // Without this wait hot_plug_done could see the drive as it was before the pull and return at
  // once, with the hot plug still to come.
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return !drive_params[1].drive_present; }));
  ASSERT_EQ(run("insert 1"), "ok\n");
  ASSERT_TRUE(hot_plug_done(1));
  EXPECT_EQ(writes(1), before[1] + 2);

  // A carrier that ran other firmware meanwhile is refreshed on its return.
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return !drive_params[1].drive_present; }));
  // Register 2 is the firmware version that the record keeps in its byte 1. It changes while the
  // drive is out, so the stored 5 no longer matches on return.
  with_carrier(1, [](zksim::DriveCarrier& c) { c.regs()[2] = 9; });
  ASSERT_EQ(run("insert 1"), "ok\n");
  ASSERT_TRUE(hot_plug_done(1));
  // Two page writes came from the new serial and two come from this refresh. The count is waited
  // for because the hot plug may be done before the record is written.
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return writes(1) == before[1] + 4; })) << writes(1);
  EXPECT_EQ(record(1)[1], 9);
  EXPECT_EQ(sum(record(1)), 0);
}

// Drives 0 to 2 form one RAID 5 volume, which gives the record its volume part: one volume holding
// the drive, three drives in it. The time set along with the serial ends up in bytes 225 to 228.
TEST_F(TrayData, AFailedDriveLeavesAProtectedFailureRecordThatARefreshKeeps) {
  ASSERT_NE(run("wellness serial SRV0001 time 2025-01-02 03:04:05").find("ok"), std::string::npos);
  ASSERT_NE(run("create 5 0,1,2 16M").find("created U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  u32 hard_reads = 0;
  as_task([&] {
    mp_add(1, 6, 3);  // hard read errors
    // The counter may not have started at 0, so its real value is kept and looked for in the
    // record, instead of the 3 just added.
    hard_reads = mp_get(1, 6, 0);
  });
  ASSERT_GE(hard_reads, 3u);
  ASSERT_EQ(run("fail 1"), "failed D001\n");
  // Relies on a save writing the record before it protects it. In the other order the read below
  // could meet a record only partly written.
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return protect(1) != 0; }));
  Bytes r = record(1);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[2], 236);
  EXPECT_EQ(r[3], 1);
  EXPECT_EQ(r[28], 1) << "volumes holding the drive";
  EXPECT_EQ(r[29], 3) << "drives of the largest";
  EXPECT_EQ(r[30] & 1, 1) << "the boot volume (the lowest in use)";
  EXPECT_EQ(Bytes(r.begin() + 32, r.begin() + 34), Bytes({0, 4}));
  EXPECT_EQ(Bytes(r.begin() + 34, r.begin() + 36), Bytes({'0', '5'}));
  EXPECT_EQ(Bytes(r.begin() + 36, r.begin() + 38), Bytes({0, 0}));
  // The record holds the strip in bytes, high byte first. A distribution factor of 256 blocks
  // would be 131072, stored as 00 02 00 00.
  const u32 strip = get_logical_data(0)->distribution_factor * 512u;
  EXPECT_EQ(Bytes(r.begin() + 40, r.begin() + 44),
            Bytes({uint8_t(strip >> 24), uint8_t(strip >> 16), uint8_t(strip >> 8), uint8_t(strip)}));
  EXPECT_EQ(r[45], 4) << "the failure reason";
  EXPECT_EQ(Bytes(r.begin() + 73, r.begin() + 77),
            Bytes({uint8_t(hard_reads >> 24), uint8_t(hard_reads >> 16), uint8_t(hard_reads >> 8), uint8_t(hard_reads)}));
  EXPECT_EQ(r[121], 2) << "a backplane box";
  EXPECT_EQ(Bytes(r.begin() + 122, r.begin() + 124), Bytes({0x01, 0x00})) << "the backplane id";
  EXPECT_EQ(r[153], 1);
  EXPECT_EQ(Bytes(r.begin() + 154, r.begin() + 166), Bytes(drive_params[1].inquiry_data + 16, drive_params[1].inquiry_data + 28));
  EXPECT_EQ(Bytes(r.begin() + 170, r.begin() + 190),
            Bytes(drive_params[1].serial_number, drive_params[1].serial_number + 20));
  EXPECT_EQ(r[209], 2) << "bay";
  // The year is stored as its last two digits plus 48, so 2025 becomes 73; month, day and hour
  // follow as plain numbers.
  EXPECT_EQ(Bytes(r.begin() + 225, r.begin() + 229), Bytes({25 + 48, 1, 2, 3}));
  EXPECT_EQ(sum(r), 0);
  EXPECT_NE(run("tray 1 2").find("info_type 236 save_reason 1 failure_reason 4 fault_tolerance 05 protected 1 sum ok"),
            std::string::npos)
      << run("tray 1 2");

  // A refresh for a new serial writes the other carriers and keeps this one.
  const uint64_t before = writes(1);
  ASSERT_NE(run("wellness serial SRV0002").find("ok"), std::string::npos);
  // Byte 18 is the seventh character of the serial, the only one in which SRV0002 differs from
  // SRV0001.
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return record(0)[12 + 6] == '2'; }));
  // Asks for the refresh of this carrier directly. The wait above covers carrier 0 only, so an
  // unchanged record could otherwise just mean that its turn had not come.
  as_task([] { save_vesta_carrier_tray_data(1, 0, TRAY_SAVE_REFRESH, 0, 0); });
  EXPECT_EQ(record(1), r);
  // Writing the same bytes again would pass the comparison above but not this one.
  EXPECT_EQ(writes(1), before);

  // A drive that predicts its failure: a protected record with its ASCQ.
  as_task([] {
    // Set before the call, since the record made there carries this value in byte 231.
    drive_params[2].predictive_failure_ascq = 0x10;
    predictive_fail_drive(2);
  });
  const Bytes p = record(2);
  EXPECT_EQ(p[2], 236);
  EXPECT_EQ(p[3], 2);
  EXPECT_EQ(p[45], 0);
  EXPECT_EQ(p[231], 0x10);
  EXPECT_EQ(p[29], 3);
  EXPECT_EQ(sum(p), 0);
  EXPECT_NE(protect(2), 0);
}

// One carrier, one stored record per case: what a save makes of it.
TEST_F(TrayData, TheProtectionRulesDecideWhatIsWritten) {
  // The stored fields and protected_record seed the carrier; failure, save and ascq are passed to
  // the save, where save 1 is a failure, 2 a predictive failure and 4 a refresh. The rest is the
  // expected outcome. When nothing is written, save_after and failure_after repeat the seed.
  struct Case {
    const char* name;
    uint8_t stored_save, stored_failure, protected_record;
    u32 failure, save, ascq;
    bool no_tray_flag;
    bool written;
    uint8_t save_after, failure_after;
  } const cases[] = {
      {"stored reason 67 gives way to a failure", 1, 67, 1, 2, 1, 0, false, true, 1, 2},
      {"stored reason 2 stays", 1, 2, 1, 5, 1, 0, false, false, 1, 2},
      {"the same reason again stays", 1, 67, 1, 67, 1, 0, false, false, 1, 67},
      {"a predictive record gives way to a failure", 2, 0, 1, 9, 1, 0, false, true, 1, 9},
      {"a predictive failure on a protected record", 1, 67, 1, 0, 2, 0x11, false, false, 1, 67},
      {"a refresh on a protected record", 1, 67, 1, 0, 4, 0, false, false, 1, 67},
      {"a predictive failure on a refresh record", 4, 0, 0, 0, 2, 0x11, false, true, 2, 0},
      {"no saving while the NVRAM says so", 4, 0, 0, 5, 1, 0, true, false, 4, 0},
      {"a refresh of another controller's record", 4, 0, 0, 0, 4, 0, false, true, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case lays down the whole EEPROM and the protection register afresh, so nothing the case
    // before it wrote carries over.
    Bytes stored(256, 0xFF);
    std::fill(stored.begin(), stored.begin() + TRAY_DATA_SIZE, 0);
    stored[0] = 1;
    stored[2] = c.stored_save == 4 ? 235 : 236;
    stored[3] = c.stored_save;
    stored[45] = c.stored_failure;
    // A serial that is not this server's, so the refresh in the last case finds a difference and
    // is not skipped as unchanged.
    stored[12] = 'X';
    // In the second case the bytes 1, 236, 1, 2 and 'X' (88) add up to 328, which is 72 modulo
    // 256. The checksum is then 184, and the total of 512 wraps to 0.
    stored[249] = static_cast<uint8_t>(-sum(Bytes(stored.begin(), stored.begin() + 249)));
    with_carrier(0, [&](zksim::DriveCarrier& k) {
      std::copy(stored.begin(), stored.end(), k.eeprom());
      k.regs()[11] = c.protected_record;
    });
    if (c.no_tray_flag) local_nvram_fields()->nvram_flags |= 0x80;
    const uint64_t before = writes(0);
    as_task([&] { save_vesta_carrier_tray_data(0, c.failure, c.save, 0, c.ascq); });
    // Cleared after every case, or the one that forbids saving would stop the refresh in the case
    // after it.
    local_nvram_fields()->nvram_flags &= 0x7F;
    const Bytes after = record(0);
    EXPECT_EQ(writes(0) != before, c.written);
    if (!c.written) {
      EXPECT_EQ(after, Bytes(stored.begin(), stored.begin() + TRAY_DATA_SIZE));
    }
    EXPECT_EQ(after[3], c.save_after);
    EXPECT_EQ(after[45], c.failure_after);
    EXPECT_EQ(sum(after), 0);
    // A written record ends up protected unless it is a refresh; an unwritten one keeps the
    // protection it was seeded with. The predictive failure on a refresh record thus goes from
    // unprotected to protected.
    const bool protects = c.written ? c.save != 4 : c.protected_record;
    EXPECT_EQ(protect(0) != 0, protects);
    if (c.written && c.save == 2) {
      EXPECT_EQ(after[231], c.ascq);
    }
    if (c.written && c.save == 4) {
      EXPECT_EQ(after[2], 235);
    }
  }

  // A caller holding the global lock cannot wait for the carrier: nothing is tried.
  const uint64_t before = writes(0);
  as_task([] {
    OS_int_global_disable();
    save_vesta_carrier_tray_data(0, 5, TRAY_SAVE_FAILURE, 0, 0);
    OS_int_global_enable();
  });
  EXPECT_EQ(writes(0), before);
  EXPECT_TRUE(klog_has("save_vesta_carrier_tray_data: could not get eeprom_wr_protect value for D000"));
  // The save has to give up before it reaches the I2C read, which would log this line.
  EXPECT_FALSE(klog_has("DONT CALL I2C READ WITH INTS DISABLED!"));
}

TEST_F(TrayData, TransfersAreSplitAtThePageBoundaryAndStayInTheEeprom) {
  Bytes image(256);
  // Multiplying by 3 modulo 256 gives 256 different bytes, so a byte moved from or to the wrong
  // offset shows. Offset 100 holds 301 - 256 = 45.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3 + 1);
  with_carrier(2, [&](zksim::DriveCarrier& c) { std::copy(image.begin(), image.end(), c.eeprom()); });
  Bytes got(256, 0);
  u32 rc = 0;
  // 100 + 156 is 256, the longest read allowed from this offset. The bytes land at the start of
  // the buffer, not at offset 100.
  as_task([&] { rc = get_tray_data(2, got.data(), 100, 156); });
  ASSERT_EQ(rc, 1u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 156), Bytes(image.begin() + 100, image.end()));

  const Bytes data(20, 0x5A);
  const uint64_t before = writes(2);
  // Bytes 120 to 139 lie on both sides of the page boundary, so even this short transfer takes two
  // writes.
  as_task([&] { rc = put_tray_data(2, data.data(), 120, 20); });
  ASSERT_EQ(rc, 1u);
  EXPECT_EQ(writes(2), before + 2) << "one write per page";
  Bytes want = image;
  std::fill(want.begin() + 120, want.begin() + 140, 0x5A);
  with_carrier(2, [&](zksim::DriveCarrier& c) { EXPECT_EQ(Bytes(c.eeprom(), c.eeprom() + 256), want); });

  // Past the EEPROM's end, or a drive in no carrier: refused, nothing moved.
  as_task([&] { rc = get_tray_data(2, got.data(), 200, 57) + put_tray_data(2, data.data(), 250, 7); });
  EXPECT_EQ(rc, 0u);
  as_task([&] { rc = get_tray_data(5, got.data(), 0, 16); });
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(klog_has("get_tray_data: bad handle.. handle = 255"));
  EXPECT_EQ(writes(2), before + 2);
}

TEST_F(TrayData, AWriteThatFailsLeavesTheStoredRecordAsItWas) {
  // A new record begins with 1, so a byte left behind by the failed save would stand out against
  // 0xFF.
  with_carrier(3, [](zksim::DriveCarrier& c) { std::fill(c.eeprom(), c.eeprom() + 256, 0xFF); });
  const Bytes erased(TRAY_DATA_SIZE, 0xFF);
  // Every attempt at the first page takes one byte and refuses the rest.
  with_carrier(3, [](zksim::DriveCarrier& c) { c.tear_eeprom_writes(3); });
  u32 free_before = 0, free_after = 0;
  // The pool is measured in the same task right around the save, so the difference is down to the
  // buffers the save takes and gives back.
  as_task([&] {
    free_before = MEM_Avail(MEM_POOL_SHRAM);
    save_vesta_carrier_tray_data(3, 7, TRAY_SAVE_FAILURE, 0, 0);
    free_after = MEM_Avail(MEM_POOL_SHRAM);
  });
  EXPECT_TRUE(klog_has("save_vesta_carrier_tray_data: could not save tray data"));
  EXPECT_EQ(record(3), erased);
  EXPECT_EQ(protect(3), 0);
  EXPECT_EQ(free_after, free_before) << "the buffers went back to the pool";
}

TEST_F(TrayData, TheRecordIsPrintedFieldByField) {
  ASSERT_NE(run("wellness serial SRV0001 time 2025-01-02 03:04:05").find("ok"), std::string::npos);
  as_task([] { save_vesta_carrier_tray_data(0, 0x21, TRAY_SAVE_FAILURE, 0, 0); });
  std::vector<std::string> lines = zkhost::firmware_lines_during(sim(), [&] { as_task([] { display_tray_data(0); }); });
  std::string all;
  // The line ends let a wanted string pin down a whole value: "info_type = 2\n" cannot match the
  // 236 of the controller part. The time is wanted only up to the minute's first digit, as the
  // clock runs on.
  for (const std::string& l : lines) all += l + "\n";
  const u32 id = GetPCISubsystemID();
  char ctrl_id[64];
  snprintf(ctrl_id, sizeof ctrl_id, "ctrl_info.ctrl_id = 0x%02X%02X%02X%02X\n", id >> 24 & 0xFF, id >> 16 & 0xFF,
           id >> 8 & 0xFF, id & 0xFF);
  for (const char* want : {"record_version = 1\n", "ctrl_info.info_type = 236\n", "ctrl_info.save_reason = 1\n",
                           "ctrl_info.ctrl_fw_version = 5.00\n", "ctrl_info.server_serial_number = SRV0001         \n",
                           "ctrl_info.total_drives_present = 0x0004\n", "ctrl_info.drive_failure_reason_code = 33\n",
                           "ctrl_info.ctrl_bit_field = 0x00\n", "offset = 121\n", "encl_info.info_type = 2\n",
                           "direct_encl_info.backplane_id = 0x0100\n", "offset = 153\n",
                           "target_info.bay_nubmer = 1\n", "target_info.time_of_failure/exception = 73-01-02-03-0",
                           "offset = 249\n", "check_sum = 0x"})
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  EXPECT_NE(all.find(ctrl_id), std::string::npos) << all;
  // The box is a backplane, so the enclosure part must be printed in its direct form alone.
  EXPECT_EQ(all.find("jbod_info"), std::string::npos);

  // A drive whose carrier does not answer.
  lines = zkhost::firmware_lines_during(sim(), [&] { as_task([] { display_tray_data(6); }); });
  all.clear();
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_NE(all.find("display_tray_data: error getting tray data!"), std::string::npos) << all;
}

}  // namespace
