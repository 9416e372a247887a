// The controller command table: its accessors over every row, and how a
// command reaches (or does not reach) its row from the host.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "bmic/bmic.h"
#include "bmic_fixture.h"

namespace {

TEST(BmicTable, AccessorsAnswerForEveryCode) {
  EXPECT_STREQ(bmic_command_to_ascii(300), "");
  EXPECT_STREQ(bmic_command_to_ascii(0x21), "");
  EXPECT_STREQ(bmic_command_to_ascii(0x41), "") << "a reserved row has no name";
  EXPECT_STREQ(bmic_command_to_ascii(0x11), "ID_CTLR");
  EXPECT_EQ(bmic_ascii_to_command("id_ctlr"), 0x11u);
  EXPECT_EQ(bmic_ascii_to_command("Set_Config"), 0x51u);
  EXPECT_EQ(bmic_ascii_to_command("NO_SUCH_COMMAND"), 256u);
  EXPECT_EQ(bmic_ascii_to_command(""), 256u) << "nameless rows are skipped";

  struct {
    u32 code, sense;
  } const senses[] = {{0x51, 0x50}, {0x50, 256}, {0x81, 0x82}, {0x5E, 0x50}, {0xF3, 0xA0}, {0x30, 0x20}, {300, 256}};
  for (const auto& s : senses) EXPECT_EQ(bmic_matching_sense_command(s.code), s.sense) << std::hex << s.code;

  struct {
    u32 code, direction;
  } const directions[] = {{0x42, 6}, {0x11, 2}, {0x51, 4}, {0x52, 1}, {0x21, 1}, {0xA1, 4}, {300, 0}};
  for (const auto& d : directions) EXPECT_EQ(bmic_command_to_data_direction(d.code), d.direction) << std::hex << d.code;

  EXPECT_EQ(bmic_command_supported(0xFE), 0u) << "named, but answered as invalid";
  EXPECT_EQ(bmic_command_supported(0x80), 1u) << "a row whose handler does nothing is supported";
  EXPECT_EQ(bmic_command_supported(0x41), 0u);
  EXPECT_EQ(bmic_command_supported(0x51), 1u);
  EXPECT_EQ(bmic_command_supported(0xF3), 1u);
  EXPECT_EQ(bmic_command_supported(300), 0u);

  for (u32 c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(bmic_command_is_read_or_write(c), c == 0x20 || c == 0x30 || c == 0x31 ? 1u : 0u);
    EXPECT_EQ(bmic_cmd_table.row[c].flags & 0xF800, 0) << "bits 11-15 are 0 in every row";
    const char* name = bmic_command_to_ascii(c);
    if (*name) {
      std::string lower;
      for (const char* p = name; *p; ++p) lower += char(std::tolower(static_cast<unsigned char>(*p)));
      EXPECT_EQ(bmic_ascii_to_command(lower.c_str()), c) << "names are unique";
    }
  }
  EXPECT_EQ(bmic_command_is_read_or_write(300), 0u);
}

class BmicIntake : public bmictest::BmicTest {};

TEST_F(BmicIntake, CommandsReachTheirRowsOrAreRefused) {
  boot_with(0);
  std::vector<std::string> lines;
  // A reserved row: invalid command, illegal request.
  zkhost::BmicResult r = bmic_said(&lines, 0x41, 0, {}, 16);
  EXPECT_EQ(r.command_status, 1u);
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[2] & 0x0F, 5);
  EXPECT_EQ(r.sense[12], 0x20);
  EXPECT_TRUE(said(lines, "Invalid command, req_type=0x00000003, cmd=0x41, opcode=0x26")) << joined(lines);

  // Units 64-127 are refused before any row runs; 128 and above pass.
  r = bmic_said(&lines, 0x11, 0x40, {}, 306);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(said(lines, "BAD Command: Invalid BMIC unit")) << joined(lines);
  r = bmic(0x11, 0x80, {}, 306);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.data[196], 0x32) << "the identify-controller record, length 306";

  // A vendor CDB carrying anything but the event commands runs row 255.
  std::string out = run("passthru 0000000000000000 c0110000000000000000000000000000 in 16");
  EXPECT_NE(out.find("command_status 1 target_status"), std::string::npos) << out;
  EXPECT_NE(out.find("sense_key 0x5 asc 0x20"), std::string::npos) << out;
}

}  // namespace
