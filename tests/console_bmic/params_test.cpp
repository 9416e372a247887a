// The parameters of the console's "bmic" and "ciss" lines: name=value,
// name.subname=value and name[index]=value applied to the request and to a
// command's buffer, names shortened to any prefix that names one field, and
// the messages of every refusal.
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_bmic.h"
#include "console/cli_fixture.h"
#include "resource/logical_request.h"

namespace {

// Packed, so the record takes 3 bytes and not a padded 4; the entry for inner in test_fields uses
// that size.
struct __attribute__((packed)) inner_record {
  u16 a;
  u8 b;
};

// Packing leaves no gaps: word is at 0, bytes at 4, text at 12, block_size at 18, inner at 20 and
// odd at 23. A store that runs past its field therefore lands in the next one, where a test can
// see it.
struct __attribute__((packed)) test_record {
  u32 word;
  u8 bytes[8];
  char text[6];
  u16 block_size;
  inner_record inner;
  u8 odd[3];
};

// Offsets count from the start of inner_record, not of test_record, so inner.b is found at 20 + 2
// = 22. The entry with a null name ends the table.
const field_desc inner_fields[] = {
    {"a", 1, 2, offsetof(inner_record, a)},
    {"b", 1, 1, offsetof(inner_record, b)},
    {nullptr, 0, 0, 0},
};

// Each row gives name, element count, element size and offset, then where needed a nested table
// and a flag. bytes is 8 elements of 1 byte, while odd is a single element of 3 bytes, a size the
// parser refuses for a number.
const field_desc test_fields[] = {
    {"word", 1, 4, offsetof(test_record, word)},
    {"bytes", 8, 1, offsetof(test_record, bytes)},
    {"text", 1, 6, offsetof(test_record, text), nullptr, FIELD_TEXT},
    {"block_size", 1, 2, offsetof(test_record, block_size)},
    {"inner", 1, sizeof(inner_record), offsetof(test_record, inner), inner_fields},
    {"odd", 1, 3, offsetof(test_record, odd)},
    {nullptr, 0, 0, 0},
};

class BmicParams : public clitest::CliUnitTest {
 protected:
  // Applies the words to a fresh request and record; the console's output.
  std::string apply(const std::string& line, u32 expected_result) {
    // Words are split at each single space, so a quoted text in a test line cannot contain one,
    // and two spaces in a row would give an empty word.
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    // Pointers are taken only once words is complete: a later push_back could move the strings and
    // leave them dangling.
    std::vector<char*> pointers;
    std::vector<int> lengths;
    for (auto& w : words) {
      pointers.push_back(w.data());
      lengths.push_back(static_cast<int>(w.size()));
    }
    // Request and record are reset on each call, so a test sees only what its latest line stored.
    std::memset(&request, 0, sizeof request);
    request.unit = 64;
    std::memset(&record, 0, sizeof record);
    // Fills all six bytes with no terminator, so that both clearing the field and leaving it alone
    // can be seen.
    std::memcpy(record.text, "abcdef", 6);
    out();
    EXPECT_EQ(cli_parse_params(static_cast<int>(words.size()), pointers.data(), lengths.data(), &request,
                               reinterpret_cast<u8*>(&record), test_fields),
              expected_result)
        << line;
    return out();
  }

  // Kept as members so that a test can inspect them after apply returns.
  logical_request request{};
  test_record record{};
};

TEST_F(BmicParams, ValuesReachTheRequestAndTheBuffer) {
  EXPECT_EQ(apply("word=0x11223344 bytes[7]=0xab inner.a=0x1234 inner.b=7", 0), "");
  EXPECT_EQ(record.word, 0x11223344u);
  EXPECT_EQ(record.bytes[7], 0xAB);
  EXPECT_EQ(record.inner.a, 0x1234);
  EXPECT_EQ(record.inner.b, 7);

  // A value is stored by its field's size: no byte beyond the field moves,
  // and a value wider than its field is refused, not cut.
  EXPECT_EQ(apply("bytes[3]=0xff", 0), "");
  EXPECT_EQ(record.bytes[3], 0xFF);
  EXPECT_EQ(record.bytes[4], 0);
  // The 0 checked next comes from the reset in apply; the 0xFF of the previous call is already
  // gone.
  EXPECT_EQ(apply("bytes[3]=0x1ff", 1), "(value '0x1ff' too large for its field, at most 0xFF)\n");
  EXPECT_EQ(record.bytes[3], 0);

  EXPECT_EQ(apply("unit=3 pdrive=9 count=7 cdb[15]=0x26 cdb[0]=1", 0), "");
  EXPECT_EQ(request.unit, 3);
  // 9 shifted left by 24 bits is 0x09000000.
  EXPECT_EQ(request.block, 0x09000000u) << "pdrive is the block's top byte of its low word";
  EXPECT_EQ(request.count, 7u);
  EXPECT_EQ(request.cdb[15], 0x26);
  EXPECT_EQ(request.cdb[0], 1);
  // The value needs 33 bits, so a block cut to 32 bits would read 0x23456789.
  EXPECT_EQ(apply("block=0x123456789", 0), "");
  EXPECT_EQ(request.block, 0x123456789ull);
}

TEST_F(BmicParams, NamesMayBeShortened) {
  // Request and record names are searched together: cou is enough for count because cdb also
  // starts with c, and block_s is needed to get past the request's block.
  EXPECT_EQ(apply("cou=8 wo=5 block_s=3 inn.a=4", 0), "");
  EXPECT_EQ(request.count, 8u);
  EXPECT_EQ(record.word, 5u);
  EXPECT_EQ(record.block_size, 3);
  EXPECT_EQ(record.inner.a, 4);

  // A name typed in full names its field although it begins another.
  EXPECT_EQ(apply("block=5", 0), "");
  EXPECT_EQ(request.block, 5u);
  EXPECT_EQ(record.block_size, 0);
}

TEST_F(BmicParams, TextFillsTheFieldAndClearsTheRest) {
  EXPECT_EQ(apply("text=\"Hi\"", 0), "");
  // The explicit length keeps the zero bytes in the comparison; a plain C string would end after
  // Hi.
  EXPECT_EQ(std::string(record.text, 6), std::string("Hi\0\0\0\0", 6));
  // Text that is too long is cut to the field's six bytes and accepted, whereas a number that is
  // too large is refused.
  EXPECT_EQ(apply("text=\"much_too_long\"", 0), "");
  EXPECT_EQ(std::string(record.text, 6), "much_t");
  EXPECT_EQ(record.block_size, 0) << "text stops at its field";
  EXPECT_EQ(apply("text=\"\"", 0), "");
  EXPECT_EQ(std::string(record.text, 6), std::string(6, '\0')) << "an empty text clears the field";
}

TEST_F(BmicParams, RefusalsSayWhyAndStopThere) {
  const std::string format =
      "   Parameter format is: field_name=value, or field.subfield=value, or array[index]=value\n";
  // The two odd rows show the order of the checks: quoted text is refused for its kind before the
  // unsupported length is looked at. In inner.word the second name is sought only among inner's
  // own fields, so the outer word does not match.
  const struct {
    const char* line;
    std::string said;
  } cases[] = {
      {"word", format},
      {".word=1", format},
      {"=1", format},
      {"[1]=2", format},
      {"word.x=1", format},
      {"inner.=1", format},
      {"c=1", "   Ambiguous field name abbreviation, c\n"},
      {"b=1", "   Ambiguous field name abbreviation, b\n"},
      {"blo=1", "   Ambiguous field name abbreviation, blo\n"},
      {"zz=1", "   Unrecognized field name, zz\n"},
      {"inner.zz=1", "   Unrecognized field name, zz\n"},
      {"inner.word=1", "   Unrecognized field name, word\n"},
      {"cdb[16]=1", "   Index out of bounds in parameter 'cdb[16]=1'\n"},
      {"bytes[8]=1", "   Index out of bounds in parameter 'bytes[8]=1'\n"},
      {"bytes[2", "   Error parsing index in parameter 'bytes[2'\n"},
      {"bytes[2]", "   Error parsing index in parameter 'bytes[2]'\n"},
      {"bytes[2]x=1", "   Error parsing index in parameter 'bytes[2]x=1'\n"},
      {"odd=1", "ALERT: Unsupported field length for field odd\n"},
      {"text=5", "ALERT: Unsupported field length for field text\n"},
      // Text where a number belongs: its characters (or nothing) would be
      // stored as the number.
      {"word=\"\"", "   Field word holds a number, not text, in parameter 'word=\"\"'\n"},
      {"word=\"5\"", "   Field word holds a number, not text, in parameter 'word=\"5\"'\n"},
      {"bytes[1]=\"\"", "   Field bytes holds a number, not text, in parameter 'bytes[1]=\"\"'\n"},
      {"inner.a=\"\"", "   Field a holds a number, not text, in parameter 'inner.a=\"\"'\n"},
      {"odd=\"xyz\"", "   Field odd holds a number, not text, in parameter 'odd=\"xyz\"'\n"},
      {"unit=\"\"", "   Field unit holds a number, not text, in parameter 'unit=\"\"'\n"},
      {"cdb[1]=\"\"", "   Field cdb holds a number, not text, in parameter 'cdb[1]=\"\"'\n"},
      {"text=\"", format},
      {"text=\"ab", format},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.line, 1), c.said) << c.line;

  // Words before the refused one are applied; none after it.
  EXPECT_EQ(apply("word=1 zz=2 count=3", 1), "   Unrecognized field name, zz\n");
  // A refusal does not undo earlier words, so a caller can be left with a partly changed request
  // and buffer.
  EXPECT_EQ(record.word, 1u);
  EXPECT_EQ(request.count, 0u);
  EXPECT_EQ(std::string(record.text, 6), "abcdef");
}

}  // namespace
