// Console dumps: records through field tables, values by size, raw bytes,
// and stopping on a console break.
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "cli/cli.h"
#include "resource/cli_break.h"
#include "resource/dump.h"

namespace {

using Dump = utiltest::ConsoleTest;

// Four bytes with no padding, so elements of Record::many lie 4 bytes apart.
struct Inner {
  uint16_t a;
  uint16_t b;
};

// The explicit pad byte keeps half at offset 2. The members end at byte 71, and alignment to 8
// rounds sizeof up to 72.
struct Record {
  uint8_t flag;        // 0
  uint8_t pad;         // 1
  uint16_t half;       // 2
  uint32_t word;       // 4
  uint64_t wide;       // 8
  uint32_t list[4];    // 16
  Inner one;           // 32
  Inner many[3];       // 36
  char name[3];        // 48
  char text[20];       // 51
};

// Offsets count from the start of Inner, not of Record, so one table serves both the single member
// and each element of the array. The row with a null name ends the table.
const field_desc inner_fields[] = {
    {"a", 1, 2, 0},
    {"b", 1, 2, 2},
    {nullptr, 0, 0, 0},
};

// Each row gives name, element count, element size and offset, with a nested table for records.
// pad has no row and so does not appear in the output. The sizes 3 and 20 are not integer widths,
// so name and text come out as hex bytes.
const field_desc record_fields[] = {
    {"flag", 1, 1, offsetof(Record, flag)},
    {"half", 1, 2, offsetof(Record, half)},
    {"word", 1, 4, offsetof(Record, word)},
    {"wide", 1, 8, offsetof(Record, wide)},
    {"list", 4, 4, offsetof(Record, list)},
    {"one", 1, sizeof(Inner), offsetof(Record, one), inner_fields},
    {"many", 3, sizeof(Inner), offsetof(Record, many), inner_fields},
    {"name", 1, 3, offsetof(Record, name)},
    {"text", 1, 20, offsetof(Record, text)},
    {nullptr, 0, 0, 0},
};

// Value initialization clears what is not assigned, so many[1] is all zero as well and only
// many[2] of that array is printed.
Record sample() {
  Record r{};
  r.flag = 0x7F;
  r.half = 0x1234;
  r.word = 0xDEADBEEF;
  r.wide = 0x0102030405060708ull;
  r.list[0] = 1;
  r.list[1] = 0;  // all zero: left out
  r.list[2] = 3;
  r.list[3] = 0xFFFFFFFF;
  // A zero inside a record that is printed still gets its line: a = 0 here, and b = 0 in many[2].
  // Only whole array elements that are zero are left out.
  r.one = {0, 5};
  r.many[0] = {0, 0};  // all zero: left out
  r.many[2] = {7, 0};
  std::memcpy(r.name, "AB\x01", 3);
  // 19 characters and the terminating zero make the 20 bytes, which is why the expected dump ends
  // in 00 and a dot.
  std::memcpy(r.text, "0123456789abcdefXYZ", 20);
  return r;
}

TEST_F(Dump, RecordFieldByFieldWithArraysAndNestedRecords) {
  Record r = sample();
  // The three bytes of name stay on the row's own line, while the 20 bytes of text start on a new
  // line and wrap after 16.
  dump_data_struct(&r, sizeof r, record_fields, 0, 0);
  EXPECT_EQ(output(),
            "  flag                             = 0x7F       = 127\n"
            "  half                             = 0x1234     = 4660\n"
            "  word                             = 0xDEADBEEF = 3735928559\n"
            "  wide                             = 0x0102030405060708 = 72623859790382856\n"
            "  list                       [  0] = 0x00000001 = 1\n"
            "  list                       [  2] = 0x00000003 = 3\n"
            "  list                       [  3] = 0xFFFFFFFF = 4294967295\n"
            "  one:\n"
            "    a                                = 0x0000     = 0\n"
            "    b                                = 0x0005     = 5\n"
            "  many index 0x2 (2):\n"
            "    a                                = 0x0007     = 7\n"
            "    b                                = 0x0000     = 0\n"
            "  name                             = 41 42 01                                         AB.\n"
            "  text                             = \n"
            "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef\n"
            "58 59 5A 00                                      XYZ.\n");
}

TEST_F(Dump, SwapFlagByteSwapsWideValuesAndIndentNests) {
  // The fields are packed without alignment: word starts at offset 2 and wide at offset 6, so the
  // dump has to cope with values at unaligned addresses.
  const field_desc table[] = {
      {"half", 1, 2, 0},
      {"word", 1, 4, 2},
      {"wide", 1, 8, 6},
      {"byte", 1, 1, 14},
      {nullptr, 0, 0, 0},
  };
  // The values are stored with the high byte first, and the swap turns 12 34 into 0x1234 on a
  // little-endian host. The single byte 0x80 stays as it is. The indent moves the rows two columns
  // to the right.
  const uint8_t bytes[15] = {0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 0x80};
  dump_data_struct(bytes, sizeof bytes, table, 1, 1);
  EXPECT_EQ(output(),
            "    half                             = 0x1234     = 4660\n"
            "    word                             = 0xDEADBEEF = 3735928559\n"
            "    wide                             = 0x0102030405060708 = 72623859790382856\n"
            "    byte                             = 0x80       = 128\n");
}

TEST_F(Dump, FieldsPastTheBufferEndTheirRow) {
  Record r = sample();
  // The buffer ends inside list[2]: elements 0 and 1 fit, the row stops
  // there, and every later row stops at once.
  dump_data_struct(&r, offsetof(Record, list) + 10, record_fields, 0, 0);
  std::string out = output();
  // The buffer is 16 + 10 = 26 bytes long, and list[2] would take bytes 24 to 27. list[1] fits but
  // is zero and prints nothing, so the end marker comes straight after element 0.
  EXPECT_NE(out.find("  list                       [  0] = 0x00000001 = 1\n**End of buffer**\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("[  2]"), std::string::npos);
  // A row that does not fit prints the marker without its title, so the name must be absent too.
  EXPECT_EQ(out.find("one"), std::string::npos);
  size_t ends = 0;
  for (size_t p = out.find("**End of buffer**"); p != std::string::npos; p = out.find("**End of buffer**", p + 1))
    ++ends;
  EXPECT_EQ(ends, 5u);  // list, one, many, name, text
}

TEST_F(Dump, EmptyTableAndNullRecordPrintNothing) {
  Record r = sample();
  const field_desc empty[] = {{nullptr, 0, 0, 0}};
  // A size of 0 ends the table just as a null name does. The row y is valid and would print a line
  // if the dump went on past x.
  const field_desc sizeless[] = {{"x", 1, 0, 0}, {"y", 1, 4, 0}, {nullptr, 0, 0, 0}};
  dump_data_struct(&r, sizeof r, empty, 0, 0);
  dump_data_struct(&r, sizeof r, sizeless, 0, 0);
  dump_data_struct(nullptr, sizeof r, record_fields, 0, 0);
  EXPECT_EQ(output(), "");
}

TEST_F(Dump, HexLineFormatsByFlags) {
  // 18 bytes make one full line of 16 and a short one of 2, whose missing bytes are padded so that
  // the characters stay aligned.
  std::vector<uint8_t> bytes(18);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x41 + i);
  bytes[1] = 0x7F;  // not printable

  // With DUMP_HEX_BASE the start offset travels in the flags from bit 8 up: 0x1000 << 8 prints
  // 0x1000, then 0x1010 for the second line. Words are read in little-endian order, so 41 7F 43 44
  // prints as 44437F41.
  struct Case {
    uint32_t flags;
    std::string expected;
  } cases[] = {
      {0,
       "41 7F 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  A.CDEFGHIJKLMNOP\n"
       "51 52                                            QR\n"},
      {DUMP_HEX_INDEX,
       " 0x0000: 41 7F 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  A.CDEFGHIJKLMNOP\n"
       " 0x0010: 51 52                                            QR\n"},
      {DUMP_HEX_BASE | (0x1000u << 8),
       " 0x1000: 41 7F 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  A.CDEFGHIJKLMNOP\n"
       " 0x1010: 51 52                                            QR\n"},
      {DUMP_HEX_NO_CHARS,
       "41 7F 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 \n"
       "51 52 \n"},
      // Words: the last word has two bytes only and reads no further.
      {DUMP_HEX_WORDS | DUMP_HEX_INDEX,
       " 0x0000: 44437F41 48474645 4C4B4A49 504F4E4D \n"
       " 0x0010: 00005251 \n"},
  };
  for (const auto& c : cases) {
    dump_hex(bytes.data(), static_cast<u32>(bytes.size()), c.flags);
    EXPECT_EQ(output(), c.expected) << "flags 0x" << std::hex << c.flags;
  }

  // Address offsets: the low 32 bits of each line's address.
  dump_hex(bytes.data(), 17, DUMP_HEX_ADDRESS | DUMP_HEX_INDEX);
  char first[32], second[32];
  // The 17th byte, 0x41 + 16 = 0x51, is alone on the second line, 16 addresses further on. %04X is
  // only a minimum width, so longer addresses are printed whole.
  auto addr = reinterpret_cast<uintptr_t>(bytes.data());
  snprintf(first, sizeof first, " 0x%04X: 41 ", static_cast<unsigned>(addr));
  snprintf(second, sizeof second, " 0x%04X: 51 ", static_cast<unsigned>(addr + 16));
  std::string out = output();
  // rfind with position 0 can match only at the start of the text, and the leading newline in the
  // next check ties the second address to the start of a line.
  EXPECT_EQ(out.rfind(first, 0), 0u) << out;
  EXPECT_NE(out.find(std::string("\n") + second), std::string::npos) << out;
}

TEST_F(Dump, ValuesOfOtherSizesGoToHex) {
  // Six bytes is no integer width, so they are printed in memory order. They fill 18 columns, and
  // the padding of 30 completes the 48 columns of a full line.
  const uint8_t six[6] = {1, 2, 3, 0x61, 0x62, 0x63};
  dump_data_field(six, sizeof six, 0, 1);  // swap does not apply
  // Ten missing bytes of padding, then the characters.
  EXPECT_EQ(output(), "01 02 03 61 62 63 " + std::string(10 * 3, ' ') + " ...abc\n");
}

TEST_F(Dump, MemdumpLinesOfAddressAndBytes) {
  std::vector<uint8_t> bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  memdump(bytes.data(), static_cast<u32>(bytes.size()));
  // Only the low 32 bits of the address are printed. The line has no characters column and no
  // trailing space, and an empty line closes the dump.
  auto addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(bytes.data()));
  char expected[200];
  snprintf(expected, sizeof expected,
           "%08X: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n%08X: 10 11 12 13\n\n", addr, addr + 16);
  EXPECT_EQ(output(), expected);
}

TEST_F(Dump, StringsInPiecesOfEighty) {
  std::string text;
  // With the newline added below, 201 characters are printed in pieces of 80, 80 and 41. The
  // pieces must join without extra line breaks to equal the input.
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  text += "\n";
  dump_string(text.c_str(), static_cast<u32>(text.size()));
  EXPECT_EQ(output(), text);
}

// A key typed at the serial console stops the dump in progress, and output
// stays stopped until the console parses its next line.
TEST_F(Dump, ConsoleBreakStopsEachDump) {
  const std::string stopped = "***Output stopped by serial input***\n";
  // Parsing any console line lifts the stop, and a comment line does so without running a command.
  // Each part of the test needs this call before its own break request, or it would begin with
  // output already stopped.
  auto next_line = [] {
    char comment[] = "//";
    cli_parse_command(comment, 2);
  };
  std::vector<uint8_t> bytes(48, 0x30);
  // The request is noticed after the first line of the hex dump. The second dump, still stopped,
  // again prints one line but does not repeat the message.
  cli_request_break();
  dump_hex(bytes.data(), static_cast<u32>(bytes.size()), 0);
  EXPECT_EQ(output(), "30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30  0000000000000000\n" + stopped);
  dump_hex(bytes.data(), static_cast<u32>(bytes.size()), 0);
  EXPECT_EQ(output(), "30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30  0000000000000000\n");

  next_line();
  Record r = sample();
  // The record dump checks before its first row, so nothing but the message appears.
  cli_request_break();
  dump_data_struct(&r, sizeof r, record_fields, 0, 0);
  EXPECT_EQ(output(), stopped);

  next_line();
  std::string text(200, 'x');
  // The string dump checks after a piece, so 80 characters come out, and the message follows them
  // on the same line.
  cli_request_break();
  dump_string(text.c_str(), static_cast<u32>(text.size()));
  EXPECT_EQ(output(), std::string(80, 'x') + stopped);

  // Without a key the dump runs whole.
  next_line();
  dump_hex(bytes.data(), static_cast<u32>(bytes.size()), 0);
  // Each of the 3 lines has 16 * 3 columns of hex, a space, 16 characters and a newline: 48 + 1 +
  // 16 + 1 = 66.
  EXPECT_EQ(output().size(), 3 * 66u);
}

}  // namespace
