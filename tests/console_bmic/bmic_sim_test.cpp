// The console's "bmic" and "ciss" lines on a booted machine with a RAID 5
// volume, checked against what the host reads through its own paths.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmic/bmic.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "sata/sata_drive.h"
#include "support/sim_cli.h"
#include "support/sim_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// The bytes of the console's hexadecimal dump lines (" 0xNNNN: XX XX ...").
bytes dumped(const std::string& text) {
  bytes b;
  size_t at = 0;
  while ((at = text.find("\n 0x", at)) != std::string::npos) {
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end - at - 1);
    for (size_t i = 9; i + 2 < line.size() && line[i] != ' '; i += 3)
      b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    at = end;
  }
  return b;
}

// The "data" lines of the simulator's scsi ("data HEX") or passthru
// ("data NNNN: xx xx ...") commands.
bytes data_of(const std::string& text) {
  bytes b;
  size_t at = 0;
  while ((at = text.find("data ", at)) != std::string::npos) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at + 5, end - at - 5);
    at = end;
    size_t colon = line.find(": ");
    std::string hex = colon == std::string::npos ? line : line.substr(colon + 2);
    for (size_t i = 0; i + 1 < hex.size();) {
      if (hex[i] == ' ') {
        ++i;
        continue;
      }
      b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return b;
}

bytes trimmed(bytes b) {
  while (!b.empty() && b.back() == 0) b.pop_back();
  return b;
}

std::string hex_of(const bytes& b) {
  std::string h;
  char two[3];
  for (uint8_t c : b) {
    snprintf(two, sizeof two, "%02x", c);
    h += two;
  }
  return h;
}

class BmicSim : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine();
    o.machine.drive_size = 128ull << 20;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    ASSERT_NE(run("create 5 0,1,2 64M").find("created U00"), std::string::npos);
    run("surface delay 0");
  }
  // A console line's output, without the echo of the line.
  std::string console(const std::string& line) {
    std::string out = run("console " + line);
    EXPECT_EQ(out.rfind(line + "\n", 0), 0u) << out;
    return out.substr(out.find('\n') + 1);
  }
  static std::string status(const char* command, const char* opcode, const char* unit, const char* block,
                            const char* count, const char* status) {
    return std::string("   Command=") + command + " opcode=" + opcode + " U" + unit + " block=" + block +
           " count=" + count + " status=" + status + "\n";
  }
};

// Each word builds its request as the host's parsing would: a controller
// command (request type 0x10000) reaches its handler, a SCSI command with a
// unit (0x2010000) the volume, one without (0x1010000) the controller.
TEST_F(BmicSim, TheFourWordsBuildTheirRequests) {
  bytes volume = trimmed(data_of(run("scsi 0:0:0:0 120000003800 in 56")));
  bytes controller = trimmed(data_of(run("passthru 0000000000000000 12000000380000000000 in 56")));
  ASSERT_EQ(volume.size(), 36u);
  ASSERT_NE(volume, controller);

  std::string out = console("ciss_hex 0x12 unit=0");
  EXPECT_EQ(out.rfind(status("0x90", "0x12", "00", "0x0", "0x0", "0x00") + "   Data buffer:\n", 0), 0u) << out;
  EXPECT_EQ(dumped(out), volume);
  out = console("ciss inquiry");
  EXPECT_EQ(out.rfind(status("0x90", "0x12", "00", "0x0", "0x0", "0x00") + "   Data buffer:\n", 0), 0u) << out;
  EXPECT_EQ(dumped(out), controller);

  // Controller commands: named in any case or by number; printed field by
  // field, or in hexadecimal by "bmic_hex".
  for (const char* line : {"bmic id_ctlr", "bmic ID_CTLR", "bmic 0x11", "bmic 17"}) {
    out = run(std::string("console ") + line);
    EXPECT_NE(out.find(status("0x11", "0x26", "64", "0x0", "0x0", "0x00") +
                       "  configured_logical_drive_count   = 0x01       = 1\n"),
              std::string::npos)
        << line << "\n"
        << out;
    EXPECT_NE(out.find("  firmware_revision                = \"5.00\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  record_length                    = 0x00000132 = 306\n"), std::string::npos) << out;
  }
  out = console("bmic_hex id_ctlr");
  bytes id = dumped(out);
  ASSERT_GE(id.size(), 9u) << out;
  EXPECT_EQ(std::string(id.begin() + 5, id.begin() + 9), "5.00");
  // A command that takes data is sent as a BMIC write.
  EXPECT_EQ(console("bmic set_surface_delay delay=0"), status("0x60", "0x27", "64", "0x0", "0x0", "0x00"));

  const struct {
    const char* line;
    std::string said;
  } refused[] = {
      {"bmic 0x100", "   Unknown bmic command 0x100\n"},
      {"ciss_hex 0x11", "   Unknown ciss_hex command 0x11\n"},
      {"bmic 0x54 cdb[16]=1", "   Index out of bounds in parameter 'cdb[16]=1'\n"},
      {"bmic 0x11 c=1", "   Ambiguous field name abbreviation, c\n"},
      {"bmic read", status("0x20", "0x26", "64", "0x0", "0x0", "0x10") + "   Command 0x20 FAILED!\n"},
      // A failed sense run leaves nothing to write back: the write is not sent.
      {"bmic write block=0", status("0x20", "0x26", "64", "0x0", "0x0", "0x10") + "   Command 0x20 FAILED!\n"},
  };
  for (const auto& c : refused) EXPECT_EQ(console(c.line), c.said) << c.line;

  out = console("bmic");
  EXPECT_EQ(out.rfind("   Usage:  bmic <cmd_code> [field_name=<value>]...\n     cmd codes include (or use #):\n", 0), 0u);
  EXPECT_NE(out.find("       (0x11) ID_CTLR\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("     logical request field names include:\n       unit\n       pdrive\n       block\n"
                            "       count\n       cdb\n"))
      << out;
  EXPECT_NE(console("ciss").find("       (0x12) INQUIRY\n"), std::string::npos);
}

// Reads and writes go through the volume's data path; a write with a sense
// command is read, changed and written back.
TEST_F(BmicSim, ReadsWritesAndReadModifyWrite) {
  bytes pattern(512);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_NE(run("scsi 0:0:0:0 2a000000000200000100 out " + hex_of(pattern)).find("status 0x00"), std::string::npos);

  std::string out = console("ciss_hex read_10 unit=0 block=2 count=1");
  EXPECT_EQ(out.rfind(status("0x20", "0x28", "00", "0x2", "0x1", "0x00") + "   Data buffer:\n", 0), 0u) << out;
  EXPECT_EQ(dumped(out), pattern);
  out = console("bmic read unit=0 block=2 count=1");
  EXPECT_EQ(out.rfind(status("0x20", "0x26", "00", "0x2", "0x1", "0x00"), 0), 0u) << out;
  EXPECT_EQ(dumped(out), pattern);

  // The controller's write reads the blocks first and writes back what it
  // read: two status lines, the first alone.
  EXPECT_EQ(console("bmic write unit=0 block=2 count=1"),
            status("0x20", "0x26", "00", "0x2", "0x1", "0x00") + status("0x30", "0x27", "00", "0x2", "0x1", "0x00"));
  EXPECT_EQ(data_of(run("scsi 0:0:0:0 28000000000200000100 in 512")), pattern);
  // The SCSI write sends the console's zeroed buffer.
  EXPECT_EQ(console("ciss write_10 unit=0 block=2 count=1"), status("0x30", "0x2A", "00", "0x2", "0x1", "0x00"));
  EXPECT_EQ(data_of(run("scsi 0:0:0:0 28000000000200000100 in 512")), bytes(512, 0));

  // Fields not named keep what the sense command read.
  std::string before = console("bmic sense_config unit=0");
  ASSERT_NE(before.find("  bios_flags                       = 0x00       = 0\n"), std::string::npos) << before;
  out = console("bmic set_config unit=0 bios_flags=1");
  EXPECT_EQ(out.rfind(status("0x50", "0x26", "00", "0x0", "0x0", "0x00"), 0), 0u) << out;
  EXPECT_TRUE(out.ends_with(status("0x51", "0x27", "00", "0x0", "0x0", "0x00"))) << out;
  std::string after = console("bmic sense_config unit=0");
  EXPECT_NE(after.find("  bios_flags                       = 0x01       = 1\n"), std::string::npos) << after;
  for (const char* kept : {"  strip_size ", "  blocks_u64 ", "  drive_map "}) {
    size_t b = before.find(kept), a = after.find(kept);
    ASSERT_NE(b, std::string::npos) << kept;
    ASSERT_NE(a, std::string::npos) << kept;
    EXPECT_EQ(before.substr(b, before.find('\n', b) - b), after.substr(a, after.find('\n', a) - a));
  }
}

// The commands that act on the drive (and block) their buffer names act on
// what the line names, and only when it names it; a CDB length the line
// gives is the buffer's, so a length that leaves the target out of the
// record is refused (a host's is refused by the command).
TEST_F(BmicSim, CommandsWithABufferTargetActOnWhatTheLineNames) {
  auto unreadable = [&](int drive, uint64_t lba) { return sim().machine().sata_drive(drive)->uncorrectable(lba); };
  auto ends_with_status = [](const std::string& out, const std::string& status) {
    return out.ends_with(status) ? testing::AssertionSuccess() : testing::AssertionFailure() << out;
  };
  EXPECT_TRUE(ends_with_status(console("bmic 0x94 drive=1"), status("0x94", "0x26", "64", "0x0", "0x0", "0x00")));
  EXPECT_TRUE(klog_has("PALResetDevice: D001"));
  EXPECT_FALSE(klog_has("PALResetDevice: D000"));

  EXPECT_TRUE(ends_with_status(console("bmic 0xf9 drive=1 pblock=0x2600"),
                               status("0xF9", "0x27", "64", "0x0", "0x0", "0x00")));
  EXPECT_TRUE(unreadable(1, 0x2600));
  EXPECT_FALSE(unreadable(0, 0));
  EXPECT_TRUE(ends_with_status(console("bmic_hex 0xf9 dr=2 pb=0x2601 cdb[8]=12"),
                               status("0xF9", "0x27", "64", "0x0", "0x0", "0x00")));
  EXPECT_TRUE(unreadable(2, 0x2601));
  EXPECT_EQ(console("bmic_hex 0xf9 drive=2 pblock=0x2602 cdb[8]=11"),
            "   Command 0xF9 takes its target from its buffer: a length of 0xB leaves out pblock\n");
  EXPECT_FALSE(unreadable(2, 0x2602));
  // A length of 0 is a length too: refused here, and from a host.
  EXPECT_EQ(console("bmic_hex 0xf9 drive=2 pblock=0x2603 cdb[7]=0 cdb[8]=0"),
            "   Command 0xF9 takes its target from its buffer: a length of 0x0 leaves out drive\n");
  EXPECT_NE(run("passthru 0000000000000000 270000000000f9000000").find("command_status 4 invalid"),
            std::string::npos);
  EXPECT_FALSE(unreadable(2, 0x2603));

  EXPECT_TRUE(ends_with_status(console("bmic fail_drive drive=2"), status("0xF1", "0x27", "64", "0x0", "0x0", "0x00")));
  const std::string drives = run("drives");
  EXPECT_NE(drives.find("failure 4 (failed by the host) in port 2"), std::string::npos) << drives;
  EXPECT_NE(drives.find("D000 present member"), std::string::npos) << drives;
}

// The drive-adapter pass-through carries the line's CDB to the device its
// CDB names, with the console's buffer as the data: a read brings the
// device's block, a write sends the buffer (zeroed), and the device is
// never taken from the zeroed CDB. Its CDB's length bytes are the device's
// (a transfer length), not the buffer's.
TEST_F(BmicSim, ThePassThroughGoesToTheDeviceItsLineNames) {
  zksim::Medium& medium = sim().machine().sata_drive(3)->medium();
  bytes pattern(1024), block(512);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 5);
  ASSERT_TRUE(medium.write(100, 2, pattern.data()).ok);

  std::string out = console("bmic 0x6b cdb[0]=0x28 cdb[5]=100 cdb[8]=1 cdb[11]=3");
  EXPECT_EQ(out.rfind(status("0x6B", "0x28", "64", "0x0", "0x0", "0x00") + "   Data buffer:\n", 0), 0u) << out;
  EXPECT_EQ(dumped(out), bytes(pattern.begin(), pattern.begin() + 512));

  EXPECT_EQ(console("bmic 0x6b cdb[0]=0x2a cdb[5]=101 cdb[8]=1"),
            "   Command 0x6B takes its target from its CDB: give cdb[11]=<device>\n");
  ASSERT_TRUE(medium.read(101, 1, block.data()).ok);
  EXPECT_EQ(block, bytes(pattern.begin() + 512, pattern.end()));
  out = console("bmic 0x6b cdb[0]=0x2a cdb[5]=101 cdb[8]=1 cdb[11]=3");
  EXPECT_EQ(out.rfind(status("0x6B", "0x2A", "64", "0x0", "0x0", "0x00"), 0), 0u) << out;
  ASSERT_TRUE(medium.read(101, 1, block.data()).ok);
  EXPECT_EQ(block, bytes(512, 0));
  ASSERT_TRUE(medium.read(100, 1, block.data()).ok);
  EXPECT_EQ(block, bytes(pattern.begin(), pattern.begin() + 512));

  // As many blocks as the buffer holds go out; one more is refused before
  // it is sent, and the device serves the next line.
  out = console("bmic 0x6b cdb[0]=0x28 cdb[5]=100 cdb[8]=0x60 cdb[11]=3");
  EXPECT_EQ(out.rfind(status("0x6B", "0x28", "64", "0x0", "0x0", "0x00") + "   Data buffer:\n", 0), 0u) << out;
  EXPECT_EQ(console("bmic 0x6b cdb[0]=0x2a cdb[5]=100 cdb[8]=0x61 cdb[11]=3"),
            "   Command 0x6B's CDB moves 0x61 blocks, more than the console's buffer holds (0x60)\n");
  ASSERT_TRUE(medium.read(100, 1, block.data()).ok);
  EXPECT_EQ(block, bytes(pattern.begin(), pattern.begin() + 512));
  EXPECT_FALSE(klog_has("Fatal Error Interrupt"));
  EXPECT_FALSE(klog_has("DEBUG ASSERT"));
}

// The commands that take their drive from their block act on the drive the
// line's block names (bits 24-31), and FAIL_DRIVE does so when its length
// is 0.
TEST_F(BmicSim, CommandsWithABlockTargetActOnTheDriveTheBlockNames) {
  std::string out = console("bmic 0x15 block=0x02000000");
  EXPECT_EQ(out.rfind(status("0x15", "0x26", "64", "0x2000000", "0x0", "0x00"), 0), 0u) << out;
  EXPECT_NE(out.find("  serial                           = \"ZKSIMDRV0002 "), std::string::npos) << out;

  out = console("bmic fail_drive block=0x01000000 cdb[7]=0 cdb[8]=0");
  EXPECT_TRUE(out.starts_with("ALERT: \nFail device: D001 ")) << out;
  EXPECT_TRUE(out.ends_with(status("0xF1", "0x27", "64", "0x1000000", "0x0", "0x00"))) << out;
  const std::string drives = run("drives");
  EXPECT_NE(drives.find("failure 4 (failed by the host) in port 1"), std::string::npos) << drives;
  EXPECT_NE(drives.find("D000 present member"), std::string::npos) << drives;
  EXPECT_NE(drives.find("D002 present member"), std::string::npos) << drives;
}

// "all" runs every supported command whose data only come back, in code
// order, never the event wait; a key typed meanwhile ends it.
TEST_F(BmicSim, AllRunsTheReadCommandsUntilABreak) {
  std::string expected;
  for (u32 code = 0; code < 256; ++code) {
    u32 direction = bmic_command_to_data_direction(code);
    if (bmic_command_supported(code) && (direction & 2) && !(direction & 4) && code != 0xD0)
      expected += std::string("### 'bmic ") + bmic_command_to_ascii(code) + "' ###\n";
  }
  std::string out = console("bmic all");
  std::string sections;
  for (size_t at = 0; (at = out.find("\n### ", at)) != std::string::npos; ++at)
    sections += out.substr(at + 1, out.find('\n', at + 1) - at);
  EXPECT_EQ(sections, expected);
  EXPECT_NE(sections.find("### 'bmic ID_CTLR' ###\n"), std::string::npos);
  EXPECT_EQ(sections.find("EVENT_NOTIFY"), std::string::npos);

  // The key arrives as ID_CTLR's answer is printed: its dump stops and no
  // command runs after it.
  run("console enable serial output buffer");
  kernel().klog().set_on_line([this](const std::string& line) {
    if (line.find("Command=0x11 opcode=0x26") != std::string::npos) kernel().serial_keyboard.type(" ");
  });
  out = console("bmic all");
  kernel().klog().set_on_line(nullptr);
  size_t id_ctlr = out.find("### 'bmic ID_CTLR' ###\n");
  ASSERT_NE(id_ctlr, std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("***Output stopped by serial input***\n")) << out;
  EXPECT_EQ(out.find("\n###", id_ctlr), std::string::npos) << out;
  EXPECT_EQ(out.find("firmware_revision"), std::string::npos) << out;

  // A read longer than the buffer is sent with the buffer's 96 blocks; the
  // key stops its long dump.
  kernel().klog().set_on_line([this](const std::string& line) {
    if (line.find("Command=0x20") != std::string::npos) kernel().serial_keyboard.type(" ");
  });
  out = console("ciss read_10 unit=0 count=200");
  kernel().klog().set_on_line(nullptr);
  EXPECT_EQ(out.rfind(status("0x20", "0x28", "00", "0x0", "0x60", "0x00") + "   Data buffer:\n", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("***Output stopped by serial input***\n")) << out;
}

// Without memory for the buffer the command says so and gives its request
// back; with the memory back it runs.
TEST_F(BmicSim, NoMemoryForTheBuffer) {
  console("calc 1 + 1");  // the console takes its line buffer on its first line
  std::vector<void*> taken;
  {
    zkplat::KernelEntry in_kernel;
    for (u32 size : {1000000u, 49152u})
      while (void* p = __mem_alloc(MEM_POOL_LPRAM, 0, size)) taken.push_back(p);
  }
  std::string out = console("bmic id_ctlr");
  {
    zkplat::KernelEntry in_kernel;
    for (void* p : taken) __mem_free(MEM_POOL_LPRAM, p);
  }
  EXPECT_TRUE(out.ends_with("  MEMORY ALLOCATION FAILED\n")) << out;
  EXPECT_EQ(out.find("Command="), std::string::npos) << out;
  EXPECT_TRUE(boot_commands_done()) << "the request went back to its pool";
  EXPECT_NE(console("bmic id_ctlr").find("firmware_revision"), std::string::npos);
}

}  // namespace

// zknrd-sim as a user drives it: the default machine, a RAID 5 volume, and
// the console's words before and after a lockup.
TEST(BmicZknrdSim, ConsoleLinesAsAUserTypesThem) {
  std::string out;
  int status = zktest::run_simulator("--memory --script -",
                                     "create 5 0,1,2 64M\\n"
                                     "console ciss_hex 0x12 unit=0\\n"
                                     "scsi 0:0:0:0 120000003800 in 56\\n"
                                     "console bmic ID_CTLR\\n"
                                     "console bmic 0x11 c=1\\n"
                                     "console bmic 0x11 cdb[16]=1\\n"
                                     "console test lockup\\n"
                                     "console bmic id_ctlr\\n"
                                     "quit\\n",
                                     &out);
  EXPECT_EQ(status, 2) << out;
  const char* said[] = {
      ("ciss_hex 0x12 unit=0\n   Command=0x90 opcode=0x12 U00 block=0x0 count=0x0 status=0x00\n   Data buffer:\n"
       " 0x0000: 00 00 05 12 33 00 00 02 5A 4B 20 20 20 20 20 20  ....3...ZK      \n"),
      "data 00000512330000025a4b202020202020",
      "bmic ID_CTLR\n   Command=0x11 opcode=0x26 U64 block=0x0 count=0x0 status=0x00\n",
      "  firmware_revision                = \"5.00\"\n",
      "bmic 0x11 c=1\n   Ambiguous field name abbreviation, c\n",
      "bmic 0x11 cdb[16]=1\n   Index out of bounds in parameter 'cdb[16]=1'\n",
      "bmic id_ctlr\n   Sorry that CLI command is disallowed in lock-up & ISR context\n",
  };
  size_t at = 0;
  for (const char* s : said) {
    at = out.find(s, at);
    ASSERT_NE(at, std::string::npos) << s << "\n" << out;
  }
}
