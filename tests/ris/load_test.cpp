// The configuration load: copies made by the test-side writer on the drives'
// reserved areas, read and voted on as the load reads them; the fitting of
// the chosen copy to the drives found; and the save that follows, read back
// by the test-side reader.
#include <algorithm>

#include "ris_fixture.h"

namespace {

using ristest::Bytes;
using ristest::ImageReader;
using ristest::ImageWriter;
using ristest::RisTest;
using ristest::TestDrive;
using ristest::Volume;

// A RAID 5 unit over drives 0-2.
ImageWriter raid5_config(uint32_t signature = 0x5A4B0001, uint32_t counter = 10) {
  ImageWriter w;
  w.signature = signature;
  w.counter = counter;
  Volume& v = w.unit(0);
  v.state = VOL_STATE_OK;
  v.ft = FT_RAID5;
  v.drives = {0, 1, 2};
  v.primary = 2;
  v.offset = 0x800;
  v.per_drive = 100000;
  v.blocks = 200000;
  v.identifier = 0x11223344;
  return w;
}

class Load : public RisTest {
 protected:
  void SetUp() override {
    RisTest::SetUp();
    ristest::install_test_unit_state();
  }

  // Drives 0 to n-1, each holding the copy written to it.
  void drives_with(const ImageWriter& w, unsigned n) {
    for (unsigned d = 0; d < n; ++d) {
      add_drive(d);
      put_copy(d, w);
    }
    set_nvram_signature(w.signature);
  }

  size_t writes_to(unsigned d) { return drives_[d].count(OP_WRITE_10) + drives_[d].count(OP_WRITE_16); }
};

// RAID 0, 1, 5 and n-way units over ten drives load as written, and the
// save that follows (the load gives each unit its page-0x83 identifier)
// leaves every member a copy the writer's reader reads back.
TEST_F(Load, UnitsOfEveryLevelLoadAndAreSavedToEveryMember) {
  ImageWriter w;
  w.version = RIS_VERSION_NWAY;
  w.counter = 41;
  struct {
    uint8_t ft;
    std::vector<uint8_t> drives;
    uint8_t primary;
    uint64_t blocks;
  } levels[] = {{FT_RAID0, {0, 1}, 2, 2000}, {FT_RAID1, {2, 3}, 1, 1000}, {FT_RAID5, {4, 5, 6}, 2, 4000},
                {FT_NWAY, {7, 8, 9}, 1, 1500}};
  for (unsigned u = 0; u < 4; ++u) {
    Volume& v = w.unit(u);
    v.state = VOL_STATE_OK;
    v.ft = levels[u].ft;
    v.drives = levels[u].drives;
    v.primary = levels[u].primary;
    v.blocks = levels[u].blocks;
    v.per_drive = 2000;
    v.identifier = 0x100 + u;
    v.identified = false;  // the load gives each its identifier, and saves
  }
  drives_with(w, 10);
  load();

  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(ris_load_complete, 1);
  for (unsigned u = 0; u < 4; ++u) {
    SCOPED_TRACE(u);
    const logical_data* ld = get_logical_data(u);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ld->volume_state, VOL_STATE_OK);
    EXPECT_EQ(ld->blocks_on_volume, levels[u].blocks);
    EXPECT_EQ(ld->fault_tolerance, levels[u].ft);
    EXPECT_EQ(ld->inquiry_vpd_page_83_id[0] & 0xF0, 0x60);
    EXPECT_EQ(ld->parity_groups, 1);
    EXPECT_EQ(ld->drives_per_group, levels[u].drives.size());
  }
  EXPECT_EQ(unit(1).mirror_count, 2);
  EXPECT_EQ(unit(2).parity_drives_per_group, 1);
  EXPECT_EQ(get_logical_volume_state(4), VOL_STATE_UNUSED);

  Bytes first = get(0, RIS_PLACE);
  ImageReader r0(first);
  ASSERT_TRUE(r0.crc_ok());
  EXPECT_EQ(r0.counter(), 42u);
  EXPECT_EQ(r0.version(), RIS_VERSION_NWAY);
  EXPECT_EQ(r0.size(), RIS_UNIT_AREA + 4 * RIS_LOGICAL_UNIT_SIZE);
  for (unsigned d = 0; d < 10; ++d) {
    SCOPED_TRACE(d);
    Bytes b = get(d, RIS_PLACE);
    ImageReader r(b);
    EXPECT_EQ(r.slot(), d);
    EXPECT_TRUE(r.crc_ok());
    EXPECT_TRUE(r.same_copy(r0));
  }
  EXPECT_EQ(r0.drives(2), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(r0.identifier(3), 0x103u);
  EXPECT_EQ(r0.blocks(3), 1500u);
  // The local memory mirrors the signature and the identifiers.
  uint32_t sig, id3;
  std::memcpy(&sig, &local_nvram_contents[6], 4);
  std::memcpy(&id3, &local_nvram_contents[10 + 4 * 3], 4);
  EXPECT_EQ(sig, w.signature);
  EXPECT_EQ(id3, 0x103u);
}

TEST_F(Load, AnOlderCopyIsOutvotedAndItsDriveStaysAMember) {
  ImageWriter w = raid5_config(0x5A4B0001, 10);
  drives_with(w, 3);
  put_copy(1, raid5_config(0x5A4B0001, 9));  // one save behind
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(global_ris->array_config.update_counter, 10u);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_OK);
  EXPECT_EQ(global_ris->array_config.global_drive_state[1], DRIVE_OK);
  EXPECT_EQ(unit(0).unit_drive_state[1], DRIVE_OK);
}

TEST_F(Load, ACorruptCopyIsOutvotedAndItsDriveRebuilt) {
  ImageWriter w = raid5_config();
  drives_with(w, 3);
  ImageWriter bad = w;
  bad.corrupt_crc = true;
  put_copy(2, bad);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(global_ris->array_config.global_drive_state[2], DRIVE_REBUILDING);
  EXPECT_EQ(unit(0).unit_drive_state[2], DRIVE_REBUILDING);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_NEEDS_REBUILD);
  EXPECT_EQ(drive_was_configured & 0x7u, 0x3u | 0x4u) << "a rebuilt member is written at the save";
  // The rebuilt drive now holds the chosen configuration.
  Bytes b = get(2, RIS_PLACE);
  ImageReader r(b);
  EXPECT_TRUE(r.crc_ok());
  EXPECT_EQ(r.global_state(2), DRIVE_REBUILDING);
}

TEST_F(Load, ADriveOfAnotherArrayIsNotTakenForAMember) {
  ImageWriter w = raid5_config();
  drives_with(w, 3);
  ImageWriter foreign = raid5_config(0x0BADF00D, 500);
  foreign.unit(0).drives = {3, 4, 5};
  add_drive(3);
  put_copy(3, foreign);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(global_ris->array_config.configuration_signature, w.signature);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_OK);
  EXPECT_FALSE(configured(3));
  EXPECT_EQ(global_ris->array_config.global_drive_state[3], DRIVE_OK);
  EXPECT_EQ(writes_to(3), 0u) << "a foreign copy is not overwritten";
  EXPECT_EQ(ImageReader(get(3, RIS_PLACE)).signature(), 0x0BADF00Du);
}

TEST_F(Load, NoValidCopyStartsEmpty) {
  ImageWriter w = raid5_config();
  w.corrupt_crc = true;
  drives_with(w, 2);
  ImageWriter newer = raid5_config();
  newer.version = 131;  // a format this program does not read
  add_drive(2);
  put_copy(2, newer);
  load();
  EXPECT_EQ(global_ris, nullptr);
  EXPECT_EQ(ris_load_complete, 1);
  EXPECT_TRUE(swapped_cables & SC_UNSUPPORTED);
  EXPECT_TRUE(klog_has("load_config debug info (NULL RIS, sc=0x80, ymsc=0x0):"));
  for (unsigned d = 0; d < 3; ++d) EXPECT_EQ(writes_to(d), 0u);
}

// The winning copy by the signature in the local memory: only copies that
// carry it vote, whatever their update counters.
TEST_F(Load, TheLocalMemorysSignatureChoosesTheCopy) {
  ImageWriter mine = raid5_config(0x5A4B0001, 10);
  ImageWriter other = raid5_config(0x5A4B0002, 99);
  other.unit(0).blocks = 5;
  drives_with(other, 3);
  add_drive(3);
  add_drive(4);
  add_drive(5);
  for (unsigned d = 3; d < 6; ++d) put_copy(d, mine);
  mine.unit(0).drives = {3, 4, 5};
  for (unsigned d = 3; d < 6; ++d) put_copy(d, mine);
  set_nvram_signature(mine.signature);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(configuration_signature, mine.signature);
  EXPECT_EQ(unit(0).blocks_on_volume, 200000u);
  EXPECT_FALSE(klog_has("does not match any drives"));
  // The other configuration's drives carry their whole array in with them.
  EXPECT_EQ(unit(1).blocks_on_volume, 5u);
  EXPECT_EQ(unit(1).drive_list[0], 0);
  EXPECT_EQ(unit(1).drive_list[2], 2);
}

// Without a readable local memory (no cache module) no copy carries its
// signature: the signature most drives hold wins, ties to the lowest drive.
TEST_F(Load, WithoutTheLocalMemoryTheMajorityOfCopiesChooses) {
  struct Case {
    const char* name;
    std::vector<uint32_t> signatures;  // of drives 0..n-1
    uint32_t winner;
  } cases[] = {
      {"three against one", {0xB, 0xA, 0xA, 0xA}, 0xA},
      {"two against two", {0xB, 0xA, 0xB, 0xA}, 0xB},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    global_ris = nullptr;
    for (unsigned d = 0; d < k.signatures.size(); ++d) {
      ImageWriter w = raid5_config(k.signatures[d], 10);
      w.unit(0).drives = {0, 1, 2, 3};
      w.unit(0).primary = 3;
      add_drive(d);
      put_copy(d, w);
    }
    set_nvram_signature(0);
    load();
    ASSERT_NE(global_ris, nullptr);
    EXPECT_EQ(configuration_signature, k.winner);
    EXPECT_EQ(global_ris->array_config.configuration_signature, k.winner);
  }
  EXPECT_TRUE(klog_has("load_config() cfg sig in NVRAM (0x0) does not match any drives"));
}

TEST_F(Load, TheHighestCounterAmongCopiesWrittenInPlaceWins) {
  // Counters 5, 6, 6: the copy with 5 stops voting.
  ImageWriter w = raid5_config(0x5A4B0001, 6);
  drives_with(w, 3);
  ImageWriter old = raid5_config(0x5A4B0001, 5);
  old.unit(0).blocks = 7;
  put_copy(0, old);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(unit(0).blocks_on_volume, 200000u);
}

TEST_F(Load, EqualGroupsOfDifferentCopiesGoToTheLowestDrive) {
  ImageWriter a = raid5_config(0x5A4B0001, 6);
  a.unit(0).drives = {0, 1, 2, 3};
  a.unit(0).primary = 3;
  ImageWriter b = a;
  b.unit(0).identifier = 0x99;  // the same configuration otherwise
  for (unsigned d = 0; d < 4; ++d) add_drive(d);
  put_copy(0, b);
  put_copy(1, a);
  put_copy(2, b);
  put_copy(3, a);
  set_nvram_signature(a.signature);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(unit(0).unit_identifier, 0x99u);
}

// Two voters naming one slot: the one written to the slot it sits in wins
// it, and the other stops voting; without such a voter nothing is
// installed.
TEST_F(Load, AVoterAtItsOwnSlotOutweighsOneNamingItFromElsewhere) {
  ImageWriter w = raid5_config();
  drives_with(w, 3);
  put_copy(2, w, 1);  // written to slot 1 as well
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(global_ris->array_config.global_drive_state[1], DRIVE_OK);
  EXPECT_EQ(global_ris->array_config.global_drive_state[2], DRIVE_REBUILDING);
}

TEST_F(Load, TwoVotersNamingASlotNeitherHoldsInstallNothing) {
  ImageWriter w = raid5_config();
  drives_with(w, 3);
  put_copy(1, w, 5);
  put_copy(2, w, 5);
  load();
  EXPECT_EQ(global_ris, nullptr);
  EXPECT_TRUE(klog_has("  RIS D=0x02 ID=0x05 V=1 Sig=0x5A4B0001 UC=0xA"));
}

// A copy that names a slot the firmware does not have is no copy.
TEST_F(Load, AStoredSlotAbove31IsNoCopy) {
  ImageWriter w = raid5_config();
  drives_with(w, 3);
  put_copy(1, w, 200);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(global_ris->array_config.global_drive_state[1], DRIVE_REBUILDING);
}

// A failed read is retried, three tries in all, except a medium error or a
// drive that is gone; driver status 3 is a good read.
// A pending block remap names its drive: one that did not vote (or that no
// slot has) drops the remap, and the configuration is saved without it.
TEST_F(Load, ARemapOfADriveThatDidNotVoteIsDropped) {
  for (uint8_t drive : {uint8_t(1), uint8_t(200)}) {
    SCOPED_TRACE(int(drive));
    global_ris = nullptr;
    ImageWriter w = raid5_config();
    w.remap_pending = 1;
    w.remap_drive = drive;
    drives_with(w, 3);
    if (drive == 1) put_copy(1, raid5_config(0x0BADF00D));  // drive 1 votes for another array
    load();
    ASSERT_NE(global_ris, nullptr);
    EXPECT_EQ(global_ris->array_config.remap_pending, 0);
    EXPECT_EQ(ImageReader(get(0, RIS_PLACE)).remap_pending(), 0);
  }
}

TEST_F(Load, ReadRetries) {
  ImageWriter w = raid5_config();
  struct Case {
    const char* name;
    int fail_reads;
    uint8_t error, sense, good;
    size_t reads;  // of the place the copy is at
    bool found;
  } cases[] = {
      {"two failures", 2, 0, 0, 0, 3, true},
      {"three failures", 3, 0, 0, 0, 3, false},
      {"medium error", 1, ADAPTER_STATUS_CHECK_CONDITION, SENSE_KEY_MEDIUM_ERROR, 0, 1, false},
      {"device gone", 1, ADAPTER_STATUS_DEVICE_GONE, 0, 0, 1, false},
      {"status 3", 0, 0, 0, 3, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestDrive& t = add_drive(0);
    device(0).PALDeviceType = PAL_DEVICE_SAS;  // no old place: 2048 is read first
    t = TestDrive{};
    put_copy(0, w);
    t.fail_reads = k.fail_reads;
    t.fail_error = k.error;
    t.fail_sense = k.sense;
    t.good_status = k.good;
    drive_ris_data record{};
    ris_copy_list list{};
    in_parse([&] { read_ris(0, &record, &list); });
    size_t at_2048 = 0;
    for (const auto& c : t.commands) at_2048 += c.lba == drive_params[0].usable_blocks + RIS_PLACE;
    EXPECT_EQ(at_2048, k.reads);
    EXPECT_EQ(record.ris != nullptr, k.found);
    for (u32 i = 0; i < list.count; ++i) __mem_free(MEM_POOL_LPRAM, list.copy[i]);
  }
}

TEST_F(Load, AnUnsupportedCopyAtTheOldPlaceEndsTheSearch) {
  ImageWriter w = raid5_config();
  add_drive(0);
  ImageWriter newer = w;
  newer.version = 200;
  put_copy(0, newer, 0, RIS_OLD_PLACE);
  put_copy(0, w);
  drive_ris_data record{};
  ris_copy_list list{};
  in_parse([&] { read_ris(0, &record, &list); });
  EXPECT_EQ(record.ris, nullptr);
  EXPECT_EQ(drives_[0].count(OP_READ_10), 1u);
  // On a SAS drive the old place is not read at all.
  device(0).PALDeviceType = PAL_DEVICE_SAS;
  drives_[0].commands.clear();
  in_parse([&] { read_ris(0, &record, &list); });
  ASSERT_NE(record.ris, nullptr);
  EXPECT_EQ(drives_[0].count(OP_READ_10), 1u);
  EXPECT_EQ(drives_[0].commands[0].lba, drive_params[0].usable_blocks + RIS_PLACE);
  for (u32 i = 0; i < list.count; ++i) __mem_free(MEM_POOL_LPRAM, list.copy[i]);
}

TEST_F(Load, AMissingMemberHoldsTheUnitAsALooseCableAndNothingIsWritten) {
  ImageWriter w = raid5_config();
  drives_with(w, 3);
  remove_drive(1);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_LOOSE_CABLE);
  EXPECT_EQ(unit(0).unit_drive_state[1], DRIVE_FAILED);
  EXPECT_EQ(global_ris->array_config.global_drive_state[1], DRIVE_FAILED);
  EXPECT_EQ(abnormal_volume_state, 1);
  for (unsigned d = 0; d < 3; ++d) EXPECT_EQ(writes_to(d), 0u);
  // Nothing is saved until the host accepts the state.
  save();
  EXPECT_TRUE(klog_has("SAVE_RIS aborted due to abnormal_volume_state"));
  EXPECT_EQ(writes_to(0), 0u);
}

TEST_F(Load, MissingMembersAreSavedWhenTheControllerAcceptsThem) {
  ImageWriter w = raid5_config();
  w.missing_members_accepted = 1;
  drives_with(w, 3);
  remove_drive(1);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(abnormal_volume_state, 0);
  EXPECT_EQ(rebuild_needed, 1);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_DEGRADED);
  EXPECT_EQ(ImageReader(get(0, RIS_PLACE)).global_state(1), DRIVE_FAILED);
}

TEST_F(Load, ABlankDriveInAMembersPlaceIsAWrongReplacement) {
  ImageWriter w = raid5_config();
  w.unit(0).state = VOL_STATE_DEGRADED;
  w.unit(0).drive_state = {{1, DRIVE_FAILED}};
  w.global_state = {{1, DRIVE_FAILED}};
  drives_with(w, 3);
  drives_[2].blocks.clear();  // another drive in member 2's slot
  remove_drive(1);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_WRONG_REPLACE);
  EXPECT_EQ(unit(0).unit_drive_state[2], DRIVE_WRONG_REPLACE);
  EXPECT_EQ(global_ris->array_config.global_drive_state[2], DRIVE_WRONG_REPLACE);
  EXPECT_EQ(abnormal_volume_state, 1);
  for (unsigned d = 0; d < 3; ++d) EXPECT_EQ(writes_to(d), 0u);
}

// A member failed while running, still attached at the restart, comes back
// to be rebuilt.
TEST_F(Load, AFailedMemberStillAttachedIsRebuilt) {
  ImageWriter before = raid5_config(0x5A4B0001, 9);
  ImageWriter after = raid5_config(0x5A4B0001, 10);
  after.unit(0).state = VOL_STATE_DEGRADED;
  after.unit(0).drive_state = {{2, DRIVE_FAILED}};
  after.global_state = {{2, DRIVE_FAILED}};
  drives_with(after, 3);
  put_copy(2, before);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_NEEDS_REBUILD);
  EXPECT_EQ(unit(0).unit_drive_state[2], DRIVE_REBUILDING);
  EXPECT_EQ(global_ris->array_config.global_drive_state[2], DRIVE_REBUILDING);
}

TEST_F(Load, RebuildCandidatesMustFitTheirUnits) {
  ImageWriter w = raid5_config();
  drives_with(w, 3);
  drives_[2].blocks.clear();
  // Too small for the unit: the capacity cannot be raised.
  drive_params[2].capacity = 0x800 + 100000 + RESERVED_AREA_BLOCKS - 1;
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(drive_params[2].init_failure_reason, FAIL_RESTART_OR_CAPACITY);
  EXPECT_EQ(drive_params[2].drive_present, 0);
  EXPECT_EQ(unit(0).volume_state, VOL_STATE_DEGRADED);
}

// A drive that holds the voting copy but is too small for the range of
// the unit it serves is a failed member: the unit is installed and goes on
// without it (degraded, or failed when too many are short). Only a range
// past the end of every drive is left out (UnitsThatCannotBeServed...).
TEST_F(Load, AMemberTooSmallForItsRangeIsAFailedMember) {
  struct Case {
    const char* name;
    std::vector<unsigned> short_drives;
    uint8_t state;
  };
  const Case cases[] = {
      {"one member", {2}, VOL_STATE_DEGRADED},
      {"two members", {0, 2}, VOL_STATE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageWriter w = raid5_config();
    for (unsigned d = 0; d < 3; ++d) {
      bool is_short = std::find(c.short_drives.begin(), c.short_drives.end(), d) != c.short_drives.end();
      // One block short of the unit's range.
      add_drive(d, is_short ? 0x800 + 100000 + RESERVED_AREA_BLOCKS - 1 : ristest::kCapacity);
      drives_[d].blocks.clear();
      drive_params[d].init_failure_reason = 0;
      put_copy(d, w);
    }
    set_nvram_signature(w.signature);
    size_t dropped = kernel_->klog().count("not installed");
    load();
    ASSERT_NE(global_ris, nullptr);
    EXPECT_EQ(kernel_->klog().count("not installed"), dropped);
    EXPECT_EQ(unit(0).volume_state, c.state);
    for (unsigned d = 0; d < 3; ++d) {
      bool is_short = std::find(c.short_drives.begin(), c.short_drives.end(), d) != c.short_drives.end();
      EXPECT_EQ(unit(0).unit_drive_state[d], is_short ? DRIVE_FAILED : DRIVE_OK) << d;
      EXPECT_EQ(drive_params[d].init_failure_reason, is_short ? FAIL_RESTART_OR_CAPACITY : 0) << d;
    }
    global_ris = nullptr;
  }
}

TEST_F(Load, AReplacementOfTheWrongTypeIsFailed) {
  ImageWriter w = raid5_config();
  w.unit(0).dt = 7;  // SAS drives only
  drives_with(w, 3);
  for (unsigned d = 0; d < 2; ++d) device(d).PALDeviceType = PAL_DEVICE_SAS;
  drives_[2].blocks.clear();
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(drive_params[2].init_failure_reason, FAIL_WRONG_TYPE);
  EXPECT_TRUE(klog_has("Fail device: D002"));
}

// A copy every drive agrees on, with a good checksum, whose second unit
// cannot be served: that unit is not installed (one console line says
// why), the first one is, and the drives only the second one holds are
// neither written nor counted as holding a stale copy. A unit that clashes
// on a drive (listed twice, or over another unit's blocks) drops the whole
// configuration instead, and nothing is written.
TEST_F(Load, UnitsThatCannotBeServedAreNotInstalled) {
  struct Case {
    const char* name;
    std::function<void(Volume&)> unit1;  // a sound RAID 0 over drives 3 and 4 to start from
    const char* why;                     // null: the configuration is dropped whole
  };
  const Case cases[] = {
      {"RAID 5+1 with a drive listed twice",
       [](Volume& v) {
         v.ft = FT_RAID51;
         v.drives = {3, 4, 5, 3, 6, 7};
         v.primary = 2;
       },
       nullptr},
      {"a drive count above the list",
       [](Volume& v) {
         v.count = 4;  // the list's two unused entries read as drive 0
       },
       nullptr},
      {"a range inside the first unit's", [](Volume& v) { v.drives = {2, 3}; v.offset = 0x1000; }, nullptr},
      {"a block size shift of 200", [](Volume& v) { v.block_shift = 200; }, "block size shift 200"},
      {"a parity shift of 64",
       [](Volume& v) {
         v.ft = FT_RAID5;
         v.drives = {3, 4, 5};
         v.primary = 2;
         v.parity_shift = 64;
       },
       "parity shift 64"},
      {"a range past the end of every drive", [](Volume& v) { v.per_drive = ristest::kCapacity; }, "range past the end of D003"},
      {"data drives the level does not have",
       [](Volume& v) {
         v.ft = FT_RAID5;
         v.drives = {3, 4, 5};
         v.primary = 3;
       },
       "3 drives, 3 data drives for fault tolerance 3"},
      {"an unknown fault tolerance", [](Volume& v) { v.ft = 9; }, "unknown fault tolerance"},
      {"a row that is not strip x data drives", [](Volume& v) { v.row = 100; }, "strip 128, row 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageWriter w = raid5_config();
    Volume& v = w.unit(1);
    v.state = VOL_STATE_OK;
    v.ft = FT_RAID0;
    v.drives = {3, 4};
    v.offset = 0x800;
    v.per_drive = 1000;
    v.blocks = 2000;
    v.identifier = 0x55;
    c.unit1(v);
    // Every member of either unit holds the copy; the drives only the
    // second unit lists are watched.
    std::vector<unsigned> second_only;
    for (unsigned d = 0; d < 8; ++d) {
      add_drive(d);
      drives_[d].blocks.clear();
      drives_[d].commands.clear();
      bool listed = d < 3;
      for (uint8_t m : v.drives) listed = listed || m == d;
      if (listed) put_copy(d, w);
      if (d >= 3 && listed) second_only.push_back(d);
    }
    set_nvram_signature(w.signature);
    drive_was_configured = 0;
    size_t before = kernel_->klog().count("not installed");
    swapped_cables = 0;
    load();
    if (!c.why) {
      EXPECT_EQ(global_ris, nullptr);
      EXPECT_EQ(swapped_cables & SC_DROPPED, SC_DROPPED);
      for (unsigned d = 0; d < 8; ++d) EXPECT_EQ(writes_to(d), 0u) << d;
      continue;
    }
    ASSERT_NE(global_ris, nullptr);
    EXPECT_EQ(unit(0).volume_state, VOL_STATE_OK);
    EXPECT_EQ(unit(1).volume_state, VOL_STATE_UNUSED);
    EXPECT_EQ(global_ris->array_config.configured_units, 1);
    EXPECT_EQ(kernel_->klog().count("not installed"), before + 1);
    EXPECT_TRUE(klog_has(std::string("load_config: U01 not installed: ") + c.why));
    save();
    for (unsigned d : second_only) {
      EXPECT_EQ(writes_to(d), 0u) << d;
      EXPECT_FALSE((drive_was_configured >> d) & 1u) << d;
      EXPECT_EQ(ImageReader(get(d, RIS_PLACE)).signature(), w.signature) << d << ": the copy stays as it was";
    }
    global_ris = nullptr;
  }
}

TEST_F(Load, TheUpperHalfOfAReplacementMapIsRepaired) {
  ImageWriter w = raid5_config();
  w.unit(0).served_by = {{255, 3}, {200, 7}};
  w.unit(0).drive_state = {{200, 0}};
  drives_with(w, 3);
  load();
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(unit(0).spare_map[255], 255);
  EXPECT_EQ(unit(0).spare_map[200], 200);
  EXPECT_EQ(unit(0).unit_drive_state[200], DRIVE_FAILED);
}

TEST_F(Load, DumbHbaOnlyModeReadsNothing) {
  drives_with(raid5_config(), 3);
  local_nvram_contents[332] |= 0x08;
  load();
  EXPECT_EQ(global_ris, nullptr);
  EXPECT_TRUE(klog_has("NVRAM is configured for dumb-HBA-only mode -- ignoring RIS metadata"));
  EXPECT_EQ(drives_[0].commands.size(), 0u);
  local_nvram_contents[332] &= ~0x08;
  load();
  ASSERT_NE(global_ris, nullptr);
  load();
  EXPECT_TRUE(klog_has("ERROR: LOAD_CONFIG is exiting because we already have a RIS!!"));
}

}  // namespace
