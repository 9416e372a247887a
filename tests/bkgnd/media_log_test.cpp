// The media-error log's table and the checks the drive queueing path makes
// against the log and the rebuild's record, on drive records of the test's
// own: entries made, upgraded, re-used and refused; reads of a logged
// block answered with medium-error sense in both formats; which reads of a
// rebuilding drive it may serve; and whether a range lies in the part of
// the drive the saved progress record counts as rebuilt.
#include <gtest/gtest.h>

#include <memory>

#include "bkgnd/bkgnd.h"
#include "bkgnd/rebuild_services.h"
#include "core/drive_params.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "support/firmware_unit.h"

namespace {

constexpr u64 kCapacity = 0x200000000ull;  // past 32-bit block numbers

// The base class brings the kernel up and down; this fixture lends the firmware's global
// drive_params a table that the test owns.
class MediaLog : public zktest::FirmwareUnitTest {
 protected:
  // All 32 records start zeroed and only 0 to 3 are marked present, so a higher number such as 9
  // is a valid index to an absent drive.
  void SetUp() override {
    start_kernel(zkplat::Clock::kJump);
    records_ = std::make_unique<drive_parms[]>(32);
    drive_params = records_.get();
    for (u32 d = 0; d < 4; ++d) {
      drive_params[d].drive_present = 1;
      drive_params[d].capacity = kCapacity;
    }
    chkblk_restart();
  }
  void TearDown() override {
    // The global is cleared while records_ still lives, since the array is freed only when the
    // fixture is destroyed and the pointer would dangle.
    drive_params = nullptr;
    zktest::FirmwareUnitTest::TearDown();
  }
  // A slot is in use exactly when its count is not zero.
  u32 entries() const {
    u32 n = 0;
    for (const media_error_entry& e : media_error_log) n += e.count != 0;
    return n;
  }
  // Builds a READ(16) with the block big-endian in bytes 2 to 9 and the count in 10 to 13. Block
  // 0x123456786 puts 01 in byte 5 and 23 45 67 86 in bytes 6 to 9.
  static physical_request read16(u32 drive, u64 block, u32 count) {
    physical_request r{};
    r.actual_drive = static_cast<u8>(drive);
    r.cdb[0] = 0x88;
    for (int i = 0; i < 8; ++i) r.cdb[2 + i] = static_cast<u8>(block >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) r.cdb[10 + i] = static_cast<u8>(count >> (24 - 8 * i));
    return r;
  }
  std::unique_ptr<drive_parms[]> records_;
};

TEST_F(MediaLog, KeepsOneEntryPerBlockAndUpgradesItInPlace) {
  log_bad_block(1, 100, 104, 8, MEF_INFO_VALID);
  log_bad_block(1, 100, 104, 8, MEF_INFO_VALID);
  EXPECT_EQ(entries(), 1u) << "the same block and count once";
  EXPECT_EQ(drive_params[1].media_error_count, 1u);
  // Only the failing block, 104, matches the earlier entry, whose range began at 100 with count 8.
  // The entry takes over the new count of 1 and the drive's own count stays at 1.
  log_bad_block(1, 104, 104, 1, MEF_MEDIUM_ERROR | MEF_INFO_VALID);
  ASSERT_EQ(entries(), 1u) << "the same failing block upgrades the entry";
  const media_error_entry& e = *std::find_if(std::begin(media_error_log), std::end(media_error_log),
                                             [](const media_error_entry& x) { return x.count != 0; });
  EXPECT_EQ(e.flags, MEF_MEDIUM_ERROR | MEF_INFO_VALID);
  EXPECT_EQ(e.count, 1u);
  EXPECT_EQ(drive_params[1].media_error_count, 1u);

  // Blocks count from 0, so a block equal to the capacity is the first one past the end.
  log_bad_block(2, kCapacity, kCapacity, 1, 6);
  EXPECT_TRUE(klog_has("LBB not logging block 0x200000000 since D002 only has 0x200000000 blocks (MEF=0x6)"));
  log_bad_block(9, 5, 5, 1, 6);
  EXPECT_EQ(entries(), 1u) << "an absent drive";
}

TEST_F(MediaLog, AFullLogSaysSoOnceReusesUnfixableEntriesAndTakesErrorsAgainWhenOneIsFreed) {
  // Distinct blocks keep the entries from merging, so every slot fills, slot 0 with block 1000
  // (0x3E8).
  for (u32 i = 0; i < MEDIA_ERROR_LOG_ENTRIES; ++i) log_bad_block(0, 1000 + i, 1000 + i, 1, 6);
  ASSERT_EQ(entries(), MEDIA_ERROR_LOG_ENTRIES);
  log_bad_block(0, 5000, 5000, 1, 6);
  log_bad_block(0, 5001, 5001, 1, 6);
  EXPECT_EQ(klog_count("NO ROOM to log media error, D000 block=0x1388 info=0x1388 count=1 flags=0x6"), 1u);
  EXPECT_EQ(klog_count("(NO ROOM logging paused)"), 1u);
  EXPECT_FALSE(klog_has("block=0x1389")) << "quiet until an entry is freed";

  mark_media_error_unfixable(0, 1010);
  EXPECT_TRUE(klog_has("Marking unfixable media error D000 block=0x3F2"));
  // The error of drive 3 takes over the slot of block 1010, so one count moves from drive 0 to
  // drive 3.
  log_bad_block(3, 7000, 7000, 1, 6);
  EXPECT_TRUE(klog_has("Re-used CNF media log entry, was for D000 info=0x3F2"));
  EXPECT_EQ(drive_params[0].media_error_count, MEDIA_ERROR_LOG_ENTRIES - 1);
  EXPECT_EQ(drive_params[3].media_error_count, 1u);

  // Freeing a slot also ends the quiet period, so the next error is both stored and reported.
  clear_media_error_entry(&media_error_log[0]);
  EXPECT_TRUE(klog_has("Clear media error D000 block=0x3E8 info=0x3E8 count=1 flags=0x6"));
  log_bad_block(0, 5002, 5002, 1, 6);
  EXPECT_TRUE(klog_has("Logging media error, D000 block=0x138A")) << "logging goes on";
  delete_all_media_errors(0);
  EXPECT_EQ(drive_params[0].media_error_count, 0u);
  EXPECT_EQ(get_media_error_count(), 1u);
}

TEST_F(MediaLog, AReadOfAShortCircuitedBlockFailsAtOnceAndAWriteMendsIt) {
  struct Case {
    u64 info;
    u8 response;
  } cases[] = {{0x12345678ull, 0xF0}, {0x123456789ull, 0x72}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    log_bad_block(2, c.info, c.info, 1, 0x3C);
    // Eight blocks from info - 3 run to info + 4, so the logged block lies inside the read and not
    // at its start.
    physical_request r = read16(2, c.info - 3, 8);
    ASSERT_EQ(short_circuit_ure(&r), 1u);
    EXPECT_EQ(r.driver_status, 4);
    const u8* s = &r.iop_sense_byte_0;
    EXPECT_EQ(s[0], c.response);
    if (c.response == 0xF0) {
      EXPECT_EQ(s[2], 3);
      EXPECT_EQ((u32{s[3]} << 24) | (u32{s[4]} << 16) | (u32{s[5]} << 8) | s[6], c.info);
      EXPECT_EQ(s[12], 0x11);
      EXPECT_EQ(s[13], 0xEE);
    } else {
      EXPECT_EQ(s[1], 3);
      EXPECT_EQ(s[2], 0x11);
      EXPECT_EQ(s[3], 0xEE);
      // Twelve more bytes follow the eight-byte header: one information descriptor, with its own
      // length 0x0A, the valid bit 0x80 and the block in bytes 12 to 19.
      EXPECT_EQ(s[7], 12);
      EXPECT_EQ(s[9], 0x0A);
      EXPECT_EQ(s[10], 0x80);
      u64 info = 0;
      for (int i = 12; i < 20; ++i) info = info << 8 | s[i];
      EXPECT_EQ(info, c.info);
    }
    physical_request other = read16(2, c.info + 1, 8);
    EXPECT_EQ(short_circuit_ure(&other), 0u) << "a read past the block goes to the drive";

    // WRITE(16) has the same layout as READ(16), so changing the opcode is enough.
    physical_request write = read16(2, c.info, 1);
    write.cdb[0] = 0x8A;
    EXPECT_EQ(short_circuit_ure(&write), 0u);
    physical_request again = read16(2, c.info - 3, 8);
    EXPECT_EQ(short_circuit_ure(&again), 0u) << "the write cleared the mark";
  }
  EXPECT_TRUE(klog_has("SC-URE: p_orig=0 p_op=0 l_type=00000000 D002 block=0x12345675 count=8 info=0x12345678"));
  EXPECT_TRUE(klog_has("Marking media error fixed (will re-test in bkgnd), D002 block=0x123456789"));
}

class RebuildChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = std::make_unique<ris_image>();
    global_ris = image_.get();
    // The live position is a record apart from the saved one in the image, so a new image doesn't
    // reset it and it is cleared here.
    rebuild_progress* r = rebuild_position();
    *r = rebuild_progress{};
    r->unit = 2;
    r->drive_rebuilding = 5;
    r->current_block = 4096;
    r->blocks_left_to_rebuild = 1000;
    rebuild_running = 1;
  }
  void TearDown() override {
    rebuild_running = 0;
    global_ris = nullptr;
  }
  // Unlike read16, this sets drive and not actual_drive, and attaches the logical request that
  // names the unit. The block is in bytes 2 to 5, the count in 7 and 8.
  static physical_request read10(u8 drive, u32 block, u16 count, logical_request* l) {
    physical_request r{};
    r.drive = drive;
    r.cdb[0] = 0x28;
    for (int i = 0; i < 4; ++i) r.cdb[2 + i] = static_cast<u8>(block >> (24 - 8 * i));
    r.cdb[7] = static_cast<u8>(count >> 8);
    r.cdb[8] = static_cast<u8>(count);
    r.logical = l;
    return r;
  }
  std::unique_ptr<ris_image> image_;
};

TEST_F(RebuildChecks, TheRebuiltDriveServesOnlyReadsWhollyBelowTheRebuildsPosition) {
  logical_request unit2{}, unit3{};
  unit2.unit = 2;
  unit3.unit = 3;
  struct Case {
    const char* name;
    u8 drive;
    u32 block;
    u16 count;
    logical_request* l;
    u8 opcode;
    // 0 lets the request go to the drive and 1 refuses it. 4088 + 8 = 4096 just reaches the
    // position and passes; 4092 + 8 = 4100 crosses it. A write passes even above it.
    u32 expected;
  } cases[] = {
      {"below the position", 5, 4088, 8, &unit2, 0x28, 0},
      {"across it", 5, 4092, 8, &unit2, 0x28, 1},
      {"above it", 5, 5000, 8, &unit2, 0x28, 1},
      {"a write", 5, 5000, 8, &unit2, 0x2A, 0},
      {"another unit", 5, 100, 8, &unit3, 0x28, 1},
      {"another drive", 6, 100, 8, &unit2, 0x28, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    physical_request r = read10(c.drive, c.block, c.count, c.l);
    r.cdb[0] = c.opcode;
    EXPECT_EQ(reading_from_rebuilt_blocks(&r, c.drive), c.expected);
  }
  rebuild_position()->blocks_left_to_rebuild = 0;
  physical_request done = read10(5, 100, 8, &unit2);
  EXPECT_EQ(reading_from_rebuilt_blocks(&done, 5), 1u) << "no rebuild active";
}

TEST_F(RebuildChecks, OnlyTheSavedProgressCountsForWritesThatMustReachTheDrive) {
  EXPECT_EQ(rebuild_fua_check(2, 100, 8), 0u) << "nothing saved yet";
  rebuild_progress& saved = global_ris->array_config.rebuild[0];
  saved = *rebuild_position();
  // The saved copy now lags behind the live position, 2048 against 4096, so the checks below show
  // which of the two is used.
  saved.current_block = 2048;
  EXPECT_EQ(rebuild_fua_check(2, 100, 8), 1u);
  // 2040 + 8 = 2048 already counts as outside, whereas the read check above accepts a range that
  // ends exactly at its position.
  EXPECT_EQ(rebuild_fua_check(2, 2040, 8), 0u) << "ends at the saved position";
  EXPECT_EQ(rebuild_fua_check(2, 3000, 8), 0u) << "rebuilt since, but not saved";
  EXPECT_EQ(rebuild_fua_check(3, 100, 8), 0u) << "another unit";
  // All ones here makes the check use large_current_block. The range ends at 0xFFFFF008, below
  // 0x100000000 but far above the 2048 still in current_block.
  saved.blocks_left_to_rebuild = 0xFFFFFFFFu;
  saved.large_current_block = 0x100000000ull;
  EXPECT_EQ(rebuild_fua_check(2, 0xFFFFF000ull, 8), 1u) << "the 64-bit position";
  // The saved record stays as it was, so the running flag alone turns the answer to 0.
  rebuild_running = 0;
  EXPECT_EQ(rebuild_fua_check(2, 100, 8), 0u) << "no rebuild runs";
}

}  // namespace
