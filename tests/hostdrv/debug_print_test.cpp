// The host driver's debug print and memory dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linux/zknrd_debug.h"
#include "zkplat/kernel.h"

namespace {

// Returns the text of each kernel log line so far, oldest first, so a test can compare the whole
// log at once and a stray line fails it too.
std::vector<std::string> lines(zkplat::Kernel& k) {
  std::vector<std::string> out;
  for (const auto& l : k.klog().lines_since(0)) out.push_back(l.text);
  return out;
}

TEST(DebugPrint, LevelZeroOnlyAndNeverLongerThanItsBuffer) {
  zkplat::Kernel k;
  ZkDebugPrint(0, "%s: %d\n", "probe", 7);
  ZkDebugPrint(1, "not shown");
  // The 300 characters don't appear in the expected log. An empty line and a line giving their
  // length stand in their place.
  ZkDebugPrint(0, "%s", std::string(300, 'x').c_str());
  EXPECT_EQ(lines(k), (std::vector<std::string>{"ZkDebugPrint: probe: 7", "", "debug buffer too long 300"}));
}

TEST(DebugDump, WordsWhenTheLengthIsAMultipleOfFourElseBytes) {
  zkplat::Kernel k;
  unsigned char data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<unsigned char>(i);
  // 20 divides by four, so it prints five words, four to a row. Each word is read little-endian:
  // bytes 00 01 02 03 print as 03020100. 18 does not, so it prints single bytes, sixteen to a row.
  debug_dump_memory_dwords("words", data, 20);
  debug_dump_memory_dwords("bytes", data, 18);
  EXPECT_EQ(lines(k), (std::vector<std::string>{"words: (20 [0x14] bytes)",
                                                "    03020100 07060504 0b0a0908 0f0e0d0c ", "    13121110 ",
                                                "bytes: (18 [0x12] bytes)",
                                                "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f ", "10 11 "}));
  // At most 256 bytes.
  debug_dump_memory_dwords("capped", data, 300);
  EXPECT_TRUE(k.klog().contains("capped: (256 [0x100] bytes)"));
  // The last row under the cap holds offsets 240 to 255.
  EXPECT_TRUE(k.klog().contains("    f3f2f1f0 f7f6f5f4 fbfaf9f8 fffefdfc "));
  EXPECT_FALSE(k.klog().contains("03020100 07060504 0b0a0908 0f0e0d0c 13121110"));
}

}  // namespace
