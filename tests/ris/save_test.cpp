// The configuration save: what every drive holds afterwards (read back by
// the test-side reader), the version stamps and sizes, the zeroing of
// copies on drives that no longer belong, the attempts of each phase and
// the drives failed through the drives' own faults, the save's places
// where it may not run, and the reserved-area reads and writes.
#include "bkgnd/erase.h"
#include "ris_fixture.h"

namespace {

using ristest::Bytes;
using ristest::ImageReader;
using ristest::ImageWriter;
using ristest::RisTest;
using ristest::TestDrive;
using ristest::Volume;

class Save : public RisTest {
 protected:
  void SetUp() override {
    RisTest::SetUp();
    ristest::install_test_unit_state();
  }

  // Loads a RAID 5 unit over drives 0-2 (and whatever `more` adds) from
  // copies on the drives; the load's own save is done by then.
  void load_raid5(std::function<void(ImageWriter&)> more = nullptr) {
    ImageWriter w;
    w.counter = 20;
    Volume& v = w.unit(0);
    v.state = VOL_STATE_OK;
    v.ft = FT_RAID5;
    v.drives = {0, 1, 2};
    v.primary = 2;
    v.per_drive = 50000;
    v.blocks = 100000;
    v.identifier = 0xCAFE0000;
    if (more) more(w);
    for (unsigned d = 0; d < 3; ++d) {
      add_drive(d);
      put_copy(d, w);
    }
    set_nvram_signature(w.signature);
    load();
    ASSERT_NE(global_ris, nullptr);
    for (TestDrive& t : drives_) t.commands.clear();
  }

  uint32_t counter() { return global_ris->array_config.update_counter; }
  size_t writes_at(unsigned d, uint64_t place) {
    size_t n = 0;
    for (const auto& c : drives_[d].commands)
      n += (c.opcode == OP_WRITE_10 || c.opcode == OP_WRITE_16) &&
           c.lba == drive_params[d].usable_blocks + place;
    return n;
  }
};

TEST_F(Save, EveryMemberGetsTheSameCopyWithItsOwnSlot) {
  load_raid5();
  uint32_t before = counter();
  save();
  EXPECT_EQ(counter(), before + 1);
  Bytes b0 = get(0, RIS_PLACE);
  ImageReader r0(b0);
  ASSERT_TRUE(r0.signed_());
  ASSERT_TRUE(r0.crc_ok());
  EXPECT_EQ(r0.counter(), before + 1);
  EXPECT_EQ(r0.version(), RIS_VERSION_BASE);
  EXPECT_EQ(r0.size(), 30760u);  // last unit in use 0
  EXPECT_EQ(r0.state(0), VOL_STATE_OK);
  EXPECT_EQ(r0.drives(0), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(r0.drive_state(0, 1), DRIVE_OK);
  EXPECT_EQ(r0.served_by(0, 1), 1);
  EXPECT_EQ(r0.served_by(0, 200), 200);
  EXPECT_EQ(r0.identifier(0), 0xCAFE0000u);
  for (unsigned d = 0; d < 3; ++d) {
    Bytes b = get(d, RIS_PLACE);
    ImageReader r(b);
    EXPECT_EQ(r.slot(), d);
    EXPECT_TRUE(r.same_copy(r0));
    EXPECT_EQ(drives_[d].count(OP_TEST_UNIT_READY), 1u);
  }
  // The controller block carries the board's identity.
  const uint8_t* c = r0.ctlr();
  EXPECT_EQ(c[0x90] << 8 | c[0x91], fw_rev_major * 100 + fw_rev_minor);
  EXPECT_EQ(ristest::rd16(c + 0x74), 0xFFFF);
}

TEST_F(Save, VersionFollowsTheFeaturesUsed) {
  load_raid5();
  struct Case {
    const char* name;
    std::function<void()> change;
    uint16_t version;
    uint32_t size;
  } cases[] = {
      {"base", [] {}, RIS_VERSION_BASE, 30760},
      {"a unit above 2^32 blocks", [this] { unit(0).blocks_on_volume = 0x1'0000'0000ull; }, RIS_VERSION_BIG_UNIT,
       30760},
      {"a parity strip above 512 blocks", [this] { unit(0).distribution_factor = 1024; }, RIS_VERSION_HIGH_UNITS,
       30760},
      {"unit 40 in use",
       [this] {
         global_ris->array_config.unit[40].current = unit(0);
         global_ris->array_config.last_unit_in_use = 40;
       },
       RIS_VERSION_HIGH_UNITS, RIS_UNIT_AREA + 41 * RIS_LOGICAL_UNIT_SIZE},
      {"an erase pending", [] { erase_needed = ERASE_NEEDED_OVERWRITE; }, RIS_VERSION_ERASE, 30760},
      {"the rebuild position in 64 bits",
       [] {
         rebuild_running = 1;
         rebuild_position()->blocks_left_to_rebuild = 0xFFFFFFFF;
       },
       RIS_VERSION_REBUILD64, 30760},
      {"an n-way mirror", [this] { unit(0).fault_tolerance = FT_NWAY; }, RIS_VERSION_NWAY, 30760},
      {"unit 63 in use",
       [this] {
         global_ris->array_config.unit[63].current = unit(0);
         global_ris->array_config.last_unit_in_use = 63;
       },
       RIS_VERSION_HIGH_UNITS, RIS_FULL_SIZE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    logical_data saved = unit(0);
    k.change();
    save();
    Bytes b = get(0, RIS_PLACE);
    ImageReader r(b);
    EXPECT_EQ(r.version(), k.version);
    EXPECT_EQ(r.size(), k.size);
    EXPECT_TRUE(r.crc_ok());
    unit(0) = saved;
    global_ris->array_config.unit[40].current.volume_state = VOL_STATE_UNUSED;
    global_ris->array_config.unit[63].current.volume_state = VOL_STATE_UNUSED;
    global_ris->array_config.last_unit_in_use = 0;
    erase_needed = 0;
    rebuild_running = 0;
  }
}

// A spare or a former member that held a copy has it zeroed; a failed
// member gets nothing; a member that may hold a copy at the old place has
// that place zeroed once.
TEST_F(Save, CopiesOfDrivesThatNoLongerBelongAreZeroed) {
  load_raid5([](ImageWriter& w) { w.unit(0).spares = {4}; });
  add_drive(4);
  add_drive(5);
  put(4, RIS_PLACE, Bytes(RIS_IMAGE_SIZE, 0x5A));
  put(5, RIS_PLACE, Bytes(RIS_IMAGE_SIZE, 0x5A));
  drive_was_configured |= 1u << 5;
  possibly_kc_drive = 1u << 1;
  put(1, RIS_OLD_PLACE, Bytes(RIS_OLD_PLACE_ZERO_BYTES, 0x77));
  unit(0).unit_drive_state[2] = DRIVE_FAILED;
  global_ris->array_config.global_drive_state[2] = DRIVE_FAILED;
  Bytes before2 = get(2, RIS_PLACE);
  save();
  EXPECT_TRUE(zeroed(4));
  EXPECT_TRUE(zeroed(5));
  EXPECT_EQ(drive_was_configured & ((1u << 4) | (1u << 5)), 0u);
  EXPECT_EQ(drive_params[4].risHasZeros, 1);
  EXPECT_EQ(get(2, RIS_PLACE), before2) << "a failed member receives no copy";
  EXPECT_TRUE(zeroed(1, RIS_OLD_PLACE, RIS_OLD_PLACE_ZERO_BYTES));
  EXPECT_EQ(possibly_kc_drive, 0u);
  EXPECT_EQ(ImageReader(get(0, RIS_PLACE)).global_state(2), DRIVE_FAILED);

  // Already zeroed and spun down: left alone.
  drive_params[4].isDriveSpunDown = 1;
  drives_[4].commands.clear();
  save();
  EXPECT_TRUE(drives_[4].commands.empty());
}

// A member whose write keeps failing is failed (reason 3): its unit loses
// redundancy with its events, and the save repeats so that the other
// members record the failure.
TEST_F(Save, AMemberThatCannotBeWrittenIsFailed) {
  load_raid5();
  uint32_t before = counter();
  drives_[1].fail_writes = -1;
  save();
  EXPECT_EQ(writes_at(1, RIS_PLACE), 3u);
  EXPECT_EQ(drive_params[1].init_failure_reason, FAIL_SAVE_WRITE);
  EXPECT_EQ(drive_params[1].drive_present, 0);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_DEGRADED);
  EXPECT_EQ(counter(), before + 2) << "the save ran again";
  Bytes r_bytes = get(0, RIS_PLACE);
  ImageReader r(r_bytes);
  EXPECT_EQ(r.global_state(1), DRIVE_FAILED);
  EXPECT_EQ(r.state(0), VOL_STATE_DEGRADED);
  EXPECT_TRUE(klog_has("Fail device: D001"));
  EXPECT_TRUE(klog_has("reason code 0x3"));
  EXPECT_EQ(events_of(EVENT_CLASS_PHYSICAL_DRIVE, DRIVE_EVENT_FAILED), 1u);
  EXPECT_EQ(events_of(EVENT_CLASS_LOGICAL_DRIVE, UNIT_EVENT_STATE_CHANGE), 1u);
}

TEST_F(Save, AttemptsByFailure) {
  struct Case {
    const char* name;
    int fail_writes;
    uint8_t scsi_status, good_status;
    size_t writes;
    bool failed;
  } cases[] = {
      {"two failures", 2, 0, 0, 3, false},
      {"busy eight times", 8, SCSI_STATUS_BUSY_SHIFTED, 0, 9, false},
      {"busy for ever", -1, SCSI_STATUS_BUSY_SHIFTED, 0, 9, true},
      {"status 3 is a good write", 0, 0, 3, 1, false},
  };
  load_raid5();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (unsigned d = 0; d < 3; ++d) add_drive(d);
    unit(0).unit_drive_state[2] = DRIVE_OK;
    global_ris->array_config.global_drive_state[2] = DRIVE_OK;
    unit(0).volume_state = VOL_STATE_OK;
    TestDrive& t = drives_[2];
    t.commands.clear();
    t.fail_writes = k.fail_writes;
    t.fail_scsi = k.scsi_status;
    t.good_status = k.good_status;
    save();
    EXPECT_EQ(writes_at(2, RIS_PLACE), k.writes);
    EXPECT_EQ(drive_params[2].drive_present == 0, k.failed);
    t.fail_writes = 0;
    t.fail_scsi = 0;
    t.good_status = 0;
  }
}

TEST_F(Save, ADriveThatIsNotReadyIsFailedAndACheckConditionIsNot) {
  load_raid5();
  drives_[0].fail_ready = 1;
  drives_[0].fail_error = ADAPTER_STATUS_CHECK_CONDITION;
  drives_[1].fail_ready = -1;
  save();
  // One in each pass (the failed drive makes the save run again): the check
  // condition was not retried and did not fail the drive.
  EXPECT_EQ(drives_[0].count(OP_TEST_UNIT_READY), 2u);
  EXPECT_EQ(drive_params[0].drive_present, 1);
  EXPECT_EQ(drives_[1].count(OP_TEST_UNIT_READY), 3u);
  EXPECT_EQ(drive_params[1].init_failure_reason, FAIL_SAVE_NOT_READY);
}

// A save asked while one runs makes the running one write again.
TEST_F(Save, ASaveAskedDuringASaveRepeatsIt) {
  load_raid5();
  uint32_t before = counter();
  static int nested;
  nested = 0;
  reserved_area_test_media = [](internal_command_desc* d) -> u8 {
    if ((d->opcode == OP_WRITE_10) && d->drive == 0 && nested++ == 0) save_ris();
    return 0;
  };
  save();
  EXPECT_EQ(counter(), before + 2);
  EXPECT_EQ(save_ris_busy, 0);
  EXPECT_EQ(save_ris_again, 0);
}

// Where the save may not wait for the drives it only marks itself needed;
// the PARSE task's next pass runs it, so no change stays unsaved.
TEST_F(Save, ASaveWhereItMayNotRunRunsAtTheNextPass) {
  load_raid5();
  uint32_t before = counter();
  in_task(TASK_CMPLT, [] { save_ris(); });
  EXPECT_EQ(save_ris_needed, 1);
  EXPECT_EQ(counter(), before);
  EXPECT_EQ(writes_at(0, RIS_PLACE), 0u);
  in_parse([] {
    OS_global_lock_guard g;
    save_ris();  // under the global lock: marked too
  });
  EXPECT_EQ(counter(), before);
  in_parse([] { save_ris_if_needed(); });
  EXPECT_EQ(save_ris_needed, 0);
  EXPECT_EQ(counter(), before + 1);
  EXPECT_EQ(writes_at(0, RIS_PLACE), 1u);
}

TEST_F(Save, TheLocalMemoryMirrorsTheSignatureAndTheUnitIdentifiers) {
  load_raid5();
  global_ris->array_config.unit[33].current = unit(0);
  global_ris->array_config.unit[33].current.unit_identifier = 0x33333333;
  global_ris->array_config.unit[5].current.unit_identifier = 0x55;  // UNUSED: 0
  configuration_signature = 0x01020304;
  save();
  auto word = [](u32 at) {
    uint32_t v;
    std::memcpy(&v, &local_nvram_contents[at], 4);
    return v;
  };
  EXPECT_EQ(word(6), 0x01020304u);
  EXPECT_EQ(word(10), 0xCAFE0000u);
  EXPECT_EQ(word(10 + 4 * 5), 0u);
  EXPECT_EQ(word(460 + 4 * (33 - 32)), 0x33333333u);
  EXPECT_EQ(local_nvram_contents[332] & 0x08, 0) << "the byte between the two areas is not touched";
}

TEST_F(Save, ReservedAreaReadsAndWrites) {
  TestDrive& t = add_drive(0, 0x2'0000'0000ull);  // the reserved area lies above block 2^32
  in_parse([] {
    u8 status = metadata_write(0, 100, 512, save_ris_buffer, ris_request, get_thread_logical(), 0);
    EXPECT_EQ(status, 0);
  });
  EXPECT_EQ(t.count(OP_WRITE_16), 1u);
  EXPECT_EQ(t.commands[0].lba, 0x2'0000'0000ull - RESERVED_AREA_BLOCKS + 100);

  // A drive that is gone is not retried; another failure is, three tries in all.
  t.fail_writes = -1;
  t.fail_error = ADAPTER_STATUS_DEVICE_GONE;
  t.commands.clear();
  in_parse([] { metadata_write(0, 100, 512, save_ris_buffer, ris_request, get_thread_logical(), 0); });
  EXPECT_EQ(t.commands.size(), 1u);
  t.fail_error = 0;
  t.commands.clear();
  in_parse([] {
    EXPECT_EQ(metadata_write(0, 100, 512, save_ris_buffer, ris_request, get_thread_logical(), 0), 4);
  });
  EXPECT_EQ(t.commands.size(), 3u);

  // In dumb-HBA-only mode nothing is written and the write succeeds.
  t.commands.clear();
  local_nvram_contents[332] |= 0x08;
  in_parse([] { EXPECT_EQ(metadata_write(0, 7, 512, save_ris_buffer, ris_request, get_thread_logical(), 0), 0); });
  local_nvram_contents[332] &= ~0x08;
  EXPECT_TRUE(t.commands.empty());
  EXPECT_TRUE(klog_has("RIS write requested (D000, offset 7) in dumb HBA mode - ignoring"));
}

}  // namespace
