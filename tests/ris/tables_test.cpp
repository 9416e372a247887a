// The device and box tables of the image, the units' redundant-path flags,
// RAID offload and the accelerated I/O path, and the switch into dumb-HBA
// mode.
#include "encl/encl_services.h"
#include "cache/cache.h"
#include "ris/dev_tables.h"
#include "ris/raid_offload.h"
#include "ris_fixture.h"

namespace {

using ristest::ImageWriter;
using ristest::RisTest;
using ristest::Volume;

// Most tests install an image, change the live drive, enclosure or path data, call one update
// function, and compare the tables in global_ris with what the live data should give. The offload
// tests also watch cfg_, the configuration table whose EventWord tells the host that something
// changed. The last test goes further and gives up the configuration itself, so global_ris is null
// when it ends.
class Tables : public RisTest {
 protected:
  void SetUp() override {
    RisTest::SetUp();
    ristest::install_test_unit_state();
    for (unsigned d = 0; d < 8; ++d) add_drive(d);
    HAL_cfg_table = &cfg_;
  }
  void TearDown() override {
    // cfg_ is a member of the fixture, so the global pointer is dropped before the fixture is
    // destroyed and leaves nothing dangling.
    HAL_cfg_table = nullptr;
    RisTest::TearDown();
  }

  // Every unit here is a two-drive RAID 1 volume with one primary, so the tests name just the
  // drives and, where units share one, the offset.
  static Volume volume(std::vector<uint8_t> drives, uint64_t offset = 0) {
    return ristest::volume(FT_RAID1, std::move(drives), 1, offset);
  }

  ciss_cfg_tbl_struct cfg_{};
};

TEST_F(Tables, DeviceTableKeepsAbsentMembersAndRebuildsTheRest) {
  ImageWriter w;
  w.unit(0) = volume({0, 1});
  w.unit(0).spares = {2};
  install(w);
  ris_device_entry& absent = global_ris->disk.device[1];
  std::memcpy(absent.serial_number, "OLD-SERIAL-1", 12);
  absent.box_index = 4;
  absent.flags = RIS_DEV_DISK_PRESENT | RIS_DEV_CONFIGURED;
  // A copy of the whole entry, so that the comparison after the update catches a change to any
  // byte of it.
  ris_device_entry kept = absent;
  drive_params[1].drive_present = 0;
  // A non-disk device in slot 5, on its active path.
  drive_params[5].drive_present = 0;
  drive_params[5].non_disk_device_present = 1;
  device(5).PALDeviceType = PAL_DEVICE_SEP;
  const uint8_t address[8] = {0x50, 1, 2, 3, 4, 5, 6, 7};
  std::memcpy(device(5).Path[0].SASAddress, address, 8);
  global_ris->disk.device[6].flags = 0xFF;  // an absent stranger's entry is rebuilt
  drive_params[6].drive_present = 0;
  drive_params[0].box_index = 2;
  drive_params[0].phys_bay_in_box = 9;

  // With RIS_NO_DRIVE the one call goes over the whole table, which is why slots 0 to 6 can be
  // checked after it.
  update_dev_tbl_in_ris(RIS_NO_DRIVE);
  EXPECT_EQ(std::memcmp(&global_ris->disk.device[1], &kept, sizeof kept), 0);
  const ris_device_entry& e0 = global_ris->disk.device[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e0.serial_number), 8), "SERIAL00");
  EXPECT_EQ(e0.device_kind, PAL_DEVICE_SATA);
  EXPECT_EQ(e0.box_index, 2);
  EXPECT_EQ(e0.phys_bay_in_box, 9);
  EXPECT_EQ(e0.flags, RIS_DEV_DISK_PRESENT | RIS_DEV_CONFIGURED);
  EXPECT_EQ(global_ris->disk.device[2].flags, RIS_DEV_DISK_PRESENT | RIS_DEV_CONFIGURED | RIS_DEV_SPARE);
  EXPECT_EQ(global_ris->disk.device[3].flags, RIS_DEV_DISK_PRESENT);
  const ris_device_entry& e5 = global_ris->disk.device[5];
  // A non-disk device has the SAS address of its path in the serial number field.
  EXPECT_EQ(std::memcmp(e5.serial_number, address, 8), 0);
  EXPECT_EQ(e5.flags, RIS_DEV_NON_DISK_PRESENT);
  EXPECT_EQ(global_ris->disk.device[6].flags, 0);

  clear_dev_entry_in_ris(0);
  // Clearing drops the presence bit but keeps CONFIGURED, since drive 0 is still a member of unit
  // 0.
  EXPECT_EQ(global_ris->disk.device[0].flags, RIS_DEV_CONFIGURED);
}

TEST_F(Tables, BoxTableTakesTheEnclosuresAndTheirAddresses) {
  install(ImageWriter());
  sas_enclosure_box& expander_box = sas_enclosure[1];
  expander_box.in_use = 1;
  expander_box.second_flag = 1;
  expander_box.protocol = 3;
  // The port name is two characters in one value, '1' in the high byte and 'I' in the low one.
  expander_box.port_id = ('1' << 8) | 'I';
  expander_box.box_on_port = 2;
  expander_box.first_bay_index = 8;
  expander_box.bay_count = 12;
  expander_box.has_management_device = 1;
  // This makes the box use its expander's own address, reported by RIS_BOX_OWN_ADDRESS. The second
  // box has no such mark and takes the address from the path of its active SEP, drive slot 7.
  expander_box.management_is_direct_expander = 1;
  const uint8_t own[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(expander_box.expander_sas_address, own, 8);
  sas_enclosure_box& sep_box = sas_enclosure[2];
  sep_box.in_use = 1;
  sep_box.has_management_device = 1;
  sep_box.active_sep = 7;
  const uint8_t path_address[8] = {9, 9, 9, 9, 9, 9, 9, 1};
  std::memcpy(device(7).Path[0].SASAddress, path_address, 8);
  global_ris->disk.box[3].flags = RIS_BOX_IN_USE;  // an enclosure that is gone

  update_box_tbl_in_ris(RIS_BOXES);
  const ris_box_entry& b1 = global_ris->disk.box[1];
  // The expander's address is stored with the bytes of each four-byte half reversed: 1 2 3 4
  // becomes 4 3 2 1. The SEP's path address below is copied in its original order.
  const uint8_t reversed[8] = {4, 3, 2, 1, 8, 7, 6, 5};
  EXPECT_EQ(std::memcmp(b1.sas_address, reversed, 8), 0);
  EXPECT_EQ(b1.flags, RIS_BOX_IN_USE | RIS_BOX_SECOND_FLAG | RIS_BOX_OWN_ADDRESS);
  EXPECT_EQ(b1.management_kind, 3);
  EXPECT_EQ(b1.port_name, ('1' << 8) | 'I');
  EXPECT_EQ(b1.index_on_port, 2);
  EXPECT_EQ(b1.first_drive, 8);
  EXPECT_EQ(b1.drive_count, 12);
  EXPECT_EQ(std::memcmp(global_ris->disk.box[2].sas_address, path_address, 8), 0);
  EXPECT_EQ(global_ris->disk.box[2].flags, RIS_BOX_IN_USE);
  EXPECT_EQ(global_ris->disk.box[3].flags, 0);
  clear_box_entry_in_ris(1);
  EXPECT_EQ(global_ris->disk.box[1].flags, 0);
}

TEST_F(Tables, RedundantPathFlagsFollowThePaths) {
  ImageWriter w;
  w.unit(0) = volume({0, 1});
  w.unit(0).spares = {2};
  install(w);
  // Two bits in PathMap are two paths. The spare needs both as well, as losing one of its paths
  // shows further down.
  for (unsigned d = 0; d < 3; ++d) device(d).PathMap = 0x3;
  EXPECT_EQ(all_have_redundant_path(&unit(0)), 1u);
  EXPECT_EQ(update_logical_unit_redundant_path_flags(0, RIS_ANY_UNIT), 0u);
  EXPECT_EQ(unit(0).redundant_path_flags, REDUNDANT_PATH_ALL);
  // A spare loses a path: redundancy is lost. Checked only when the manager
  // saw paths change.
  device(2).PathMap = 0x1;
  // A first argument of 1 makes the check depend on the manager's change flag. That flag is still
  // clear, so the lost path goes unnoticed and the old value stays.
  EXPECT_EQ(update_logical_unit_redundant_path_flags(1, 0), 0u);
  EXPECT_EQ(unit(0).redundant_path_flags, REDUNDANT_PATH_ALL);
  PALMGR.flags |= PAL_MGR_REDUNDANT_PATH_CHANGED;
  EXPECT_EQ(update_logical_unit_redundant_path_flags(1, 0), 1u);
  EXPECT_EQ(unit(0).redundant_path_flags, REDUNDANT_PATH_LOST);
  // The check uses up the flag, so the next path change has to raise it again.
  EXPECT_FALSE(PALMGR.flags & PAL_MGR_REDUNDANT_PATH_CHANGED);
  ris_clear_redundant_path_fields();
  EXPECT_EQ(unit(0).redundant_path_flags, 0);
}

TEST_F(Tables, TheAcceleratedPathNeedsOffloadOnEverySharingUnit) {
  ImageWriter w;
  w.unit(0) = volume({0, 1});
  // Offload is configured by this flag in the image and enabled separately at run time; unit 1
  // starts with neither.
  w.unit(0).muf = UNIT_FLAG_RAID_OFFLOAD;
  w.unit(1) = volume({1, 2}, 2000);  // shares drive 1
  install(w);
  EXPECT_EQ(get_raid_offload_configured(0), 1u);
  EXPECT_EQ(get_raid_offload_configured(1), 0u);
  set_volume_raid_offload_enabled(0, 1);
  EXPECT_EQ(get_raid_offload_enabled(0), 1u);
  EXPECT_TRUE(cfg_.EventWord & ACCEL_EVENT_CHECK);
  // Enabling offload has just raised the event, so the word is cleared to show what the next call
  // does by itself.
  cfg_.EventWord = 0;
  set_volume_accelerated_io_path_enabled(0, 1);
  EXPECT_EQ(get_raid_accel_io_path_enabled(0), 0u) << "unit 1 shares a drive without offload";
  // A refusal because of a sharing unit raises no event, unlike the refusal by the drives below.
  EXPECT_EQ(cfg_.EventWord, 0u);

  // Both units offload now, but the drive-adapter layer offers no
  // accelerated path: the drives refuse, the switch stays off and the host
  // is told.
  set_volume_raid_offload_enabled(1, 1);
  // Enabling offload on unit 1 can raise the same bit, so it is cleared again before the call
  // under test.
  cfg_.EventWord = 0;
  set_volume_accelerated_io_path_enabled(0, 1);
  EXPECT_EQ(get_raid_accel_io_path_enabled(0), 0u);
  EXPECT_TRUE(cfg_.EventWord & ACCEL_EVENT_CHECK);
  EXPECT_EQ(is_device_in_raid_offload_unit(1), 0u) << "no unit has the path";
  EXPECT_EQ(set_drives_accelerated_access(0, 1, 0), 4u);
}

// Switching the accelerated path off with a wait ends at once: the layer
// has no accelerated I/O to drain.
TEST_F(Tables, SwitchingOffHasNoAcceleratedIoToWaitFor) {
  ImageWriter w;
  w.unit(0) = volume({0, 1});
  install(w);
  u32 result = 0;
  in_parse([&] { result = set_drives_accelerated_access(0, 0, 1); });
  EXPECT_EQ(result, 4u) << "refused by the layer, and not waited for";
}

TEST_F(Tables, DumbHbaModeFreesTheConfigurationButNotItsDirtyData) {
  ImageWriter w;
  w.unit(0) = volume({0, 1});
  install(w);
  // Only the count is set, with no real lines behind it; a count above zero is enough to make the
  // switch refuse.
  cache.simple_dirty_list_length = 3;  // dirty lines the cache holds
  u32 result = 0;
  in_parse([&] { result = dumb_hba_mode_start(nullptr); });
  // Refused with 4: the configuration stays in place, although the log line about entering the
  // mode has already been written.
  EXPECT_EQ(result, 4u);
  EXPECT_NE(global_ris, nullptr);
  EXPECT_TRUE(klog_has("Entering dumb-HBA mode"));

  cache.simple_dirty_list_length = 0;
  in_parse([&] { result = dumb_hba_mode_start(nullptr); });
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(global_ris, nullptr);
  // Nothing is saved without a configuration.
  drives_[0].commands.clear();
  save();
  EXPECT_TRUE(drives_[0].commands.empty());
}

}  // namespace
