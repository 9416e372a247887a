// Console numbers and named globals (aton, atoh), the on/off keywords and
// the task-state names.
#include <cstdint>
#include <cstring>
#include <string>

#include "cli_fixture.h"
#include "cache/cache.h"
#include "core/drive_params.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"

namespace {

using Numbers = clitest::CliUnitTest;

// Checks how the console turns typed text into numbers. aton and atoh are fed tables of strings,
// and each row fixes the returned value, the exact message and whether cli_number_refused was
// raised. Both loops take the same steps: drain the output, clear the flag, copy the text,
// convert, compare. Further tests read globals by name through aton, pin rows of the lookup tables
// by index, and check the keyword and task-state lookups.
struct AtonCase {
  const char* text;
  uint64_t value;
  const char* said;  // what aton printed
};

// Digits alone are decimal, but a hexadecimal letter among them switches the base: 10 gives ten,
// 12ab gives 0x12AB. That makes a leading d ambiguous, and the rows pin both readings: d005 is
// drive 5 with a note, d05 is 0xD05.
TEST_F(Numbers, AtonReadsEveryFormAndNamesWhatItCannot) {
  const std::string big17 = "0x10000000000000000";
  const AtonCase cases[] = {
      {"10", 10, ""},
      {"10h", 16, ""},
      {"0x10", 16, ""},
      {"0x10h", 0, "(hex value '0x10h' treated as 0)\n"},
      {"ff", 255, ""},
      {"12ab", 0x12AB, ""},
      {"abh", 171, ""},
      // No digit, or something after the closing h: no number.
      {"h", 0, "(hex value 'h' treated as 0)\n"},
      {"0x", 0, "(hex value '0x' treated as 0)\n"},
      {"", 0, "(invalid numeric value '' treated as 0)\n"},
      {"0x1h5", 0, "(hex value '0x1h5' treated as 0)\n"},
      {"d005", 5, "(drive & unit numbers don't require leading D/U, treating as 005)"},
      {"u07", 7, "(drive & unit numbers don't require leading D/U, treating as 07)"},
      {"d05", 0xD05, ""},
      {"zz", 0, "(invalid numeric value 'zz' treated as 0)\n"},
      {"12z", 0, "(invalid numeric value '12z' treated as 0)\n"},
      {"0xzz", 0, "(hex value '0xzz' treated as 0)\n"},
      // Sixteen significant hexadecimal digits fit; a seventeenth does not,
      // leading zeros aside.
      {"0xffffffffffffffff", UINT64_MAX, ""},
      {"0x00000000000000001", 1, ""},
      {"0x10000000000000000", 0, "(hex value '0x10000000000000000' too large, treating as 0)\n"},
      {"10000000000000000h", 0, "(hex value '10000000000000000h' too large, treating as 0)\n"},
      // The decimal limit, and one past it (which the plain test lets wrap).
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", 0, "(decimal value '18446744073709551616' too large, treating as 0)\n"},
      {"184467440737095516150", 0, "(decimal value '184467440737095516150' too large, treating as 0)\n"},
      {"rand%1", 0, ""},
      {"rand%0", 0, "(invalid numeric value 'rand%0' treated as 0)\n"},
      {"randx", 0, "(invalid numeric value 'randx' treated as 0)\n"},
      {"&nosuch", 0, "(unrecognized global 'nosuch', treated as 0)"},
  };
  for (const AtonCase& c : cases) {
    // Discards what earlier rows printed, so the comparison below sees this row's message alone.
    out();
    cli_number_refused = 0;
    // The conversion gets a writable copy, so the failure messages can still quote the row's own
    // text.
    std::string text = c.text;
    EXPECT_EQ(aton(text.data()), c.value) << c.text;
    EXPECT_EQ(out(), c.said) << c.text;
    // Every message marks the line refused, but the D/U note's.
    EXPECT_EQ(cli_number_refused, c.said[0] && std::string(c.said).rfind("(drive", 0) != 0 ? 1 : 0) << c.text;
  }
}

TEST_F(Numbers, GlobalsAreReadWithTheirOwnSize) {
  cli_calc_result = 0x1122334455667788ull;
  // Bit 31 here and bit 15 of the depth below are set, so a read that sign-extended from either
  // would give 0xFFFFFFFFCAFEF00D or all ones.
  current_lockup_detail = 0xCAFEF00D;
  max_drive_queue_depth = 0xFFFF;
  // A bare name asks for the contents, a leading ampersand for the address of the object.
  struct Case {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"result", 0x1122334455667788ull},
      {"lockup_detail", 0xCAFEF00D},
      {"max_drive_queue_depth", 0xFFFF},
      {"&result", reinterpret_cast<uintptr_t>(&cli_calc_result)},
      {"&scratch1", reinterpret_cast<uintptr_t>(&cli_scratch_variable_1)},
      {"&drive_params", reinterpret_cast<uintptr_t>(&drive_params)},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(aton(text.data()), c.value) << c.text;
  }
  // A variable holding a pointer gives the whole pointer, not its low half.
  drive_parms* saved = drive_params;
  // The address is made up and must not be followed. Its bits above 32 tell a whole read from a
  // 32-bit one, which would give 0x56789AB0.
  drive_params = reinterpret_cast<drive_parms*>(uintptr_t{0x0000123456789AB0});
  std::string name = "drive_params";
  EXPECT_EQ(aton(name.data()), 0x0000123456789AB0u);
  // The check above is an EXPECT, so this restore runs even after a mismatch.
  drive_params = saved;
  // Another object gives its first 32-bit word.
  u32 first;
  std::memcpy(&first, &cache, sizeof first);
  name = "cache";
  EXPECT_EQ(aton(name.data()), first);
  // Nothing above drained the output, so one empty read shows that every lookup stayed silent.
  EXPECT_EQ(out(), "");
}

// A row inserted or removed ahead of a pinned index shifts the names and fails here; appending
// rows at the end does not.
TEST_F(Numbers, TheTablesHoldTheirRowsInOrder) {
  EXPECT_STREQ(global_variables[0].name, "performant_mode");
  EXPECT_STREQ(global_variables[22].name, "par-degrad-rd-opt-hits");
  EXPECT_STREQ(global_variables[35].name, "scratch1");
  EXPECT_STREQ(global_pointers[0].name, "global_ris");
  EXPECT_EQ(global_pointers[0].size, 0x28000u);
  EXPECT_EQ(global_pointers[0].indirect, 1u);
  EXPECT_STREQ(global_pointers[9].name, "cfg_table");
  EXPECT_EQ(global_pointers[9].size, 196u);
}

// Unlike aton, digits alone are hexadecimal too, so 10 gives 16. An h counts only as the last
// character after a digit: 12h is 0x12, while h12, 1h2 and a lone h are refused.
TEST_F(Numbers, AtohIsHexadecimalOnly) {
  const AtonCase cases[] = {
      {"ff", 255, ""},
      {"12h", 0x12, ""},
      {"", 0, "(hex value '' treated as 0)\n"},
      {"h", 0, "(hex value 'h' treated as 0)\n"},
      {"h12", 0, "(hex value 'h12' treated as 0)\n"},
      {"hello", 0, "(hex value 'hello' treated as 0)\n"},
      {"1h2", 0, "(hex value '1h2' treated as 0)\n"},
      {"10", 16, ""},
      {"1g", 0, "(hex value '1g' treated as 0)\n"},
      {"10000000000000000", 0, "(hex value '10000000000000000' too large, treating as 0)\n"},
  };
  for (const AtonCase& c : cases) {
    out();
    cli_number_refused = 0;
    std::string text = c.text;
    EXPECT_EQ(atoh(text.data()), c.value) << c.text;
    EXPECT_EQ(out(), c.said) << c.text;
    // None of these messages is a mere note, so printed text and a raised flag go together.
    EXPECT_EQ(cli_number_refused, c.said[0] ? 1 : 0) << c.text;
  }
}

// The match is exact and case-sensitive, and 255 marks an unknown word: On and onn both give it.
// Words share values (on and byte are both 1), so the result alone does not tell which was typed.
TEST_F(Numbers, KeywordsAndTaskStates) {
  const struct {
    const char* word;
    u32 value;
  } keywords[] = {{"off", 0},    {"on", 1},      {"false", 0}, {"true", 1},  {"no", 0},     {"yes", 1},  {"disabled", 0},
                  {"enabled", 1}, {"0", 0},       {"1", 1},     {"byte", 1},  {"hword", 2},  {"dword", 4}, {"On", 255},
                  {"onn", 255},   {"", 255}};
  for (const auto& k : keywords) EXPECT_EQ(cli_arg_to_keyword_num(k.word), k.value) << k.word;
  EXPECT_STREQ(task_state_ascii(0), "READY");
  EXPECT_STREQ(task_state_ascii(6), "SEMAPHORE_SUSP");
  EXPECT_STREQ(task_state_ascii(13), "MUTEX_SUSP");
  EXPECT_STREQ(task_state_ascii(14), "UNKNOWN");
}

}  // namespace
