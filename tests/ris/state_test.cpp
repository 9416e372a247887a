// Drive and unit states: failing a drive (its messages, events and the
// units that follow it), taking it offline and back, the unit state by
// level and failed members, the latch, the predictive failure, the
// encryption pseudo states and the counting operations.
#include "ris_fixture.h"
#include "scsi/volume_access.h"

namespace {

using ristest::ImageWriter;
using ristest::RisTest;
using ristest::Volume;
using ristest::volume;

// Each test describes a configuration with ImageWriter, installs it, and then triggers one state
// change through in_parse, which runs the code in the PARSE task. The results are read back from
// the structures the driver itself uses: unit(0) for the unit and its per-drive states,
// drive_params for the drive, global_ris for the configuration-wide record, and the kernel log and
// event log for what was reported. SetUp adds drives 0 to 7, so a test can name any of them as
// member or spare. The last two tests build a bare logical_data instead and need no image.
class States : public RisTest {
 protected:
  void SetUp() override {
    RisTest::SetUp();
    ristest::install_test_unit_state();
    for (unsigned d = 0; d < 8; ++d) add_drive(d);
  }


  // Fails drives in the PARSE task (where a failure may save).
  void fail(std::vector<unsigned> drives, u32 reason = 4) {
    // The whole list fails within one in_parse call, in list order, so a test sees the unit after
    // the combined failure.
    in_parse([&] {
      for (unsigned d : drives) fail_drive(d, nullptr, reason);
    });
  }
};

// The unit's state by level and failed members.
TEST_F(States, UnitStateByLevelAndFailedMembers) {
  // In the RAID 1+0 row, four drives with primary 2 pair 0 with 2 and 1 with 3. Failing 0 and 3
  // leaves one member in each pair, so the unit is only DEGRADED.
  struct Case {
    const char* name;
    uint8_t ft;
    std::vector<uint8_t> drives;
    uint8_t primary;
    std::vector<unsigned> failed;
    uint8_t state;
  } cases[] = {
      {"RAID 0, one failed", FT_RAID0, {0, 1}, 2, {1}, VOL_STATE_FAILED},
      {"RAID 1, one failed", FT_RAID1, {0, 1}, 1, {0}, VOL_STATE_DEGRADED},
      {"RAID 1, both failed", FT_RAID1, {0, 1}, 1, {0, 1}, VOL_STATE_FAILED},
      {"RAID 1+0, one of each pair", FT_RAID1, {0, 1, 2, 3}, 2, {0, 3}, VOL_STATE_DEGRADED},
      {"RAID 5, one failed", FT_RAID5, {0, 1, 2}, 2, {2}, VOL_STATE_DEGRADED},
      {"RAID 5, two failed", FT_RAID5, {0, 1, 2}, 2, {0, 2}, VOL_STATE_FAILED},
      {"n-way, two of three failed", FT_NWAY, {0, 1, 2}, 1, {1, 2}, VOL_STATE_DEGRADED},
      {"n-way, all failed", FT_NWAY, {0, 1, 2}, 1, {0, 1, 2}, VOL_STATE_FAILED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The row before left its drives failed, so the drives are added again and a new image is
    // installed before anything fails.
    for (unsigned d = 0; d < 8; ++d) add_drive(d);
    ImageWriter w;
    w.unit(0) = volume(k.ft, k.drives, k.primary);
    install(w);
    fail(k.failed);
    EXPECT_EQ(unit(0).volume_state, k.state);
    // A failure is recorded in two places, the unit's own drive states and the global ones, and
    // both must agree.
    for (unsigned d : k.failed) {
      EXPECT_EQ(unit(0).unit_drive_state[d], DRIVE_FAILED);
      EXPECT_EQ(global_ris->array_config.global_drive_state[d], DRIVE_FAILED);
    }
  }
}

TEST_F(States, FailingADriveWithoutAReason) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  install(w);
  for (unsigned d = 0; d < 3; ++d) put_copy(d, w);
  // A command waiting in the drive's queue.
  physical_request* held = alloc_physical_request();
  // Clearing the request makes driver_status start at 0, so the 4 expected later must come from
  // the failure.
  std::memset(held, 0, sizeof *held);
  held->drive = held->actual_drive = 1;
  held->originator_code = ORIG_PASS_THROUGH;
  {
    // The lock covers the queueing alone; the block ends before fail() enters the PARSE task, so
    // the failure does not run under it.
    OS_global_lock_guard g;
    elevator_queue(held, 0);
  }
  // Reason 0 means none was given. It is replaced by FAIL_NO_REASON, shown in the log as 0x7F, and
  // the same value must reach drive_params, the configuration and the event.
  fail({1}, 0);
  EXPECT_TRUE(klog_has("Fail device: Caller did not specify failure reason!"));
  EXPECT_TRUE(klog_has("Fail device: D001 PR="));
  EXPECT_TRUE(klog_has("reason code 0x7F"));
  EXPECT_EQ(drive_params[1].init_failure_reason, FAIL_NO_REASON);
  EXPECT_EQ(global_ris->array_config.drive_failure_reason[1], FAIL_NO_REASON);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_DEGRADED);
  EXPECT_EQ(global_ris->disk.device[1].flags & (RIS_DEV_DISK_PRESENT | RIS_DEV_NON_DISK_PRESENT), 0);
  EXPECT_EQ(PAL_device_failed(1), 1);
  EXPECT_EQ(held->driver_status, 4) << "the drive's queued commands end with it";
  EXPECT_EQ(pdd[1].queued, 0u);
  // The event: drive, reason, configured, not a spare, its place.
  const ris_event_log* log = ris_event_section();
  // Without this flag the loop would pass unnoticed if no failure event had been logged.
  bool found = false;
  for (u32 i = 0; i < log->count; ++i) {
    const ris_event_entry& e = log->entries[i];
    if (e.event_class == EVENT_CLASS_PHYSICAL_DRIVE && e.detail == DRIVE_EVENT_FAILED) {
      found = true;
      EXPECT_EQ(e.p1, 1u);
      EXPECT_EQ(e.p2, FAIL_NO_REASON);
      EXPECT_EQ(e.p3, 1u);
      EXPECT_EQ(e.p4, 0u);
    }
  }
  EXPECT_TRUE(found);
  // The remaining members were saved; the failed one was not written.
  EXPECT_EQ(ristest::ImageReader(get(0, RIS_PLACE)).global_state(1), DRIVE_FAILED);
  EXPECT_EQ(drives_[1].count(OP_WRITE_10), 0u);

  // A drive number above 31 is only reported.
  in_parse([] { fail_drive(40, nullptr, 4); });
  EXPECT_TRUE(klog_has("Fail device: Invalid drive number D040"));

  // Each of the three reports is a line of its own after an empty alert.
  auto lines = kernel_->klog().tail(1000);
  size_t reports = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Fail device: ") == std::string::npos) continue;
    ++reports;
    EXPECT_EQ(lines[i].find("ALERT"), std::string::npos) << lines[i];
    // This must stop the test, because the next line reads entry i - 1 and i is unsigned.
    ASSERT_GT(i, 0u);
    // The substring runs from ALERT to the end of the previous line, so equality shows that
    // nothing follows the prefix. If that line has no ALERT, find returns npos and substr throws,
    // which also fails the test.
    EXPECT_EQ(lines[i - 1].substr(lines[i - 1].find("ALERT")), "ALERT: ") << lines[i - 1];
  }
  // The three are the missing reason, the failure of D001 and the refused number D040.
  EXPECT_EQ(reports, 3u);
}

TEST_F(States, AFailedSpareRecomputesItsUnitsButActivatesNoSpare) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  w.unit(0).spares = {5};
  install(w);
  // Reset so that the next check sees only what the spare's failure does.
  spare_activation_needed = 0;
  fail({5});
  EXPECT_EQ(spare_activation_needed, 0);
  EXPECT_TRUE(unit(0).spare_status & SPARE_STATUS_FAILED);
  // A member's failure asks for a spare.
  fail({0});
  EXPECT_EQ(spare_activation_needed, 1);
  EXPECT_EQ(sldd[0][1], 1);
}

// The same loss makes an ordinary RAID 5 unit DEGRADED, as the table above shows; here the
// loose-cable state must survive it.
TEST_F(States, ALooseCableUnitIsNotRecomputedWhenADriveFails) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  w.unit(0).state = VOL_STATE_LOOSE_CABLE;
  install(w);
  fail({1});
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_LOOSE_CABLE);
}

// change_volume_state returns the state it replaced, and pending_events serves as the count of
// logged changes.
TEST_F(States, StoringAStateLogsOnlyAChange) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  install(w);
  unit(0).unit_flags = 0x07;
  u32 before = pending_events;
  EXPECT_EQ(change_volume_state(0, VOL_STATE_OK), VOL_STATE_OK);
  EXPECT_EQ(pending_events, before);
  EXPECT_EQ(change_volume_state(0, VOL_STATE_DEGRADED), VOL_STATE_OK);
  EXPECT_EQ(pending_events, before + 1);
  EXPECT_EQ(unit(0).unit_flags, 0x07) << "DEGRADED keeps bits 0-1";
  EXPECT_EQ(change_volume_state(0, VOL_STATE_FAILED), VOL_STATE_DEGRADED);
  // FAILED clears bits 0-1 and leaves bit 2: 0x07 becomes 0x04.
  EXPECT_EQ(unit(0).unit_flags, 0x04);
  // With this switch set the state still changes but no event is added. It is a global, so it is
  // put back at once.
  disable_vol_state_change_log = 1;
  change_volume_state(0, VOL_STATE_OK);
  disable_vol_state_change_log = 0;
  // Two events in all, for OK to DEGRADED and DEGRADED to FAILED; the silent return to OK adds
  // none.
  EXPECT_EQ(pending_events, before + 2);
}

// A unit whose latch bitmap holds a member becomes FAILED even when its
// drives would carry it, and its latched failure is logged once; when the
// host accepts the unit (latching off, the bitmap cleared) it comes back
// with a unit attention.
TEST_F(States, TheLatchHoldsAFailedUnit) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID1, {0, 1}, 1);
  install(w);
  raid_api[FT_RAID1].unit_state = [](logical_data* ld, u8* latch) -> u8 {
    *latch = bitmap_test(ld->latch_bitmap, 0);
    return VOL_STATE_OK;
  };
  bitmap_set(unit(0).latch_bitmap, 0);
  in_parse([] { update_logical_unit_state(0); });
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_FAILED);
  EXPECT_EQ(sldd[0][0], 1);
  EXPECT_EQ(events_of(EVENT_CLASS_LOGICAL_DRIVE, UNIT_EVENT_LATCHED_FAILURE), 1u);
  // A second pass over the still latched unit must leave the event count at 1.
  in_parse([] { update_logical_unit_state(0); });
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_FAILED);
  EXPECT_EQ(events_of(EVENT_CLASS_LOGICAL_DRIVE, UNIT_EVENT_LATCHED_FAILURE), 1u);

  // Both steps belong to accepting the unit: latching goes off and the bitmap is emptied before
  // the state is computed again. The switch is global and is set back to 1 afterwards.
  latch_failed_drives = 0;
  std::memset(unit(0).latch_bitmap, 0, sizeof unit(0).latch_bitmap);
  in_parse([] { update_logical_unit_state(0); });
  latch_failed_drives = 1;
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_OK);
  EXPECT_EQ(sldd[0][0], 0);
  EXPECT_TRUE(*pending_unit_attentions(0) & UA_UNIT_RECOVERED);
}

TEST_F(States, PredictiveFailure) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  install(w);
  in_parse([] { predictive_fail_drive(1); });
  EXPECT_TRUE(klog_has("Predictive fail device: D001"));
  EXPECT_EQ(drive_params[1].predictive_failure_logged, 1);
  EXPECT_EQ(events_of(EVENT_CLASS_PHYSICAL_DRIVE, DRIVE_EVENT_PREDICTIVE), 1u);
  EXPECT_EQ(sldd[0][1], 1);
  EXPECT_EQ(drive_params[1].drive_present, 1);

  // With this flag a prediction fails the drive outright, whereas drive 1 above was only marked
  // and stayed present. Drive 2 is used because drive 1 already has its prediction logged.
  global_ris->ctlr.drive_cfg_flags = DCF_PREDICTIVE_FAIL_AT_ONCE;
  in_parse([] { predictive_fail_drive(2); });
  EXPECT_EQ(drive_params[2].drive_present, 0);
  EXPECT_EQ(drive_params[2].init_failure_reason, FAIL_PREDICTIVE);
}

TEST_F(States, ADriveComesBackOnlyWhenItFits) {
  ImageWriter w;
  w.unit(0) = volume(FT_RAID5, {0, 1, 2}, 2);
  w.unit(0).dt = 8;  // SATA only
  w.unit(0).offset = 100;
  install(w);
  in_parse([] { drive_go_offline(2, 0x21); });
  EXPECT_TRUE(klog_has("Taking drive offline: D002 - offline reason code 0x21"));
  EXPECT_EQ(drive_params[2].offline, 0x21);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_DEGRADED);
  EXPECT_EQ(events_of(EVENT_CLASS_PHYSICAL_DRIVE, DRIVE_EVENT_OFFLINE), 1u);

  device(2).PALDeviceType = PAL_DEVICE_SAS;
  in_parse([] { drive_go_online(2); });
  // A refused return leaves the first offline code, 0x21, in place; the reason for the refusal
  // goes into init_failure_reason and the configuration.
  EXPECT_EQ(drive_params[2].offline, 0x21);
  EXPECT_EQ(drive_params[2].init_failure_reason, OFFLINE_WRONG_TYPE);
  EXPECT_EQ(global_ris->array_config.drive_failure_reason[2], OFFLINE_WRONG_TYPE);

  device(2).PALDeviceType = PAL_DEVICE_SATA;
  // The unit starts at block 100 and takes 1000 blocks of each drive, with the reserved area on
  // top. One block less than that sum is too small, and the exact sum, tried next, fits.
  drive_params[2].capacity = 100 + 1000 + RESERVED_AREA_BLOCKS - 1;
  in_parse([] { drive_go_online(2); });
  EXPECT_EQ(drive_params[2].init_failure_reason, OFFLINE_TOO_SMALL);

  drive_params[2].capacity = 100 + 1000 + RESERVED_AREA_BLOCKS;
  in_parse([] { drive_go_online(2); });
  EXPECT_EQ(drive_params[2].offline, 0);
  // The drive returns as REBUILDING, not OK, which moves the unit from DEGRADED to NEEDS_REBUILD.
  EXPECT_EQ(unit(0).unit_drive_state[2], DRIVE_REBUILDING);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_NEEDS_REBUILD);
  EXPECT_EQ(rebuild_needed, 1);
  // A count of one also shows that the two refused attempts logged no such event.
  EXPECT_EQ(events_of(EVENT_CLASS_PHYSICAL_DRIVE, DRIVE_EVENT_ONLINE), 1u);
}

TEST_F(States, EncryptionPseudoStates) {
  // With uef bit 0 set and controller encryption off the unit reports ciphertext lockout; with the
  // bit clear and encryption on, plaintext lockout. 0x03 asks for a key and 0x09 reports rekeying,
  // even over DEGRADED. FAILED and LOOSE_CABLE are reported unchanged.
  struct Case {
    uint8_t state, uef, controller_encryption, reported;
  } cases[] = {
      {VOL_STATE_OK, 0x01, 0, VOL_STATE_CIPHERTEXT_LOCKOUT},
      {VOL_STATE_OK, 0x01, 1, VOL_STATE_OK},
      {VOL_STATE_OK, 0x03, 1, VOL_STATE_NEED_CRYPTO_KEY},
      {VOL_STATE_DEGRADED, 0x09, 1, VOL_STATE_CRYPTO_REKEYING},
      {VOL_STATE_OK, 0x00, 1, VOL_STATE_PLAINTEXT_LOCKOUT},
      {VOL_STATE_OK, 0x00, 0, VOL_STATE_OK},
      {VOL_STATE_FAILED, 0x01, 0, VOL_STATE_FAILED},
      {VOL_STATE_LOOSE_CABLE, 0x00, 1, VOL_STATE_LOOSE_CABLE},
  };
  logical_data ld{};
  for (const Case& k : cases) {
    ld.volume_state = k.state;
    ld.uef = k.uef;
    IoPathVars.encryption = k.controller_encryption;
    EXPECT_EQ(encryption_pseudo_unit_state(&ld), k.reported) << int(k.state) << "/" << int(k.uef);
  }
  // The last row leaves this global at 1, so it is put back.
  IoPathVars.encryption = 0;
}

TEST_F(States, CountingOperations) {
  logical_data ld{};
  EXPECT_EQ(count_drives_in_state(&ld, DRIVE_OK), 0);
  for (unsigned d = 0; d < 256; ++d) ld.spare_map[d] = uint8_t(d);
  ld.drive_count = 4;
  // Four members in groups of two: group 0 is drives 0 and 1, group 1 is drives 2 and 3.
  ld.drives_per_group = 2;
  uint8_t list[] = {0, 1, 2, 3};
  std::memcpy(ld.drive_list, list, 4);
  ld.unit_drive_state[1] = DRIVE_FAILED;  // served by 6, being rebuilt
  ld.spare_map[1] = 6;
  ld.unit_drive_state[6] = DRIVE_REBUILDING;
  ld.unit_drive_state[2] = DRIVE_REBUILDING;  // served by 7, rebuilt
  ld.spare_map[2] = 7;
  ld.spare_map[3] = 8;  // an OK member with a copy being made
  ld.unit_drive_state[8] = DRIVE_REBUILDING;
  // The three are member 1 through spare 6, member 2 by its own state, and member 3 through the
  // copy on 8.
  EXPECT_EQ(count_drives_in_state(&ld, DRIVE_REBUILDING), 3);  // own or replacement's
  // Member 1 is FAILED itself but does not count, because spare 6 stands in for it.
  EXPECT_EQ(count_drives_in_state(&ld, DRIVE_FAILED), 0);
  EXPECT_EQ(count_drives_in_group_in_state(&ld, 1, DRIVE_OK), 1);
  EXPECT_EQ(count_spare_replacement_drives_in_group(&ld, 0), 1);
  EXPECT_EQ(count_spare_ok_drives_in_group(&ld, 1), 1);
  EXPECT_EQ(count_predictive_spare_replacement_drives_in_group(&ld, 1), 1);
  // A group index past the list counts nothing; a group size past it is cut.
  EXPECT_EQ(count_drives_in_group_in_state(&ld, 9, DRIVE_OK), 0);
  // Group 0 now covers all four members after the cut, while group 1 would begin at index 200,
  // past the list.
  ld.drives_per_group = 200;
  EXPECT_EQ(count_drives_in_group_in_state(&ld, 0, DRIVE_OK), 2);
  EXPECT_EQ(count_drives_in_group_in_state(&ld, 1, DRIVE_OK), 0);
}

}  // namespace
