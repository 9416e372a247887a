// The device scan: what it asks the firmware, which addresses it examines
// and in what order, what it accepts, how it fails, and one scan at a time.
#include "scan_fixture.h"

namespace {

using scantest::controller_lun;
using scantest::drive_lun;
using scantest::FakeDevice;
using scantest::Lun;
using scantest::ScanTest;
using scantest::Seen;
using scantest::volume_lun;

class Scan : public ScanTest {
 protected:
  // The addresses that got a standard INQUIRY from the scan, in order.
  std::vector<Lun> examined() {
    std::vector<Lun> out;
    for (const auto& s : fw_.seen())
      if (s.internal && is_inquiry(s)) out.push_back(s.lun);
    return out;
  }
  size_t pages_sent(const Lun& lun, int page) {
    return fw_.count([&](const Seen& s) { return s.internal && s.lun == lun && is_inquiry(s, page); });
  }
  void all_units_unused() {
    zktest::clear_units();
  }
  void TearDown() override {
    zktest::set_configuration_loaded(false);
    ScanTest::TearDown();
  }
};

TEST_F(Scan, AControllerAloneIsExposedAsARaidDevice) {
  start();
  fw_.clear_seen();
  ASSERT_EQ(update(), 0);

  // What was asked, in order, all at the controller's address; last, the
  // midlayer's own INQUIRY of the device it added.
  auto seen = fw_.seen();
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& s : seen) EXPECT_EQ(s.lun, controller_lun());
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(seen[i].internal) << i;
  EXPECT_FALSE(seen[6].internal);
  EXPECT_TRUE(is_inquiry(seen[6]));
  EXPECT_EQ(seen[0].cdb[0], 0xC3);
  EXPECT_EQ(seen[0].cdb[1], 2);  // extended format
  EXPECT_EQ(seen[0].length, 12320u);
  EXPECT_EQ(seen[1].cdb[0], 0x26);
  EXPECT_EQ(seen[1].cdb[6], 0x66);
  EXPECT_EQ(seen[1].length, 1120u);
  EXPECT_EQ(seen[2].cdb[0], 0xC3);
  EXPECT_EQ(seen[2].cdb[1], 0);
  EXPECT_EQ(seen[2].length, 4096u);
  EXPECT_EQ(seen[3].cdb[0], 0xC2);
  EXPECT_TRUE(is_inquiry(seen[4]));
  EXPECT_EQ(seen[4].length, 120u);
  EXPECT_TRUE(is_inquiry(seen[5], 0x83));
  EXPECT_EQ(pages_sent(controller_lun(), 0xC1), 0u);

  EXPECT_TRUE(in_order({"zknrd0: Found 0 scsi device(s)", "zknrd: Number of DVDs found 0",
                        "zknrd0: Controller found[type=12]"}));
  EXPECT_EQ(std::string(hba()->firmware_version, 4), "5.00");
  ASSERT_EQ(table().ndevices, 1);
  EXPECT_EQ(table().dev[0].devtype, TYPE_RAID);
  std::string host = std::to_string(shost()->host_no);
  EXPECT_EQ(run("devices"), host + ":2:0:0 type 12 vendor \"ZK\" product \"RAID CONTROLLER\" rev \"5.00\"\n");
  EXPECT_EQ(zknrd_configuring(hba()), 0);
}

// Volumes of the configuration appear as devices at a rescan and go when
// their volume goes.
TEST_F(Scan, VolumesComeAndGoWithTheConfiguration) {
  start();
  all_units_unused();
  zktest::unit_record(0).volume_state = VOL_STATE_OK;
  zktest::unit_record(2).volume_state = VOL_STATE_OK;
  zktest::set_configuration_loaded(true);
  fw_.volumes_from_unit_table = true;
  std::string host = std::to_string(shost()->host_no);

  EXPECT_EQ(run("scan"), "host " + host + ": 3 devices\n");
  std::string listed = run("devices");
  EXPECT_NE(listed.find(host + ":0:0:0 type 0 vendor \"ZK\" product \"LOGICAL VOLUME\""), std::string::npos);
  EXPECT_NE(listed.find(host + ":0:0:2 type 0 "), std::string::npos);
  EXPECT_NE(listed.find(host + ":2:0:0 type 12 "), std::string::npos);

  zktest::unit_record(2).volume_state = VOL_STATE_UNUSED;
  EXPECT_EQ(run("scan"), "host " + host + ": 2 devices\n");
  listed = run("devices");
  EXPECT_EQ(listed.find(":0:0:2 "), std::string::npos);
  EXPECT_NE(listed.find(host + ":0:0:0 type 0 "), std::string::npos);
}

TEST_F(Scan, ThirtyVolumesShowTheFirstTwentyOneAndTheController) {
  start();
  for (u8 u = 0; u < 30; ++u) add_volume(u);
  fw_.clear_seen();
  ASSERT_EQ(update(), 0);
  EXPECT_TRUE(klog_has("<4>zknrd: too many luns 31"));
  auto ex = examined();
  ASSERT_EQ(ex.size(), 22u);
  for (u8 u = 0; u < 21; ++u) EXPECT_EQ(ex[u], volume_lun(u));
  EXPECT_EQ(ex[21], controller_lun());
  EXPECT_EQ(table().ndevices, 22);
  EXPECT_EQ(midlayer().size(), 22u);
  EXPECT_EQ(entry(volume_lun(21)), nullptr);
}

// An unmasked device of the physical report (byte 3 = 0) is examined after
// the volumes as an optical drive: no page inquiries, queue depth 1.
TEST_F(Scan, AnOpticalDriveComesAfterTheVolumes) {
  start();
  add_volume(0);
  fw_.physical = {drive_lun(5), drive_lun(6, 0xC0)};
  fw_.devices[drive_lun(5)] = FakeDevice{TYPE_ROM, "ZK", "DVD-ROM", "1.00"};
  fw_.clear_seen();
  ASSERT_EQ(update(), 0);
  auto ex = examined();
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0], volume_lun(0));
  EXPECT_EQ(ex[1], drive_lun(5));
  EXPECT_EQ(ex[2], controller_lun());
  EXPECT_EQ(pages_sent(drive_lun(5), 0x83) + pages_sent(drive_lun(5), 0xC1), 0u);
  EXPECT_TRUE(klog_has("zknrd: Number of DVDs found 1"));
  EXPECT_TRUE(klog_has("zknrd0: Optical device found[type=5]"));
  ASSERT_NE(entry(drive_lun(5)), nullptr);
  EXPECT_EQ(entry(drive_lun(5))->devtype, TYPE_ROM);

  EXPECT_TRUE(klog_has("zknrd: setting ODD queue depth to 1"));
  bool seen = false;
  for (const auto& d : kernel().scsi().device_list(shost())) {
    if (d.type != TYPE_ROM) continue;
    seen = true;
    EXPECT_EQ(d.channel, 1u);
    EXPECT_EQ(d.id, 5u);
    EXPECT_EQ(d.queue_depth, 1);
    EXPECT_EQ(d.tagged, 0);
  }
  EXPECT_TRUE(seen);
}

// Optical drives after a full set of volumes do not push the list past its
// 22 places: the controller keeps the last one. The warning counts only the
// volumes and the controller.
TEST_F(Scan, OpticalDrivesNeverCrowdOutTheController) {
  start();
  for (u8 u = 0; u < 20; ++u) add_volume(u);
  for (u32 d = 0; d < 3; ++d) {
    fw_.physical.push_back(drive_lun(d));
    fw_.devices[drive_lun(d)] = FakeDevice{TYPE_ROM, "ZK", "DVD-ROM", "1.00"};
  }
  fw_.clear_seen();
  ASSERT_EQ(update(), 0);
  EXPECT_TRUE(klog_has("zknrd: Number of DVDs found 3"));
  EXPECT_FALSE(klog_has("too many luns"));
  auto ex = examined();
  ASSERT_EQ(ex.size(), 22u);
  EXPECT_EQ(ex[20], drive_lun(0));
  EXPECT_EQ(ex[21], controller_lun());
  EXPECT_EQ(table().ndevices, 22);
  EXPECT_NE(entry(controller_lun()), nullptr);
  EXPECT_EQ(entry(drive_lun(1)), nullptr);
}

// The RAID level comes from page 0xC1 of a volume; a disk that is not a
// volume, and a volume whose page cannot be read, have an unknown level
// (never the level of a volume read before).
TEST_F(Scan, RaidLevelsComeFromEachVolumesOwnPage) {
  start();
  add_volume(0, 5);
  add_volume(1, 1);
  fw_.devices[volume_lun(1)].refuse_c1 = true;
  fw_.physical = {drive_lun(7)};
  fw_.devices[drive_lun(7)] = FakeDevice{TYPE_DISK, "ZK", "DISK", "1.00"};
  ASSERT_EQ(update(), 0);
  ASSERT_NE(entry(volume_lun(0)), nullptr);
  ASSERT_NE(entry(volume_lun(1)), nullptr);
  ASSERT_NE(entry(drive_lun(7)), nullptr);
  EXPECT_EQ(entry(volume_lun(0))->raid_level, 5);
  EXPECT_EQ(entry(volume_lun(1))->raid_level, 7);
  EXPECT_EQ(entry(drive_lun(7))->raid_level, 7);
  EXPECT_EQ(pages_sent(drive_lun(7), 0xC1), 0u);
  EXPECT_EQ(pages_sent(drive_lun(7), 0x83), 1u);
  EXPECT_EQ(entry(controller_lun())->raid_level, 0);
}

// A failed report ends the scan with -1, a failed gathering of SAS
// addresses with 0; either way the table and the midlayer stay as they were
// and the next scan runs.
TEST_F(Scan, FailuresLeaveTheTableAsItWas) {
  start();
  add_volume(0);
  ASSERT_EQ(update(), 0);
  ASSERT_EQ(table().ndevices, 2);
  add_volume(1);
  struct Failure {
    const char* line;
    u16* status;
    int rc;
  };
  const Failure failures[] = {
      {"zknrd0: report physical failed", &fw_.report_physical_status, -1},
      {"zknrd0: report logical failed", &fw_.report_logical_status, -1},
      {"<3>zknrd:0: set_sas_info: Failed report physical.", &fw_.extended_status, 0},
      {"<3>zknrd0: sense subsystem info failed.", &fw_.subsystem_status, 0},
  };
  for (const Failure& f : failures) {
    *f.status = CMD_INVALID;
    EXPECT_EQ(update(), f.rc) << f.line;
    EXPECT_TRUE(klog_has(f.line)) << f.line;
    EXPECT_EQ(table().ndevices, 2) << f.line;
    EXPECT_EQ(midlayer().size(), 2u) << f.line;
    EXPECT_EQ(zknrd_configuring(hba()), 0) << f.line;
    *f.status = 0;
  }
  EXPECT_TRUE(klog_has("ZkDebugPrint: zknrd_update_disk_devices: Failed zknrd_set_sas_info"));
  EXPECT_EQ(update(), 0);
  EXPECT_EQ(table().ndevices, 3);
}

// While a scan runs, the midlayer sees it unfinished, a second midlayer
// scan waits for it, and a rescan is refused. Each scan's thread is in the
// kernel for its whole call and is started behind the test's own entry, so
// that it has the machine before firmware time moves at all: otherwise the
// wait for the first INQUIRY could run out of firmware time while the host
// kept the new thread off its processor.
TEST_F(Scan, OneScanAtATime) {
  start();
  std::atomic<bool> once{false};
  fw_.hold = [&](const Seen& s) { return s.internal && s.cdb[0] == 0x12 && !once.exchange(true); };
  auto scans_started = [&] { return fw_.count([](const Seen& s) { return s.cdb[0] == 0xC3 && s.cdb[1] == 2; }); };
  std::atomic<bool> second_done{false};
  std::jthread first, second;
  {
    zkplat::KernelEntry in;
    first = zktest::start_inside(kernel(), [&] { rescan(); });
    if (!zktest::eventually(kernel(), [&] { return fw_.held_count() > 0; })) {
      fw_.release_held();
      FAIL() << "the scan sent no INQUIRY";
    }
    EXPECT_EQ(zknrd_scan_finished(shost(), 0), 0);
    second = zktest::start_inside(kernel(), [&] {
      rescan();
      second_done = true;
    });
    EXPECT_EQ(update(), -1);
    EXPECT_TRUE(klog_has("zknrd0: already configuring devices."));
    kernel().sleep(200);
    EXPECT_FALSE(second_done);
    EXPECT_EQ(scans_started(), 1u);
    fw_.release_held();
  }
  first.join();
  second.join();
  EXPECT_EQ(scans_started(), 2u);
  EXPECT_EQ(zknrd_scan_finished(shost(), 0), 1);
  EXPECT_EQ(klog_count("zknrd0: already configuring devices."), 1u);
}

// A report whose length claims more than its buffer holds is read only as
// far as the buffer goes.
TEST_F(Scan, AReportIsReadNoFurtherThanItsBuffer) {
  start();
  add_volume(0);
  fw_.logical_length = 0x100000;
  ASSERT_EQ(update(), 0);
  EXPECT_TRUE(klog_has("zknrd0: Found 511 scsi device(s)"));
  EXPECT_NE(entry(volume_lun(0)), nullptr);
  EXPECT_NE(entry(controller_lun()), nullptr);
}

// The sender of internal commands: success and underrun are success, any
// other command status a failure; without an adapter or an address nothing
// is sent.
TEST_F(Scan, InternalCommandsSucceedOnSuccessOrUnderrun) {
  start();
  const Lun lun = volume_lun(1);
  const std::pair<u16, int> cases[] = {{CMD_SUCCESS, 0},        {CMD_DATA_UNDERRUN, 0}, {CMD_TARGET_STATUS, -1},
                                       {CMD_INVALID, -1},       {CMD_ABORTED, -1},      {CMD_TIMEOUT, -1}};
  for (auto [status, rc] : cases) {
    fw_.message_status = status;
    EXPECT_EQ(linux_zknrd_scsi_do_inquiry_one(hba(), 4, lun.data(), nullptr, 0, 0, CISS_TYPE_MESSAGE, 0), rc)
        << status;
  }
  auto seen = fw_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, CISS_TYPE_MESSAGE);
  EXPECT_EQ(seen.back().cdb[0], 1);
  EXPECT_EQ(seen.back().cdb[1], 3);
  EXPECT_EQ(seen.back().lun, lun);
  EXPECT_EQ(atomic_read(&hba()->commands_outstanding), 0);

  size_t sent = fw_.seen().size();
  EXPECT_EQ(linux_zknrd_scsi_do_inquiry_one(nullptr, 0, lun.data(), nullptr, 0, 0, 0, 0), -1);
  EXPECT_EQ(linux_zknrd_scsi_do_inquiry_one(hba(), 0, nullptr, nullptr, 0, 0, 0, 0), -1);
  EXPECT_TRUE(klog_has("linux_zknrd_scsi_do_inquiry_one: Contoller is NULL"));
  EXPECT_TRUE(klog_has("linux_zknrd_scsi_do_inquiry_one: scsi3addr is NULL"));
  // Data asked for without a buffer is not sent: it would succeed with
  // nothing read.
  EXPECT_EQ(linux_zknrd_scsi_do_inquiry_one(hba(), 0x12, controller_lun().data(), nullptr, 120, 0, 0, 1), -1);
  EXPECT_TRUE(klog_has("linux_zknrd_scsi_do_inquiry_one: Buffer is NULL"));
  EXPECT_EQ(fw_.seen().size(), sent);
}

}  // namespace
