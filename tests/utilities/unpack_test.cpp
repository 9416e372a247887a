// Compressed images: round trips through the test-side encoder, and clean
// refusals of malformed images that never write past the output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lzh_encoder.h"
#include "resource/unpack.h"
#include "zkplat/kernel.h"

namespace {

using utiltest::lzh_image;
using utiltest::LzhEncoder;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The same seed gives the same bytes on each run. The top byte is used because the low bits of
// such a generator repeat after short periods.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return v;
}

// Text from a small vocabulary, so that the encoder finds many copies. The loop runs until at
// least n bytes are there, so the final resize only cuts the last word and never pads with zeros.
std::vector<uint8_t> words(size_t n) {
  static const char* vocab[] = {"drive ", "volume ", "rebuild ", "parity ", "cache ", "flush\n", "OK ", "FAILED "};
  std::vector<uint8_t> v;
  uint32_t seed = 7;
  while (v.size() < n) {
    seed = seed * 1103515245u + 12345u;
    std::string w = vocab[(seed >> 16) % 8];
    if ((seed >> 8) % 5 == 0) w += std::to_string(seed % 1000);
    v.insert(v.end(), w.begin(), w.end());
  }
  v.resize(n);
  return v;
}

class Unpacking : public ::testing::Test {
 protected:
  zkplat::Kernel kernel_;  // the decoder's tables come from the module heap
};

TEST_F(Unpacking, RoundTripsEveryKindOfStream) {
  // Noise has hardly any repeats of its own, so the second half can only be shortened by copies
  // that reach back the full 4096 bytes.
  const std::vector<uint8_t> block = noise(4096, 3);
  std::vector<uint8_t> twice = block;
  twice.insert(twice.end(), block.begin(), block.end());  // copies from exactly 4096 back
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty", {}},
      {"one byte", bytes_of("A")},
      {"repeats", bytes_of("hello, hello, hello world, hello")},
      {"blanks from the initial ring", std::vector<uint8_t>(150, ' ')},
      {"overlapping copies across ring wraps", [] {
         std::vector<uint8_t> v;
         // The pattern repeats every 2 bytes, so a long copy from 2 back reads bytes that the same
         // copy has just written. 6000 bytes also run past the 4096-byte distance limit.
         for (int i = 0; i < 6000; ++i) v.push_back(i % 2 ? 'b' : 'a');
         return v;
       }()},
      {"longest distance", twice},
      {"text", words(30000)},
      {"noise past a tree rebuild", noise(50000, 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LzhEncoder enc;
    auto image = lzh_image(c.data, &enc);
    const int size = int(c.data.size());
    EXPECT_EQ(UnpackedImageSize(image.data(), u32(image.size())), size);
    // A null output with capacity 0 asks for the size alone and is not refused as too small.
    EXPECT_EQ(Unpack(image.data(), u32(image.size()), nullptr, 0), size);
    std::vector<uint8_t> out(c.data.size());
    // The capacity is exactly the unpacked size, so an off-by-one in the limit check would refuse
    // a good image.
    ASSERT_EQ(Unpack(image.data(), u32(image.size()), out.data(), u32(out.size())), size);
    EXPECT_TRUE(out == c.data);
    // The streams hold what each case is there for.
    const std::string name = c.name;
    // The encoder's counters guard against a case that passes without exercising what its name
    // promises.
    if (name == "longest distance") {
      EXPECT_EQ(enc.longest_distance, 4096);
    } else if (name == "noise past a tree rebuild") {
      // The bound is 32768 - 314 = 32454 symbols. 50,000 bytes of noise exceed it, since nearly
      // every byte needs a symbol of its own.
      EXPECT_GT(enc.symbols, 0x8000 - 314);
    } else if (name == "text") {
      EXPECT_GT(enc.matches, 1000);
    }
  }
}

TEST_F(Unpacking, FindsTheImageAfterLeadingBytes) {
  auto data = words(3000);
  auto image = lzh_image(data);
  // These 32 bytes must not be taken for an image; the search has to go on to the real one at
  // offset 32.
  std::vector<uint8_t> input = bytes_of("TVX_LZ junk before the image TVX");
  input.insert(input.end(), image.begin(), image.end());
  EXPECT_EQ(UnpackedImageSize(input.data(), u32(input.size())), 3000);
  std::vector<uint8_t> out(4000, 0xAA);
  ASSERT_EQ(Unpack(input.data(), u32(input.size()), out.data(), u32(out.size())), 3000);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  // The buffer is larger than the image, and the byte just past the 3000 unpacked ones must keep
  // its fill.
  EXPECT_EQ(out[3000], 0xAA);
}

TEST_F(Unpacking, RefusesMalformedImages) {
  const auto data = words(5000);
  const auto good = lzh_image(data);
  const auto abc = bytes_of("abcabcabcabc");  // three literals, then one copy of 9

  // The two results differ where the header is intact: the size query then still answers, and only
  // Unpack meets the fault in the data.
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    size_t capacity;
    int size_result;  // of UnpackedImageSize
    int result;       // of Unpack
  };
  // The image is taken by value, so each case changes its own copy and good stays intact for the
  // others.
  auto edit = [](std::vector<uint8_t> v, auto&& f) {
    f(v);
    return v;
  };
  // The size is stored little-endian in bytes 25 to 28, the end of the header: 10 becomes 0A 00 00
  // 00. That is why a 28-byte cut loses the size and a 29-byte cut keeps it.
  auto set_size = [](std::vector<uint8_t>& v, uint32_t size) {
    for (int i = 0; i < 4; ++i) v[25 + i] = uint8_t(size >> (8 * i));
  };
  // Sizes from 0x80000000 up do not fit the int result and are refused by both calls. In the last
  // case 3 literals and a copy of 9 make 12 bytes against a stated 10, so the copy must be stopped
  // partway.
  const Case cases[] = {
      {"no magic", edit(good, [](auto& v) { v[6] = 'X'; }), 5000, UNPACK_NO_MAGIC, UNPACK_NO_MAGIC},
      {"magic cut short", std::vector<uint8_t>(good.begin(), good.begin() + 5), 5000, UNPACK_NO_MAGIC,
       UNPACK_NO_MAGIC},
      {"empty input", {}, 5000, UNPACK_NO_MAGIC, UNPACK_NO_MAGIC},
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 28), 5000, UNPACK_SHORT_INPUT,
       UNPACK_SHORT_INPUT},
      {"data cut short", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), 5000, 5000,
       UNPACK_SHORT_INPUT},
      {"no data at all", std::vector<uint8_t>(good.begin(), good.begin() + 29), 5000, 5000, UNPACK_SHORT_INPUT},
      {"larger than the output", good, 4999, 5000, UNPACK_TOO_BIG},
      {"size beyond any result", edit(good, [&](auto& v) { set_size(v, 0x80000000u); }), 5000, UNPACK_TOO_BIG,
       UNPACK_TOO_BIG},
      {"size all ones", edit(good, [&](auto& v) { set_size(v, 0xFFFFFFFFu); }), 5000, UNPACK_TOO_BIG,
       UNPACK_TOO_BIG},
      {"checksum differs", edit(good, [](auto& v) { v[20] ^= 1; }), 5000, 5000, UNPACK_BAD_CHECKSUM},
      {"copy past the stated size", edit(lzh_image(abc), [&](auto& v) { set_size(v, 10); }), 10, 10,
       UNPACK_BAD_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnpackedImageSize(c.image.data(), u32(c.image.size())), c.size_result);
    // The output sits inside a larger buffer whose tail must stay untouched;
    // AddressSanitizer watches the input's end.
    std::vector<uint8_t> input(c.image);
    std::vector<uint8_t> buffer(c.capacity + 64, 0xAA);
    // Unpack is told c.capacity, not the buffer's real size, so the last 64 bytes are out of
    // bounds for it.
    EXPECT_EQ(Unpack(input.data(), u32(input.size()), buffer.data(), u32(c.capacity)), c.result);
    for (size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAA) << "byte " << i;
    // These two refusals must come before the first output byte. The other failures may leave part
    // of the output written, so only the tail is checked for them.
    if (c.result == UNPACK_TOO_BIG || c.result == UNPACK_NO_MAGIC) {
      for (size_t i = 0; i < c.capacity; ++i) ASSERT_EQ(buffer[i], 0xAA) << "byte " << i;
    }
  }
  // A null input is refused even with a nonzero length, and before the null output can count as a
  // size query.
  EXPECT_EQ(UnpackedImageSize(nullptr, 100), UNPACK_NO_MAGIC);
  EXPECT_EQ(Unpack(nullptr, 100, nullptr, 0), UNPACK_NO_MAGIC);
}

}  // namespace
