// Membership tests and spares: who belongs to which unit, the spare search
// and its modes, the activation of a spare for a degraded unit, the spare
// status byte, the drive-type rules and the search for a missing drive's
// slot.
#include "ris_fixture.h"

namespace {

using ristest::ImageWriter;
using ristest::RisTest;
using ristest::Volume;
using ristest::volume;

class Spares : public RisTest {
 protected:
  void SetUp() override {
    RisTest::SetUp();
    ristest::install_test_unit_state();
    for (unsigned d = 0; d < 12; ++d) add_drive(d);
  }

};

// One image: unit 0 RAID 5 whose member 1 is served by spare 6, with spare
// 7 unused; unit 1 RAID 1 expanding from drives 8-9 to 8-11; unit 2 unused
// with stale spare bits.
TEST_F(Spares, Membership) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  w.unit(0).state = VOL_STATE_DEGRADED;
  w.unit(0).drive_state = {{1, DRIVE_FAILED}, {6, DRIVE_REBUILDING}};
  w.unit(0).served_by = {{1, 6}};
  w.unit(0).spares = {6, 7};
  w.unit(1) = volume(FT_RAID1, {8, 9, 10, 11}, 2, 5000);
  w.pre_expand[1] = volume(FT_RAID1, {8, 9}, 1, 5000);
  w.expanding = {1};
  w.unit(2).spares = {5};
  w.unit(3) = volume(FT_RAID0, {9, 4}, 2, 5500);  // meets unit 1's old layout on drive 9
  install(w);

  struct Case {
    unsigned drive;
    bool in0, in1, old1, spare0, conf, inactive;
  } cases[] = {
      {0, true, false, false, false, true, false},   {1, true, false, false, false, true, false},
      {6, true, false, false, true, true, false},    {7, false, false, false, true, true, true},
      {8, false, true, true, false, true, false},    {11, false, true, false, false, true, false},
      {5, false, false, false, false, false, false}, {3, false, false, false, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.drive);
    EXPECT_EQ(drive_in_unit(k.drive, 0), k.in0);
    EXPECT_EQ(drive_in_unit(k.drive, 1), k.in1);
    EXPECT_EQ(drive_in_old_unit(k.drive, 1), k.old1);
    EXPECT_EQ(drive_in_unit(k.drive, RIS_ANY_UNIT), k.in0 || k.in1);
    EXPECT_EQ(spare_for_unit(k.drive, 0), k.spare0);
    EXPECT_EQ(spare_for_unit(k.drive, 2), 0u) << "an unused unit has no spares";
    EXPECT_EQ(configured(k.drive), k.conf);
    EXPECT_EQ(inactive_spare(k.drive), k.inactive);
  }
  EXPECT_EQ(spare_to_replaced_drive(&unit(0), 6), 1u);
  EXPECT_EQ(spare_to_replaced_drive(&unit(0), 7), RIS_NO_DRIVE);
  EXPECT_EQ(ris_get_volume_id(8, 5500), 1u);
  EXPECT_EQ(ris_get_volume_id(8, 7000), RIS_ANY_UNIT);
  EXPECT_EQ(ris_get_volume_id(0, 10), 0u);
  EXPECT_EQ(overlaps_expanding_volumes(3), 1u);
  EXPECT_EQ(overlaps_expanding_volumes(0), 0u);
  EXPECT_EQ(can_mark_drive_failed(0), 0u) << "an OK member with no spare";
  EXPECT_EQ(can_mark_drive_failed(3), 1u);
  // The expansion ends: the old layout no longer counts.
  global_ris->array_config.expand_count = 0;
  EXPECT_EQ(drive_in_old_unit(8, 1), 0u);
}

TEST_F(Spares, MatchingDriveMapsFormOneArray) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  w.unit(1) = volume(FT_RAID1, {2, 0, 1}, 1, 2000);  // the same drives in another order
  w.unit(2) = volume(FT_RAID0, {3, 4}, 2);
  w.unit(2).spares = {7};
  w.unit(0).spares = {7};
  install(w);
  EXPECT_EQ(matching_drive_map(0, 1), 1u);
  EXPECT_EQ(matching_drive_map(0, 2), 0u);
  update_unit_to_array();
  EXPECT_EQ(array_count, 2);
  EXPECT_EQ(unit_to_array[0], unit_to_array[1]);
  EXPECT_NE(unit_to_array[0], unit_to_array[2]);
  EXPECT_EQ(drive_to_array[4], unit_to_array[2]);
  EXPECT_EQ(spare_in_array(1, 7), 1u);
  EXPECT_EQ(identical_spare_in_another_array(2, 7), 1u);
  EXPECT_EQ(identical_spare_in_another_array(2, 8), 0u);
}

TEST_F(Spares, SearchModes) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  w.unit(0).spares = {5, 6, 7};
  w.unit(1) = volume(FT_RAID0, {3, 4}, 2);
  w.unit(1).served_by = {{4, 5}};  // spare 5 already serves unit 1
  w.unit(1).drive_state = {{4, DRIVE_FAILED}};
  install(w);
  PALDeviceInfo_t& failed = device(1);  // a SATA end device asks for its own box
  failed.PALDeviceType = PAL_DEVICE_SATA;
  failed.DevFlags = PAL_DEVFLAG_END_DEVICE;
  drive_params[1].box_index = 2;
  drive_params[7].box_index = 2;
  // A spare serving elsewhere is still free for a unit that shares nothing.
  EXPECT_EQ(find_available_spare(0, RIS_NO_DRIVE, 0), 5u);
  // The failed drive's box first.
  EXPECT_EQ(find_available_spare(0, 1, 0), 7u);
  // A predicting spare only when allowed, and after the healthy ones.
  drive_params[5].predictive_failure_logged = 1;
  drive_params[6].predictive_failure_logged = 1;
  drive_params[7].predictive_failure_logged = 1;
  EXPECT_EQ(find_available_spare(0, 1, 0), RIS_NO_DRIVE);
  EXPECT_EQ(find_available_spare(0, 1, 1), 7u);
  EXPECT_EQ(find_available_spare(0, RIS_NO_DRIVE, 1), 5u);
  // Absent or offline spares are not candidates.
  drive_params[5].drive_present = 0;
  drive_params[7].offline = 1;
  EXPECT_EQ(find_available_spare(0, 1, 1), 6u);
  // Not for an unused unit, nor without a configuration.
  EXPECT_EQ(find_available_spare(5, 1, 1), RIS_NO_DRIVE);
  ris_image* image = global_ris;
  global_ris = nullptr;
  EXPECT_EQ(find_available_spare(0, 1, 1), RIS_NO_DRIVE);
  global_ris = image;
}

TEST_F(Spares, ASpareServingAnOverlappingUnitIsRefused) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  w.unit(0).spares = {6};
  w.unit(1) = volume(FT_RAID5, {0, 1, 3}, 2, 500);  // shares drives 0 and 1, blocks meet
  w.unit(1).served_by = {{3, 6}};
  w.unit(1).drive_state = {{3, DRIVE_FAILED}};
  install(w);
  EXPECT_EQ(find_available_spare(0, 2, 1), RIS_NO_DRIVE);
  global_ris->array_config.unit[1].current.drive_offset = 5000;  // no longer meet
  EXPECT_EQ(find_available_spare(0, 2, 1), 6u);
}

// A spare is activated for a degraded unit: it serves the failed member,
// is rebuilt, and the unit needs a rebuild.
TEST_F(Spares, ASpareIsActivatedForADegradedUnit) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  w.unit(0).spares = {6};
  install(w);
  drive_params[6].isDriveSpunDown = 1;
  in_parse([] { fail_drive(1, nullptr, 7); });
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_DEGRADED);
  ASSERT_EQ(spare_activation_needed, 1);
  in_parse([] { service_activate_spare(); });
  EXPECT_EQ(unit(0).spare_map[1], 6);
  EXPECT_EQ(global_ris->array_config.spare_to_member[6], 1);
  EXPECT_EQ(unit(0).unit_drive_state[6], DRIVE_REBUILDING);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_NEEDS_REBUILD);
  EXPECT_EQ(rebuild_needed, 1);
  // The spare was spun up before it was put to use.
  EXPECT_EQ(drive_params[6].isDriveSpunDown, 0);
  bool started = false;
  for (const auto& s : adapter_->sent()) started |= s.drive == 6 && s.opcode == 0x1B;
  EXPECT_TRUE(started);
  EXPECT_TRUE(unit(0).spare_status & SPARE_STATUS_SERVING);
  EXPECT_EQ(spare_activation_needed, 0);
  // The spare is a member now: it gets the copy.
  in_parse([] { save_ris(); });
  EXPECT_EQ(ristest::ImageReader(get(6, RIS_PLACE)).served_by(0, 1), 6);

  // A spare that fails while serving gives the position back.
  in_parse([] { fail_drive(6, nullptr, 7); });
  EXPECT_EQ(unit(0).spare_map[1], 1);
}

TEST_F(Spares, SpareStatusBits) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  w.unit(0).spares = {6, 7};
  w.unit(0).served_by = {{1, 6}};
  w.unit(0).drive_state = {{1, DRIVE_FAILED}, {6, DRIVE_OK}};
  w.global_state = {{6, DRIVE_OK}, {7, DRIVE_OK}};
  install(w);
  unit(0).spare_status = 0x43;  // bits 0, 1 and 6 are kept
  update_spare_status(0);
  EXPECT_EQ(unit(0).spare_status, 0x43 | SPARE_STATUS_SERVING | SPARE_STATUS_REBUILT | SPARE_STATUS_AVAILABLE);
  drive_params[7].drive_present = 0;
  global_ris->array_config.global_drive_state[7] = DRIVE_FAILED;
  update_spare_status(0);
  EXPECT_EQ(unit(0).spare_status, 0x43 | SPARE_STATUS_SERVING | SPARE_STATUS_REBUILT | SPARE_STATUS_FAILED);
}

TEST_F(Spares, DriveTypesAndFailingUnits) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  install(w);
  struct Case {
    uint8_t dt;
    uint8_t kind;
    uint32_t rotation;
    bool fits;
  } cases[] = {
      {0, PAL_DEVICE_SAS, 1, true},        {1, PAL_DEVICE_SATA, 7200, true},   {2, PAL_DEVICE_SAS, 7200, true},
      {2, PAL_DEVICE_SAS, 1, false},       {3, PAL_DEVICE_SATA, 15000, true},  {3, PAL_DEVICE_SAS, 15000, false},
      {4, PAL_DEVICE_SATA, 1, true},       {4, PAL_DEVICE_SAS, 7200, false},   {5, PAL_DEVICE_SAS, 1, true},
      {5, PAL_DEVICE_SATA, 1, false},      {6, PAL_DEVICE_SATA, 1, true},      {7, PAL_DEVICE_SAS, 1, true},
      {7, PAL_DEVICE_SATA, 7200, false},   {8, PAL_DEVICE_SATA, 7200, true},   {9, PAL_DEVICE_SATA, 7200, false},
  };
  for (const Case& k : cases) {
    unit(0).drive_type_mix = k.dt;
    device(1).PALDeviceType = k.kind;
    drive_params[1].rpm = k.rotation;
    EXPECT_EQ(valid_replacement_type(1), k.fits) << int(k.dt) << "/" << int(k.kind) << "/" << k.rotation;
  }
  EXPECT_TRUE(klog_has("Invalid drive type in logical."));

  struct Failing {
    uint8_t ft;
    std::vector<uint8_t> drives;
    uint8_t primary;
    std::vector<unsigned> absent;
    bool failing;
  } failing[] = {
      {FT_RAID0, {0, 1}, 2, {1}, true},          {FT_RAID5, {0, 1, 2}, 2, {1}, false},
      {FT_RAID5, {0, 1, 2}, 2, {0, 2}, true},    {FT_RAID1, {0, 1, 2, 3}, 2, {0, 3}, false},
      {FT_RAID1, {0, 1, 2, 3}, 2, {1, 3}, true}, {FT_NWAY, {0, 1, 2}, 1, {0, 1}, false},
  };
  for (const Failing& k : failing) {
    for (unsigned d = 0; d < 4; ++d) drive_params[d].drive_present = 1;
    for (unsigned d : k.absent) drive_params[d].drive_present = 0;
    logical_data ld = unit(0);
    ld.fault_tolerance = k.ft;
    ld.drive_count = uint8_t(k.drives.size());
    std::memcpy(ld.drive_list, k.drives.data(), k.drives.size());
    ld.primary_drive_count = k.primary;
    ld.drives_per_group = ld.drive_count;
    ld.parity_drives_per_group = uint8_t(ld.drive_count - k.primary);
    ld.mirror_count = 3;
    EXPECT_EQ(failing_unit(&ld), k.failing) << int(k.ft);
  }
}

// The missing drive's slot is found by box and bay; slot 0 is a slot like
// any other.
TEST_F(Spares, AMissingDrivesSlotIsFoundByBoxAndBay) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  install(w);
  PALMGR.flags |= PAL_MGR_PERSISTENT_BY_EXP_PHY;
  global_ris->disk.device[0].box_index = 3;
  global_ris->disk.device[0].phys_bay_in_box = 5;
  drive_params[0].drive_present = 0;
  drive_params[9].box_index = 3;
  drive_params[9].phys_bay_in_box = 5;
  u32 slot = RIS_NO_DRIVE;
  in_parse([&] { slot = search_for_missing_drive_replacement(9, 0); });
  EXPECT_EQ(slot, 0u);
  EXPECT_TRUE(klog_has("D009 moved to matching replacement index for missing drive at position D000"));
  // No match: the drive keeps its slot.
  drive_params[10].box_index = 4;
  in_parse([&] { slot = search_for_missing_drive_replacement(10, 0); });
  EXPECT_EQ(slot, 10u);
  PALMGR.flags &= static_cast<u8>(~PAL_MGR_PERSISTENT_BY_EXP_PHY);
  in_parse([&] { slot = search_for_missing_drive_replacement(9, 0); });
  EXPECT_EQ(slot, 9u);
}

}  // namespace
