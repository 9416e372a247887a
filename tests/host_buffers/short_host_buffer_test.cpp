// Host READ and WRITE commands whose buffer holds fewer bytes than the
// blocks their CDB names, to a volume (with and without the write cache,
// through the SCSI midlayer, the pass-through and the controller's own
// read and write) and to a drive (also WRITE SAME, WRITE AND VERIFY,
// VERIFY with a byte check and ATA PASS-THROUGH, whose data the CDB names
// by blocks too, and the commands that send a parameter list of the length
// their CDB gives): each is the host's error, answered at
// once, a SCSI CDB with CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN
// CDB, a controller read or write as an invalid command. No drive is sent
// anything or failed, and every volume and drive keeps its data.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "sas/sas_target.h"
#include "sata/sata_drive.h"
#include "support/sim_fixture.h"
#include "support/text.h"

namespace {

using zktest::has;

// `bytes` bytes of one value, as the simulator's commands take data.
std::string data_hex(size_t bytes, const char* byte = "6d") {
  std::string s;
  for (size_t i = 0; i < bytes; ++i) s += byte;
  return s;
}

class HostBuffers : public zktest::SimTest {
 protected:
  // Two volumes over the first two drives: U00 (RAID 1) without the write
  // cache, U01 (RAID 0) with it; the third drive unassigned. Each holds a
  // pattern of its own.
  void start(const std::string& board) {
    sas_ = board == "sas";
    zkhost::SimOptions o = zktest::memory_machine(board, true);
    o.machine.cache_memory = zktest::kFullModule;  // the write cache runs on the board's own module
    // Drives at their own speed, as a user's: a command a drive cannot
    // finish then ends in the host's time-out and fails the row, where an
    // instant drive would hold it for good.
    o.machine.drive_speed.reset();
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    const std::string d0 = std::to_string(drive_number(0)), d1 = std::to_string(drive_number(1));
    ASSERT_TRUE(has(run("create 1 " + d0 + "," + d1 + " 16M"), "created U00"));
    ASSERT_TRUE(has(run("create 0 " + d0 + "," + d1 + " 16M"), "created U01"));
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    for (const char* line : {"cache volume 1 on", "cache volume 0 off"}) {
      std::string said = run(line);
      ASSERT_TRUE(said.size() >= 3 && said.compare(said.size() - 3, 3, "ok\n") == 0) << line << "\n" << said;
    }
    ASSERT_TRUE(has(run("cache"), "disable_map 0x0000000000000001\n")) << run("cache");
    ASSERT_EQ(run("write 0:0:0:0 0 256 9"), "wrote 256 blocks\n");
    ASSERT_EQ(run("write 0:0:0:1 0 256 10"), "wrote 256 blocks\n");
    // Its lines go to the drives now, not while a row counts their commands.
    ASSERT_TRUE(has(run("cache flush"), "flushed\n"));
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    for (uint64_t lba = 0; lba < 16; ++lba) ASSERT_TRUE(drive_medium().write(lba, 1, block.data()).ok);
    drive_before_ = drive_blocks();
  }
  // The controller's number of the drive in the board's n-th place.
  int drive_number(int place) const { return sas_ ? 8 + place : place; }
  zksim::Medium& drive_medium() { return sim().machine().drive(2); }
  std::vector<uint8_t> drive_blocks() {
    std::vector<uint8_t> b(16 * 512);
    EXPECT_TRUE(drive_medium().read(0, 16, b.data()).ok);
    return b;
  }
  // Commands the first three drives were sent (reads and writes of a SATA
  // drive, every command of a SAS one).
  uint64_t drive_commands() {
    uint64_t n = 0;
    for (int place = 0; place < 3; ++place) {
      if (sas_) {
        n += sim().machine().sas_target(place)->commands();
      } else {
        zksim::SataDrive::IoCounts c = sim().machine().sata_drive(place)->io_counts();
        n += c.reads + c.writes;
      }
    }
    return n;
  }
  // The drive's LUN address (bytes 6 and 7 name it) for the pass-through.
  std::string drive_lun() const {
    char b[20];
    snprintf(b, sizeof b, "000000000000%02x01", drive_number(2));
    return b;
  }

  // Every row of the table, then what each must have left as it was.
  void run_table() {
    const std::string u00 = "0000004000000000", u01 = "0000004001000000", controller = "0000000000000000";
    const std::string drive = drive_lun();
    const struct {
      const char* what;
      bool scsi;  // through the midlayer (else the pass-through)
      std::string target;
      std::string cdb;
      std::string data;  // in LEN, or out HEX
      bool controller_command = false;  // answered as an invalid command
    } rows[] = {
        {"volume READ(10), 8 blocks into 512 bytes", true, "0:0:0:0", "28000000000000000800", "in 512"},
        {"volume READ(6), 0 (256 blocks) into 64 KiB", true, "0:0:0:0", "08000000000000", "in 65536"},
        {"volume WRITE(10), 8 blocks from 512 bytes", false, u00, "2a000000006400000800", "out " + data_hex(512)},
        {"volume WRITE(10), 1 block from 1 byte", false, u00, "2a000000000000000100", "out ff"},
        {"volume WRITE(16), 4 blocks from 1536 bytes", true, "0:0:0:0", "8a000000000000000020000000040000",
         "out " + data_hex(1536)},
        {"volume controller WRITE, 8 blocks from 512 bytes", false, controller, "27000000006430000800",
         "out " + data_hex(512), true},
        {"volume controller READ, 8 blocks into 512 bytes", false, controller, "26000000006420000800", "in 512", true},
        {"cached volume WRITE(12), 8 blocks from 512 bytes", false, u01, "aa0000000010000000080000", "out " + data_hex(512)},
        {"cached volume WRITE(6), 2 blocks from 512 bytes", true, "0:0:0:1", "0a0000300200", "out " + data_hex(512)},
        {"cached volume READ(16), 8 blocks into 512 bytes", true, "0:0:0:1", "88000000000000000000000000080000",
         "in 512"},
        {"drive READ(10), 8 blocks into 512 bytes", false, drive, "28000000000000000800", "in 512"},
        {"drive WRITE(10), 8 blocks from 512 bytes", false, drive, "2a000000000000000800", "out " + data_hex(512)},
        {"drive WRITE(16), 2 blocks from 512 bytes", false, drive, "8a000000000000000004000000020000",
         "out " + data_hex(512)},
        {"drive READ(16), 2 blocks into 512 bytes", false, drive, "88000000000000000000000000020000", "in 512"},
        // Every command that names its data by blocks: WRITE SAME spreads
        // what it was sent over all its blocks.
        {"drive WRITE SAME(10), 8 blocks from 1 byte", false, drive, "41000000000000000800", "out ff"},
        {"drive WRITE SAME(10), 8 blocks from 510 bytes", false, drive, "41000000000000000800",
         "out " + data_hex(510)},
        {"drive WRITE SAME(16), 4 blocks from nothing", false, drive, "93000000000000000000000000040000", ""},
        {"drive WRITE AND VERIFY(10), 2 blocks from 512 bytes", false, drive, "2e000000000000000200",
         "out " + data_hex(512)},
        {"drive WRITE AND VERIFY(16), 2 blocks from 512 bytes", false, drive, "8e000000000000000000000000020000",
         "out " + data_hex(512)},
        {"drive VERIFY(10) with a byte check, 2 blocks from 512 bytes", false, drive, "2f020000000000000200",
         "out " + data_hex(512)},
        {"drive VERIFY(16) of one block against each, from 256 bytes", false, drive,
         "8f060000000000000000000000040000", "out " + data_hex(256)},
        // PIO data-in IDENTIFY DEVICE and data-out WRITE SECTORS of one
        // 512-byte block (BYT_BLOK, the count field).
        {"drive ATA PASS-THROUGH(16) data-in, 1 block into 256 bytes", false, drive,
         "85080e0000000100000000000040ec00", "in 256"},
        {"drive ATA PASS-THROUGH(12) data-out, 1 block from 256 bytes", false, drive, "a10a06000100000040300000",
         "out " + data_hex(256)},
        // Parameter lists longer than the buffer.
        {"drive WRITE BUFFER of 1024 bytes from 512", false, drive, "3b050000000000040000", "out " + data_hex(512)},
        {"drive MODE SELECT(10) of 24 bytes from 12", false, drive, "55100000000000001800", "out " + data_hex(12)},
        {"drive UNMAP of 24 bytes from 8", false, drive, "42000000000000001800", "out " + data_hex(8)},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      uint64_t sent = drive_commands();
      std::string said = run(std::string(r.scsi ? "scsi " : "passthru ") + r.target + " " + r.cdb +
                             (r.data.empty() ? "" : " " + r.data));
      if (r.controller_command) {
        EXPECT_TRUE(has(said, "command_status 4 invalid\n")) << said;
      } else if (r.scsi) {
        EXPECT_TRUE(has(said, "status 0x02\nsense 700005000000000a00000000240000000000 (ILLEGAL REQUEST: INVALID "
                              "FIELD IN CDB)\n"))
            << said;
        EXPECT_FALSE(has(said, "timed out")) << said;
      } else {
        EXPECT_TRUE(has(said, "command_status 1 target_status\nscsi_status 0x02\n")) << said;
        EXPECT_TRUE(has(said, "sense_key 0x5 asc 0x24 ascq 0x00 (ILLEGAL REQUEST: INVALID FIELD IN CDB)\n")) << said;
      }
      EXPECT_EQ(drive_commands(), sent) << "a drive was sent the command";
      EXPECT_EQ(run("check 0:0:0:0 0 256 9"), "check ok 256 blocks\n");
      EXPECT_EQ(run("check 0:0:0:1 0 256 10"), "check ok 256 blocks\n");
      EXPECT_TRUE(drive_blocks() == drive_before_) << "the drive's blocks changed";
      std::string volumes = run("volumes");
      EXPECT_FALSE(has(volumes, "state FAILED") || has(volumes, "state DEGRADED")) << volumes;
      std::string drives = run("drives");
      EXPECT_FALSE(has(drives, "failure")) << drives;
    }
    // The cache held nothing of the refused writes: what it flushes to the
    // drives is the volume's own data, read back from them.
    std::string flushed = run("cache flush disable");
    EXPECT_TRUE(has(flushed, "flushed\n")) << flushed;
    EXPECT_TRUE(has(run("cache"), "enabled no\n")) << run("cache");
    EXPECT_EQ(run("check 0:0:0:1 0 256 10"), "check ok 256 blocks\n");

    // A buffer longer than the transfer is the host's to give: the block
    // comes back.
    std::string said = run("passthru " + u00 + " 28000000000000000100 in 1024");
    EXPECT_TRUE(has(said, "command_status 0 success\n")) << said;
  }

  bool sas_ = false;
  std::vector<uint8_t> drive_before_;
};

TEST_F(HostBuffers, ShortBuffersAreRefusedOnAhci) {
  ASSERT_NO_FATAL_FAILURE(start("ahci"));
  run_table();
}

TEST_F(HostBuffers, ShortBuffersAreRefusedOnSas) {
  ASSERT_NO_FATAL_FAILURE(start("sas"));
  run_table();
}

}  // namespace
