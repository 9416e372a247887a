// The flash controller's NAND driver on the cache module's flash model: the
// first power-up builds the bad-block table and writes both copies, later
// power-ups find it (or its backup), the table's limits, the controller's
// time-outs, the timing windows, the erase of the good blocks and the backup
// status blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cachemod/flash_backup.h"
#include "hal_marlow/ifc_nand.h"
#include "support/cache_fixture.h"
#include "support/temp_dir.h"

namespace {

using zksim::FlashController;
using zksim::NandFlash;

class FlashNand : public zktest::CacheModuleTest {
 protected:
  void boot_flash(const std::string& data_dir = {}) {
    // The flash is all the tests need of the module: its smallest memory.
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.klog_echo = false;
    o.machine.data_dir = data_dir;
    ASSERT_EQ(boot_with(o), 0);
  }
  template <class F>
  auto model(F&& f) {
    return asic().with_flash([&](FlashController& c) { return f(c); });
  }
  void mark_bad(uint32_t device, uint32_t block) {
    model([&](FlashController& c) { c.flash().mark_bad(device, block); });
  }
  std::vector<uint8_t> page(uint32_t device, uint32_t block, uint32_t p = 0) {
    std::vector<uint8_t> out(NandFlash::kPageBytes);
    model([&](FlashController& c) { c.flash().read(device, block, p, 0, out.data(), NandFlash::kPageBytes); });
    return out;
  }
  static std::string signature_of(const std::vector<uint8_t>& p) {
    return std::string(reinterpret_cast<const char*>(p.data()) + 3840, 4);
  }
};

TEST_F(FlashNand, FirstPowerUpBuildsTheTableInTheFlashFileAndTheNextFindsIt) {
  zktest::TempDir dir("flash-nand");
  boot_flash(dir.path());
  for (const char* bad : {"flash bad 0 1", "flash bad 3 1", "flash bad 1 4096", "flash bad 1", "flash bogus"})
    EXPECT_EQ(run(bad), "error: usage: flash bad CE BLOCK | init | table | erase\n") << bad;
  EXPECT_EQ(run("flash table"), "error: the flash controller is not set up (flash init)\n");
  // Factory bad blocks: the primary table's first candidate, a block of the
  // memory's sectors on CE1 and one of the replacement sectors on CE2.
  EXPECT_EQ(run("flash bad 1 4095"), "flash: CE1 block 4095 bad\n");
  EXPECT_EQ(run("flash bad 1 0x5"), "flash: CE1 block 5 bad\n");
  run("flash bad 2 1030");
  uint64_t seq = mark();
  std::string out = run("flash init");
  EXPECT_NE(out.find("flash: result 00000000"), std::string::npos) << out;
  EXPECT_TRUE(has_since(seq, "Reset first flash device okay"));
  EXPECT_TRUE(has_since(seq, "Device ID second flash device okay"));
  EXPECT_TRUE(has_since(seq, "No Bad Block Table found, 1st powerup, using block 00000ffe for BBT."));
  EXPECT_TRUE(has_since(seq, "(ce=0) Bad block found 4095"));
  EXPECT_TRUE(has_since(seq, "(ce=0) Bad block found 5"));
  EXPECT_TRUE(has_since(seq, "(ce=1) Bad block found 1030"));
  EXPECT_EQ(count_since(seq, "Bad block found"), 3u);
  EXPECT_TRUE(has_since(seq, "Bad block table complete."));
  EXPECT_EQ(count_since(seq, "Bad block table successfully written to flash."), 2u);
  // The timing windows of the model, and the middle of each taken.
  EXPECT_TRUE(has_since(seq, "No training data found, erasing block"));
  EXPECT_TRUE(has_since(seq, "CE1 Lower=00000014 Upper=0000002c Mid=00000020 window=00000018"));
  EXPECT_TRUE(has_since(seq, "CE2 Lower=00000012 Upper=00000028 Mid=0000001d window=00000016"));
  EXPECT_TRUE(has_since(seq, "Write delay Lower=00000008 Upper=00000016 Mid=0000000f window=0000000e"));
  EXPECT_EQ(model([](FlashController& c) { return c.reg(FlashController::kDqsCe1); }), 0x20u);
  EXPECT_EQ(model([](FlashController& c) { return c.reg(FlashController::kWriteDelay); }), 0xFu);
  EXPECT_EQ(model([](FlashController& c) { return c.reg(FlashController::kControl) & 1; }), 1u);

  // The table: the bad blocks, and sector 2 (blocks 4 and 5) replaced by
  // the first replacement sector; the replacement sector holding a bad
  // block is never handed out.
  EXPECT_EQ(CheckBlockStatus(g_bbt, 5, 0), 1u);
  EXPECT_EQ(CheckBlockStatus(g_bbt, 5, 1), 0u);
  EXPECT_EQ(CheckBlockStatus(g_bbt, 1030, 1), 1u);
  EXPECT_EQ(IsSectorGood(g_bbt, 2), 512u);
  EXPECT_EQ(IsSectorGood(g_bbt, 3), 3u);
  EXPECT_EQ(IsSectorGood(g_bbt, 515), 515u);
  // The replacement table went to the controller.
  EXPECT_EQ(model([](FlashController& c) { return c.reg(FlashController::kCam); }), 2u << 5 | 512u << 21);

  // Both copies in the flash file, the primary in block 4094, the secondary
  // in 4079 (CE1, page 0).
  auto at = [&](uint32_t block) {
    std::vector<char> p(4096);
    std::ifstream f(dir.path() + "/cache-flash.img", std::ios::binary);
    f.seekg(static_cast<std::streamoff>(block) * NandFlash::kPagesPerBlock * NandFlash::kPageBytes);
    f.read(p.data(), 4096);
    return p;
  };
  auto primary = at(4094), secondary = at(4079);
  EXPECT_EQ(std::string(primary.data() + 3840, 4), "FEN0");
  EXPECT_EQ(std::string(secondary.data() + 3840, 4), "FEN1");
  EXPECT_EQ(std::string(primary.data() + 3852, 4), std::string("REV\x01", 4));
  uint32_t word;
  memcpy(&word, primary.data() + 3844, 4);
  EXPECT_EQ(word, 1u);
  // Bad blocks in the order found (CE1 first), then empty entries.
  const uint32_t entries[] = {5u << 4, 4095u << 4, 1030u << 4 | 0x4, 0xFFFFFFFFu};
  for (size_t i = 0; i < 4; ++i) {
    memcpy(&word, primary.data() + 4 * i, 4);
    EXPECT_EQ(word, entries[i]) << i;
  }
  memcpy(&word, primary.data() + 1792, 4);
  EXPECT_EQ(word, 2u << 5 | 512u << 21) << "sector 2 replaced by 512";
  EXPECT_EQ(std::memcmp(primary.data(), secondary.data(), 3840), 0);
  for (size_t i : {3584u, 3839u, 3848u, 3856u, 4095u}) EXPECT_EQ(static_cast<uint8_t>(primary[i]), 0xFF) << i;
  // The file stays sparse: a few blocks written, not the flash.
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/cache-flash.img").c_str(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_size), NandFlash::kDataBytes);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16ull << 20);

  // The next power-up finds the table and the training data.
  seq = mark();
  EXPECT_EQ(init_flash_controller(), IFC_OK);
  EXPECT_TRUE(has_since(seq, "BadBlockTable1 Sig 304e4546"));
  EXPECT_TRUE(has_since(seq, "Found existing Bad Block Table (primary)"));
  EXPECT_TRUE(has_since(seq, "Valid rep block 0400 updating repUsed entry 00000000"));
  EXPECT_TRUE(has_since(seq, "Found existing training data for CE1 at block 0fdf"));
  EXPECT_FALSE(has_since(seq, "Building bad block table"));
  EXPECT_EQ(IsSectorGood(g_bbt, 2), 512u);

  // A primary copy that reads wrong: the secondary is used.
  model([](FlashController& c) { c.flash().erase(0, 4094); });
  seq = mark();
  EXPECT_EQ(DoesBadBlockTableExist(), IFC_OK);
  EXPECT_TRUE(has_since(seq, "BadBlockTable1 Sig ffffffff"));
  EXPECT_TRUE(has_since(seq, "BadBlockTable2 Sig 314e4546"));
  EXPECT_TRUE(has_since(seq, "Found existing Bad Block Table (backup)"));
  EXPECT_EQ(g_bbt, &g_bbt2);
  EXPECT_EQ(CheckBlockStatus(g_bbt, 1030, 1), 1u);
}

TEST_F(FlashNand, NoGoodBlockForTheTableTooManyBadBlocksAndNoReplacementLeftAreRefused) {
  boot_flash();
  ASSERT_EQ(SetupFenwickForIFCAccess(), IFC_OK);
  for (uint32_t b = 4080; b <= 4095; ++b) mark_bad(0, b);
  uint64_t seq = mark();
  EXPECT_EQ(DoesBadBlockTableExist(), IFC_ERR_TOO_MANY_BAD);
  EXPECT_TRUE(has_since(seq, "Too many bad blocks, unable to find/create bad block table"));
  EXPECT_FALSE(has_since(seq, "No Bad Block Table found"));
  EXPECT_EQ(init_flash_controller(), IFC_ERR_TOO_MANY_BAD);

  // A bad block stays bad through an erase. 449 bad blocks are more than
  // the table holds.
  model([](FlashController& c) { c.flash().erase(0, 4080); });
  EXPECT_EQ(DoesBadBlockTableExist(), IFC_ERR_TOO_MANY_BAD);
  for (uint32_t b = 0; b < 433; ++b) mark_bad(1, b);
  seq = mark();
  EXPECT_EQ(BuildBadBlockTable(), IFC_ERR_TOO_MANY_BAD);
  EXPECT_TRUE(has_since(seq, "(ce=1) Bad block found 432"));
  EXPECT_TRUE(has_since(seq, "Flash module has too many bad blocks!!!"));
  EXPECT_FALSE(has_since(seq, "Bad block table complete."));

  // Adding a block already listed is reported and changes nothing.
  seq = mark();
  EXPECT_EQ(AddBadBlock(g_bbt, 4095, 0), IFC_OK);
  EXPECT_TRUE(has_since(seq, "Attempt to add bad block that is already in list (should not happen)"));

  // Replacement sectors run out before the table does.
  init_bad_block_table(g_bbt, "FEN0");
  memset(g_status_sector, 0, sizeof g_status_sector);
  // Every replacement sector but the last is in use.
  memset(replacementUsed, 1, sizeof replacementUsed);
  replacementUsed[BBT_ENTRIES - 1] = 0;
  seq = mark();
  EXPECT_EQ(AddBadBlockWithReplacement(g_bbt, 0, 0), IFC_OK);
  EXPECT_EQ(IsSectorGood(g_bbt, 0), 959u);
  EXPECT_EQ(AddBadBlockWithReplacement(g_bbt, 1, 1), IFC_OK) << "sector 0 has its replacement";
  EXPECT_EQ(AddBadBlockWithReplacement(g_bbt, 2, 0), IFC_ERR_TOO_MANY_BAD);
  EXPECT_TRUE(has_since(seq, "Flash module has too many bad blocks, no more replacements!!!"));
  EXPECT_EQ(IsSectorGood(g_bbt, 1), 1u);
  EXPECT_EQ(AddBadSector(g_bbt, 0), IFC_OK);
  EXPECT_TRUE(has_since(seq, "Already have a replacement for this sector, should not happen"));
  seq = mark();
  DumpBadBlocks(g_bbt);
  EXPECT_TRUE(has_since(seq, "3 bad blocks"));
  EXPECT_TRUE(has_since(seq, "0001 2"));
  EXPECT_TRUE(has_since(seq, "0000 03bf"));
}

TEST_F(FlashNand, ABlockThatFailsWhileTheTableIsWrittenIsListedAndPassedOver) {
  boot_flash();
  model([](FlashController& c) { c.flash().wear_out(0, 4095); });
  uint64_t seq = mark();
  EXPECT_EQ(init_flash_controller(), IFC_OK);
  EXPECT_TRUE(has_since(seq, "No Bad Block Table found, 1st powerup, using block 00000fff for BBT."));
  EXPECT_TRUE(has_since(seq, "Attempting to write primary bad block table to block 00000fff"));
  EXPECT_TRUE(has_since(seq, "Bad block table erase failed, status=e00001e1"));
  EXPECT_TRUE(has_since(seq, "Attempting to write primary bad block table to block 00000ffe"));
  EXPECT_EQ(g_bbt1_block, 4094u);
  EXPECT_EQ(CheckBlockStatus(g_bbt, 4095, 0), 1u);
  // Both copies list it, and the next search passes the block over.
  EXPECT_EQ(signature_of(page(0, 4094)), "FEN0");
  seq = mark();
  EXPECT_EQ(DoesBadBlockTableExist(), IFC_OK);
  EXPECT_TRUE(has_since(seq, "Using block 0ffe for the first bad block table"));
  EXPECT_EQ(CheckBlockStatus(g_bbt, 4095, 0), 1u);
  EXPECT_EQ(CheckBlockStatus(&g_bbt2, 4095, 0), 1u);
}

TEST_F(FlashNand, AControllerThatDoesNotAnswerTimesOut) {
  boot_flash();
  ASSERT_EQ(SetupFenwickForIFCAccess(), IFC_OK);
  struct Case {
    void (*fault)(FlashController::Faults&);
    u32 error;
    const char* text;
  } cases[] = {
      {[](FlashController::Faults& f) { f.never_ends = true; }, IFC_ERR_COMMAND_TIMEOUT,
       "[e0000003]: Timeout polling 0000001c for 00000004 (00000000)"},
      {[](FlashController::Faults& f) { f.never_ready = true; }, IFC_ERR_READY_TIMEOUT,
       "[e0000002]: Timeout polling 00000104 for 00000010 (00000000)"},
  };
  for (const auto& c : cases) {
    model([&](FlashController& m) {
      m.faults() = {};
      c.fault(m.faults());
    });
    uint64_t seq = mark();
    EXPECT_EQ(IFCCommand(0x70, 0, 1, 0, 0), c.error);
    EXPECT_TRUE(has_since(seq, c.text)) << c.text;
    EXPECT_EQ(init_flash_controller(), c.error);
  }
  model([](FlashController& m) {
    m.faults() = {};
    m.faults().bad_id_byte = 2;
  });
  uint64_t seq = mark();
  EXPECT_EQ(ResetFlashDeviceAndReadID(), IFC_ERR_NO_DEVICE);
  EXPECT_TRUE(has_since(seq, "ONFi flash ID3 returned incorrect value of 0x00"));
  SYNCMODE = 0x123;
  seq = mark();
  EXPECT_EQ(PowerUpInit1(), IFC_ERR_NO_DEVICE);
  EXPECT_TRUE(has_since(seq, "Warning: SYNCMODE set to SYNCMODE2, FLASHCLK 3 (50Mhz)"));
  EXPECT_EQ(SYNCMODE, 0x280000u);
}

TEST_F(FlashNand, EraseAndBackupStatus) {
  boot_flash();
  ASSERT_EQ(init_flash_controller(), IFC_OK);
  // Data in a memory sector, and a block that fails its next erase.
  std::vector<uint8_t> data(4096, 0x5A);
  model([&](FlashController& c) {
    c.flash().program(0, 10, 3, 0, data.data(), 4096);
    c.flash().wear_out(1, 20);
  });
  uint64_t seq = mark();
  EXPECT_EQ(erase_flash() & 0xFFFFFF00, IFC_ERR_FLASH);
  EXPECT_TRUE(has_since(seq, "Erase sector found a new bad block 20"));
  EXPECT_FALSE(model([](FlashController& c) { return c.flash().programmed(0, 10, 3); }));
  EXPECT_EQ(IsSectorGood(g_bbt, 10), 512u);
  // The tables and the training data stay; the rewritten table lists the block.
  EXPECT_EQ(DoesBadBlockTableExist(), IFC_OK);
  EXPECT_EQ(CheckBlockStatus(g_bbt, 20, 1), 1u);
  EXPECT_TRUE(model([](FlashController& c) { return c.flash().programmed(0, g_training_block[0], 0); }));

  // Restore: no status block yet, then one naming a block that failed
  // during the backup and uncorrectable errors.
  RebuildReplacementTableFromBBT(g_bbt);
  ASSERT_EQ(ProgramIFCBackupStatusBlock(), IFC_OK);
  EXPECT_EQ(g_status_sector[0], 959u);
  seq = mark();
  EXPECT_EQ(prepare_flash_controller_for_restoration(), IFC_OK);
  EXPECT_TRUE(has_since(seq, "Corrin FlashRestore..."));
  EXPECT_TRUE(has_since(seq, "Restore complete, NVStat=00000002 IFCStat=00000000 i=0"));
  EXPECT_TRUE(has_since(seq, "1st status block location empty, no backup status block"));

  backup_status_block sb;
  memset(&sb, 0xFF, sizeof sb);
  memcpy(sb.signature, "BSTB", 4);
  sb.new_bad_count = 1;
  sb.new_bad[0] = flash_block_address(40, 1);
  sb.uncorrectable = 3;
  std::vector<uint8_t> junk(64, 0x00);
  model([&](FlashController& c) {
    c.flash().program(0, 959 * 2, 0, 0, junk.data(), junk.size());  // a location whose write failed
    c.flash().program(0, g_status_sector[1] * 2, 0, 0, reinterpret_cast<uint8_t*>(&sb), sizeof sb);
  });
  seq = mark();
  EXPECT_EQ(ReadBackupStatusBlock(), IFC_OK);
  EXPECT_TRUE(has_since(seq, "Backup status in 2nd status block"));
  EXPECT_TRUE(has_since(seq, "New bad block during backup 40000a00"));
  EXPECT_TRUE(has_since(seq, "Uncorrectable (00000003) errors occured during backup!!!"));
  EXPECT_EQ(CheckBlockStatus(g_bbt, 40, 1), 1u);
  EXPECT_EQ(IsSectorGood(g_bbt, 20), 513u);

  // A restore that met errors, one of them a 3-bit error in sector 21; one
  // that never ends.
  model([](FlashController& c) {
    c.faults().restore_conditions = 0x208;
    c.faults().restore_uncorrectable = 21;
  });
  seq = mark();
  PerformRestore();
  EXPECT_EQ(WaitForRestore(), IFC_OK);
  for (const char* text : {"Restore complete, NVStat=00000002 IFCStat=00000208 i=0",
                           "Uncorrectable error register 00000015",
                           "  Flash 3-bit Correctable ECC error occured", "  SDRAM Uncorrectable Error",
                           "Sector 00000015 detected a 3 bit error, adding blocks to BBT"})
    EXPECT_TRUE(has_since(seq, text)) << text;
  EXPECT_FALSE(has_since(seq, "  SDRAM Uncorrectable Error Overflow"));
  EXPECT_EQ(CheckBlockStatus(g_bbt, 42, 0) + CheckBlockStatus(g_bbt, 43, 1), 2u);
  model([](FlashController& c) { c.faults() = {}; c.faults().restore_never_ends = true; });
  seq = mark();
  PerformRestore();
  EXPECT_EQ(WaitForRestore(), IFC_ERR_READY_TIMEOUT);
  EXPECT_TRUE(has_since(seq, "Restore timeout, NVStat=00000001 IFCStat=00000000"));

  seq = mark();
  EXPECT_EQ(prepare_flash_controller_for_preservation(), IFC_OK);
  EXPECT_TRUE(has_since(seq, "Corrin FlashEnableBackup..."));
  EXPECT_EQ(model([](FlashController& c) { return c.reg(FlashController::kControl) & 3; }), 3u);
}

// What the flash controller does with the memory at a power cut with backup
// armed, and at the power-on after it: the memory goes to the flash's good
// blocks (a sector with a bad block to a replacement sector) and comes back;
// a page never written comes back as zeros.
TEST_F(FlashNand, TheBackupPutsTheMemoryInFlashAndTheRestoreBringsItBack) {
  zktest::TempDir dir("flash-backup");
  boot_flash(dir.path());
  constexpr uint64_t kSize = 4ull << 20;
  std::vector<uint8_t> a(4096, 0xA5), b(4096, 0x3C);
  int fd = ::open((dir.path() + "/kept-memory.img").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  auto put = [&](const std::vector<uint8_t>& data, off_t at) {
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
  };
  auto get = [&](off_t at) {
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(::pread(fd, out.data(), out.size(), at), 4096);
    return out;
  };
  put(a, 5 * 4096);          // MiB 0, page 5: CE2, block 0, page 1
  put(b, (1 << 20) + 4096);  // MiB 1, page 1: CE2, block 2, page 0; block 3 is bad
  mark_bad(1, 3);
  zksim::FlashBackup copy = model([&](FlashController& c) { return backup_to_flash(c.flash(), fd, kSize); });
  EXPECT_GT(copy.pages, 0u);
  EXPECT_TRUE(copy.complete);

  EXPECT_EQ(page(1, 0, 1), [&] {
    auto p = a;
    p.resize(NandFlash::kPageBytes, 0xFF);
    return p;
  }());
  EXPECT_FALSE(model([](FlashController& c) { return c.flash().programmed(1, 2, 0); }));
  auto moved = page(1, 1024, 0);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), moved.begin())) << "sector 1 went to replacement sector 512";

  // The memory loses it with the power; the restore brings it back.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  EXPECT_GT(model([&](FlashController& c) { return restore_from_flash(c.flash(), fd, kSize); }), 0u);
  EXPECT_EQ(get(5 * 4096), a);
  EXPECT_EQ(get((1 << 20) + 4096), b);
  EXPECT_EQ(get(4 * 4096), std::vector<uint8_t>(4096, 0)) << "an erased page comes back as zeros";
  ::close(fd);
}

}  // namespace

namespace {

// A backup is complete only when every page of data is in the flash: a
// sector of data that finds no good place (every replacement sector holds
// a bad block), or a page whose write the flash's image file refuses (a
// file-size limit below the second device's pages), fails it; the refusal
// is said once and kept.
TEST(FlashBackup, IsCompleteOnlyWhenEveryPageOfDataReachedTheFlash) {
  zktest::TempDir dir("../dev/shm/flash-refused");
  constexpr uint64_t kSize = 2ull << 20;
  int fd = ::open((dir.path() + "/memory.img").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  std::vector<uint8_t> data(8192, 0x5A);  // pages 0 and 1 of sector 0: CE1 and CE2
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));

  NandFlash flash;
  ASSERT_TRUE(flash.open(dir.path() + "/flash.img"));
  zksim::FlashBackup whole = zksim::backup_to_flash(flash, fd, kSize);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.pages, 2u);

  {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 1ull << 30;  // the first device's pages fit, the second's (from 1.1 GB) do not
    auto was = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    zksim::FlashBackup refused = zksim::backup_to_flash(flash, fd, kSize);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, was);
    EXPECT_FALSE(refused.complete);
    EXPECT_NE(flash.failure().find("a write of flash image " + dir.path() + "/flash.img"), std::string::npos)
        << flash.failure();
    EXPECT_NE(flash.failure().find("File too large"), std::string::npos) << flash.failure();
  }

  // Sector 0 loses a block and every replacement sector has a bad one.
  flash.mark_bad(0, 0);
  for (uint32_t s = 512; s < 960; ++s) flash.mark_bad(1, s * 2 + 1);
  EXPECT_FALSE(zksim::backup_to_flash(flash, fd, kSize).complete);
  ::close(fd);
}

}  // namespace
