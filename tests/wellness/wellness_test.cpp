// The server management's commands on a booted machine with the cache
// module (whose I2C memories hold the local non-volatile image) and a
// RAID 5 on drives 0-2: the host's wellness block and the sampling
// snapshot, sent as a management tool sends them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bmic/sampling_layout.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "hal_marlow/i2c.h"
#include "halapi/ciss.h"
#include "machine/machine.h"
#include "management_client.h"
#include "media/medium.h"
#include "monitor/sampling.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"
#include "hw/board/board.h"
#include "os/os.h"
#include "resource/version.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace s = sampling;

// The low byte comes first, so the bytes C8 01 read as 0x1C8 (456). The index is not checked: the
// caller must know that the buffer reaches past the field.
uint32_t le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
// The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
// undefined.
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

// All three count 512-byte blocks: the last 65536 of a drive are set apart, and the wellness block
// takes 32 of them (16384 bytes) from the 25376th on.
constexpr uint64_t kReserved = 65536, kWellnessAt = 25376, kWellnessBlocks = 32;

class Wellness : public zktest::SimTest {
 protected:
  // Four drives but a RAID 5 on three leaves drive 3 in no unit, so the tests can tell what goes
  // to a unit's members from what goes to every drive. The unit is made only after the boot
  // commands are done, and a failed ASSERT here keeps the test body from running.
  void SetUp() override {
    raidstack_sob_logging = 1;
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.drives = 4;
    o.machine.drive_size = 256ull << 20;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    std::string made = run("create 5 0,1,2 16M");
    ASSERT_NE(made.find("created U00"), std::string::npos) << made;
  }
  // The wellness block's place on a drive, as its medium holds it.
  Bytes stored(int port) {
    // Reads the simulated medium directly instead of asking the firmware, so a test sees what has
    // really reached the drive.
    zksim::Medium* m = sim().machine().medium_on_port(port);
    Bytes b(kWellnessBlocks * 512);
    m->read(m->blocks() - kReserved + kWellnessAt, kWellnessBlocks, b.data());
    return b;
  }
  // Returns a copy, so bytes taken before a command can be compared with those after it. The range
  // is not checked against the image's size.
  Bytes local_nvram(size_t at, size_t n) {
    const uint8_t* p = sim().machine().nvram_image(7);
    return Bytes(p + at, p + at + n);
  }
  // The form a serial has in the image: "SRV0001" becomes its seven characters and nine zero
  // bytes. The text must not be longer than 16 characters, as the copy has no bound of its own.
  static Bytes text16(const std::string& t) {
    Bytes b(16, 0);
    std::copy(t.begin(), t.end(), b.begin());
    return b;
  }
  // A block with the records given (tag, data) and the end mark.
  static Bytes block(const std::vector<std::pair<std::string, Bytes>>& records, size_t size = s::kWellnessSize) {
    // Each record is two tag letters, a two-byte length with the low byte first, then the data. An
    // SN record of 8 bytes has its header at 4-7 and its data at 8-15, and the next header or the
    // end mark starts at 16. The records and the two mark bytes must fit in `size`.
    Bytes b(size, 0);
    std::copy_n("<HW>", 4, b.begin());
    size_t at = 4;
    for (const auto& [tag, data] : records) {
      b[at] = uint8_t(tag[0]);
      b[at + 1] = uint8_t(tag[1]);
      b[at + 2] = uint8_t(data.size());
      b[at + 3] = uint8_t(data.size() >> 8);
      std::copy(data.begin(), data.end(), b.begin() + at + 4);
      at += 4 + data.size();
    }
    b[at] = b[at + 1] = 0x5A;
    return b;
  }
  zkhost::BmicResult wellness(const Bytes& b, std::vector<std::string>* lines) {
    zkhost::BmicResult r;
    *lines = zkhost::firmware_lines_during(sim(), [&] { r = zkhost::bmic_command(sim(), {0xA5, 0, 0, 0, b, 0}); });
    return r;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  zkhost::BmicResult snapshot(uint32_t mask, size_t length) {
    return zkhost::bmic_command(sim(), {0x1A, 0, mask, 0, {}, length});
  }
};

TEST_F(Wellness, TheHostsBlockSetsPlaceTimeAndSerialAndIsKeptOnTheUnitsDrives) {
  zktest::TempDir dir("zk-wellness-");
  const std::string post = dir.path() + "/post.txt";
  std::ofstream(post) << "Option ROM 1.0\r\nLogical drive 1: RAID 5 OK\n";
  // Taken before any command, to show at the end that drive 3 was not written.
  Bytes drive3 = stored(3);

  // Gives the second command an older serial to move into the history.
  std::string first = run("wellness serial OLD0001");
  EXPECT_TRUE(has(first, "ok\n")) << first;
  const uint64_t since = kernel().klog().next_seq();
  std::string said = run("wellness slot 7 serial SRV0001 time 2025-01-02 03:04:05 post " + post);
  EXPECT_TRUE(has(said, "firmware: Host: PCI slot is 7\n")) << said;
  EXPECT_TRUE(has(said, "Host: Time is ")) << said;
  EXPECT_TRUE(has(said,
                  "firmware: ===== Start of Option ROM POST Message Log =====\n"
                  "firmware: Option ROM 1.0\n"
                  "firmware: Logical drive 1: RAID 5 OK\n"
                  "firmware: ===== End of Option ROM POST Message Log =====\n"))
      << said;
  // The clock is set: later lines carry its prefix, the POST log's not.
  bool prefixed = false;
  for (const auto& l : kernel().klog().lines_since(since)) {
    if (l.text.find("Option ROM 1.0") != std::string::npos) {
      EXPECT_EQ(l.text.rfind("[", 0), std::string::npos);
    }
    // Matches from 03:00 to 03:09, so the clock may run on a few minutes from the 03:04:05 that
    // was set.
    prefixed = prefixed || l.text.rfind("[01/02 03:0", 0) == 0;
  }
  run("diags");
  EXPECT_TRUE(prefixed || kernel().klog().contains("[01/02 03:0"));

  EXPECT_EQ(run("nvram 7 416 1"), "07\n");
  // The current serial fills bytes 333-348 and the one before it starts at 351; the two bytes
  // between them are checked in RecordsAreReadWithinTheirBounds.
  EXPECT_EQ(local_nvram(333, 16), text16("SRV0001"));
  EXPECT_EQ(local_nvram(351, 16), text16("OLD0001"));
  EXPECT_EQ(local_nvram(332, 1)[0] & 1, 0);

  Bytes kept = stored(0);
  EXPECT_EQ(Bytes(kept.begin(), kept.begin() + 4), Bytes({'<', 'H', 'W', '>'}));
  EXPECT_EQ(std::string(kept.begin() + s::kPostLog, kept.begin() + s::kPostLog + 14), "Option ROM 1.0");
  // Every member holds a full copy at the same place; the block is not striped as the unit's data
  // is.
  EXPECT_EQ(stored(1), kept);
  EXPECT_EQ(stored(2), kept);
  EXPECT_EQ(stored(3), drive3) << "drive 3 is in no unit";

  // The same serial again changes no history.
  run("wellness serial SRV0001");
  EXPECT_EQ(local_nvram(333, 16), text16("SRV0001"));
  // Covers two history places of 16 bytes: the first still holds OLD0001 and the second is still
  // empty, so the repeated serial was not pushed in.
  EXPECT_EQ(local_nvram(351, 32), []{ Bytes b = text16("OLD0001"); b.resize(32, 0); return b; }());
}

TEST_F(Wellness, AnImageOnlyBlockWritesNoDrive) {
  Bytes before = stored(0);
  // Planted so that the command has a lockup code to report and then clear at byte 415.
  local_nvram_fields()->last_lockup_code = 0xE2;
  std::string said = run("wellness serial DW00001 dw");
  EXPECT_TRUE(has(said, "ok\n")) << said;
  EXPECT_FALSE(has(said, "POST Message Log")) << said;
  EXPECT_EQ(local_nvram(333, 16), text16("DW00001"));
  EXPECT_TRUE(has(said, "firmware: Host: last lockup code=0xE2\n")) << said;
  EXPECT_EQ(local_nvram(415, 1)[0], 0) << "the recorded lockup is cleared";
  EXPECT_EQ(stored(0), before);
}

// Records are read within bytes 4-511 and their own length: a serial takes
// at most 16 bytes, a short slot or time record is skipped, a time that is
// not BCD is ignored, a record running past byte 511 ends them; and a short
// host buffer leaves the rest of the kept block zero.
TEST_F(Wellness, RecordsAreReadWithinTheirBounds) {
  std::vector<std::string> lines;
  Bytes serial(40, 'S');
  Bytes counter = local_nvram(349, 2);
  // The two short records come first, so the serial is only found if they are stepped over by
  // their own lengths. Unclipped, its 40 bytes would run from 333 to 372, over the two bytes saved
  // above.
  zkhost::BmicResult r = wellness(block({{"PS", {}}, {"TD", {0x20, 0x25, 0x01}}, {"SN", serial}}), &lines);
  ASSERT_TRUE(r.ok()) << r.command_status;
  EXPECT_EQ(local_nvram(333, 16), Bytes(16, 'S'));
  EXPECT_EQ(local_nvram(349, 2), counter) << "the bytes after the serial untouched";
  for (const auto& l : lines) EXPECT_EQ(l.find("Host: PCI slot"), std::string::npos) << l;

  // Long enough this time, so that only the third byte, 0x1A, is wrong: its low digit A is not
  // decimal.
  r = wellness(block({{"TD", {0x20, 0x25, 0x1A, 0x02, 0x03, 0x04, 0x05, 0}}}), &lines);
  ASSERT_TRUE(r.ok());
  bool ignored = false;
  for (const auto& l : lines) ignored = ignored || l.find("Host: Time of day ignored") != std::string::npos;
  EXPECT_TRUE(ignored);

  Bytes crossing = block({{"SN", Bytes(8, 'A')}});
  // Overwrites the end mark at byte 16 with a PS header. Its data would start at byte 20 and, 511
  // bytes long, end at 530, so the 9 there must not become the slot.
  crossing[4 + 4 + 8] = 'P';
  crossing[4 + 4 + 8 + 1] = 'S';
  crossing[4 + 4 + 8 + 2] = 0xFF;  // 511 bytes: past byte 511
  crossing[4 + 4 + 8 + 3] = 0x01;
  crossing[4 + 4 + 8 + 4] = 9;
  r = wellness(crossing, &lines);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(local_nvram(333, 16), text16("AAAAAAAA"));
  EXPECT_NE(local_nvram(416, 1)[0], 9);

  Bytes shorter = block({{"SN", Bytes(4, 'B')}}, 600);
  // These bytes lie past 511, so they are no records, yet they must be kept on the drives as sent.
  for (size_t i = 520; i < 600; ++i) shorter[i] = 0x77;
  r = wellness(shorter, &lines);
  ASSERT_TRUE(r.ok());
  Bytes kept = stored(1);
  EXPECT_EQ(Bytes(kept.begin(), kept.begin() + 600), shorter);
  EXPECT_EQ(Bytes(kept.begin() + 600, kept.end()), Bytes(kept.size() - 600, 0));
}

TEST_F(Wellness, SnapshotSectionsAsAsked) {
  const char serial[] = "PXZKA0ZK5100BQ";
  {
    OS_global_lock_guard g;
    // Copies 14 characters without the terminator; the reply's 16-byte field is expected to end in
    // two spaces. The global lock is held only for this change and is released before the command
    // is sent.
    memcpy(board_serial_number, serial, sizeof serial - 1);
  }
  zkhost::BmicResult r = snapshot(0x10000, s::kMaxReply);
  // The snapshot is shorter than the buffer: the rest is left (an underrun).
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.command_status, 2u);
  const Bytes& d = r.data;
  EXPECT_EQ(le32(d, 0), 6u);
  EXPECT_EQ(le32(d, 4), 0x10000u);
  // Each section starts with a length that counts its own four bytes. This one runs from 8 to 75,
  // and the four not asked for are a bare length of 4 each at 76, 80, 84 and 88, which ends the
  // snapshot at 92.
  EXPECT_EQ(le32(d, 8), 68u);
  EXPECT_EQ(d[12 + s::ctl::kTemperature], 255) << "no sensor";
  // The running revision and the board's serial number, as identify gives them.
  EXPECT_EQ(std::string(d.begin() + 12 + s::ctl::kFirmware, d.begin() + 12 + s::ctl::kFirmware + 4),
            std::string(fw_rev_string, 4));
  EXPECT_EQ(std::string(d.begin() + 12 + s::ctl::kSerial, d.begin() + 12 + s::ctl::kSerial + 16),
            std::string(serial) + "  ");
  EXPECT_EQ(le32(d, 76), 4u);
  EXPECT_EQ(le32(d, 80), 4u);
  EXPECT_EQ(le32(d, 84), 4u);
  EXPECT_EQ(le32(d, 88), 4u) << "the black box, not asked for";
  EXPECT_EQ(Bytes(d.begin() + 92, d.end()), Bytes(d.size() - 92, 0)) << "nothing past the five sections";
  // A command from the host leaves the management processor's set-up alone.
  EXPECT_EQ(ps.periodic_sampling_control, 0u);
  EXPECT_EQ(HAL_cfg_table->PeriodicSamplingCaps, 0x17F0000u);

  r = snapshot(0x300000, s::kMaxReply);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.command_status, 2u);
  const Bytes& p = r.data;
  EXPECT_EQ(le32(p, 8), 4u);
  EXPECT_EQ(le32(p, 12), 4u);
  EXPECT_EQ(le32(p, 16), 4u);
  // 456 bytes: the length, a two-byte count, a two-byte record size and four records of 112. The
  // records therefore start at 28, with drive 2's at 252.
  ASSERT_EQ(le32(p, 20), 8u + 4 * 112);
  EXPECT_EQ(le16(p, 24), 4u);
  EXPECT_EQ(le16(p, 26), 112u);
  for (unsigned drive = 0; drive < 4; ++drive) {
    SCOPED_TRACE(drive);
    size_t rec = 28 + 112 * drive;
    EXPECT_EQ(le16(p, rec), drive);
    uint32_t state = le16(p, rec + s::drive::kState);
    EXPECT_TRUE(state & s::drive::kPresent);
    EXPECT_EQ(bool(state & s::drive::kConfigured), drive < 3);
    EXPECT_EQ(std::string(p.begin() + rec + 4, p.begin() + rec + 7), "ATA");
    EXPECT_EQ(Bytes(p.begin() + rec + 28, p.begin() + rec + 68),
              Bytes(drive_params[drive].serial_number, drive_params[drive].serial_number + 40));
    EXPECT_EQ(std::string(p.begin() + rec + 68, p.begin() + rec + 72), "ZK01");
    EXPECT_EQ(le64(p, rec + s::drive::kTotalBlocks), drive_params[drive].capacity);
  }

  // Cut to the host's buffer; without one only the set-up is made.
  r = snapshot(0x300000, 100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data.size(), 100u);
  // The length still tells the full 456 bytes although the reply stops at 100, and as the buffer
  // is filled there is no underrun.
  EXPECT_EQ(le32(r.data, 20), 8u + 4 * 112);
  r = zkhost::bmic_command(sim(), {0x1A, 0, 0x10000, 0, {}, 0});
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(ps.periodic_sampling_control, 0u);
  std::string units = run("sampling 0x20000");
  // The same header of 8 bytes and one record of 40 make the 48.
  EXPECT_TRUE(has(units, "logical_drives length 48\n  count 1 record 40\n  unit 0 ft")) << units;
}

}  // namespace
