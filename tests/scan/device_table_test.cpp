// The host SCSI device table: the midlayer address each device gets, the
// capacity, and rebuilds that follow what the scans find.
#include "scan_fixture.h"

namespace {

using scantest::controller_lun;
using scantest::drive_lun;
using scantest::Lun;
using scantest::ScanTest;
using scantest::volume_lun;

class DeviceTable : public ScanTest {
 protected:
  int add(const Lun& lun, int devtype, int hostno = -1) {
    zknrd_scsi_change added[ZKNRD_MAX_LUNS] = {};
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&hba()->lock, flags);
    int rc = zknrd_scsi_add_entry(hba(), hostno, lun.data(), devtype, added, &n, 0, "MODEL           ");
    spin_unlock_irqrestore(&hba()->lock, flags);
    return rc;
  }
};

// Every device gets an address of its own: volumes on bus 0 by unit number,
// devices passed through on bus 1 by drive number and LUN, the controller on
// bus 2; a taken or unusable address gives way to the first free one.
TEST_F(DeviceTable, EachDeviceGetsAnAddressOfItsOwn) {
  start();
  struct Case {
    const char* what;
    Lun lun;
    int devtype;
    int bus, target, lun_number;
  };
  const Case cases[] = {
      {"controller", controller_lun(), TYPE_RAID, 2, 0, 0},
      {"volume 0", volume_lun(0), TYPE_DISK, 0, 0, 0},
      {"volume 5", volume_lun(5), TYPE_DISK, 0, 0, 5},
      {"volume 22", volume_lun(22), TYPE_DISK, 0, 1, 0},
      {"volume 30", volume_lun(30), TYPE_DISK, 0, 1, 8},
      {"volume 63", volume_lun(63), TYPE_DISK, 0, 2, 19},
      {"drive 0", drive_lun(0), TYPE_ROM, 1, 0, 0},
      {"drive 3", drive_lun(3), TYPE_DISK, 1, 3, 0},
      {"drive 3 LUN 1", drive_lun(3, 0, 1), TYPE_DISK, 1, 3, 1},
      {"drive 3 by its second path", drive_lun(3, 0, 0, 0x81), TYPE_DISK, 1, 0, 1},
      {"drive 40", drive_lun(40), TYPE_DISK, 1, 0, 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(add(c.lun, c.devtype), 0) << c.what;
    const zknrd_scsi_dev* d = entry(c.lun);
    ASSERT_NE(d, nullptr) << c.what;
    EXPECT_EQ(d->bus, c.bus) << c.what;
    EXPECT_EQ(d->target, c.target) << c.what;
    EXPECT_EQ(d->lun, c.lun_number) << c.what;
    EXPECT_EQ(d->packed, static_cast<u32>(c.bus << 16 | c.target << 8 | c.lun_number)) << c.what;
    EXPECT_EQ(d->devtype, c.devtype) << c.what;
  }
  EXPECT_TRUE(klog_has("zknrd0  Adding RAID              device. [0000000000000000]"));
  EXPECT_TRUE(klog_has("zknrd0  Adding Direct-Access     device. [1e00004000000000]"));
  EXPECT_EQ(klog_count("device added ("), 0u);  // hostno -1
  EXPECT_EQ(table().ndevices, static_cast<int>(std::size(cases)));
}

TEST_F(DeviceTable, HoldsTwentyTwoDevices) {
  start();
  for (u8 u = 0; u < ZKNRD_MAX_LUNS; ++u) ASSERT_EQ(add(volume_lun(u), TYPE_DISK), 0) << int(u);
  EXPECT_EQ(add(controller_lun(), TYPE_RAID), -1);
  EXPECT_TRUE(klog_has("zknrd0: Too many devices, some will be inaccessible. (22)"));
  EXPECT_EQ(table().ndevices, 22);
  EXPECT_EQ(entry(controller_lun()), nullptr);
}

// A rescan that finds the same devices changes nothing; a volume that goes
// away leaves the others where they were; a device that comes back with
// another type is removed and added again.
TEST_F(DeviceTable, RescansFollowWhatTheFirmwareReports) {
  start();
  add_volume(0);
  add_volume(1);
  add_volume(2);
  ASSERT_EQ(update(), 0);
  std::vector<std::string> all = {"2:0:0 12", "0:0:0 0", "0:0:1 0", "0:0:2 0"};
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(midlayer()), sorted(all));
  EXPECT_TRUE(klog_has("zknrd0: RAID              device added (b2t0l0)."));
  scsi_device* volume2 = scsi_device_lookup(shost(), 0, 0, 2);
  ASSERT_NE(volume2, nullptr);

  ASSERT_EQ(update(), 0);
  EXPECT_TRUE(klog_has("zknrd0: No device changes detected."));
  EXPECT_EQ(sorted(midlayer()), sorted(all));
  scsi_device* again = scsi_device_lookup(shost(), 0, 0, 2);
  EXPECT_EQ(again, volume2);
  scsi_device_put(again);

  // Volume 1 goes away.
  fw_.logical.erase(fw_.logical.begin() + 1);
  ASSERT_EQ(update(), 0);
  EXPECT_TRUE(klog_has("zknrd0  Direct-Access     device removed [0100004000000000]"));
  EXPECT_TRUE(klog_has("zknrd0 Direct-Access     setting device b0t0l1 for removal."));
  EXPECT_EQ(sorted(midlayer()), sorted({"2:0:0 12", "0:0:0 0", "0:0:2 0"}));
  ASSERT_NE(entry(volume_lun(2)), nullptr);
  EXPECT_EQ(entry(volume_lun(2))->lun, 2);
  // The device's bound entry is its own, though the table moved under it.
  ASSERT_NE(volume2->hostdata, nullptr);
  EXPECT_EQ(memcmp(static_cast<zknrd_scsi_dev*>(volume2->hostdata)->scsi3addr, volume_lun(2).data(), 8), 0);

  // Volume 2 now answers as an optical drive.
  fw_.devices[volume_lun(2)].type = TYPE_ROM;
  ASSERT_EQ(update(), 0);
  EXPECT_TRUE(klog_has("zknrd0: Direct-Access     device changed."));
  EXPECT_EQ(sorted(midlayer()), sorted({"2:0:0 12", "0:0:0 0", "0:0:2 5"}));
  for (const auto& d : kernel().scsi().device_list(shost())) {
    if (d.type == TYPE_ROM) {
      EXPECT_EQ(d.queue_depth, 1);
    }
  }
  EXPECT_EQ(entry(controller_lun())->bus, 2);
  scsi_device_put(volume2);
}

// A device the midlayer cannot add leaves no entry behind, and only it.
TEST_F(DeviceTable, AMidlayerRefusalLeavesNoEntry) {
  start();
  add_volume(0);
  add_volume(3);
  fw_.devices[volume_lun(3)].refuse_midlayer_inquiry = true;
  ASSERT_EQ(update(), 0);
  EXPECT_TRUE(klog_has("zknrd0: scsi_add_device of b0t0l3 failed."));
  EXPECT_EQ(entry(volume_lun(3)), nullptr);
  EXPECT_NE(entry(volume_lun(0)), nullptr);
  EXPECT_NE(entry(controller_lun()), nullptr);
  EXPECT_EQ(table().ndevices, 2);
  EXPECT_EQ(midlayer().size(), 2u);

  scsi_device* controller = zknrd_find_scsi_device(hba());
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->channel, 2u);
  EXPECT_EQ(controller->type, TYPE_RAID);
  scsi_device_put(controller);
}

}  // namespace
