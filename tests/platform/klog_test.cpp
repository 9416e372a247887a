// The kernel log keeps lines with their level prefixes and joins fragments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/printk.h"
#include "zkplat/kernel.h"

namespace {

// Feeds printk and reads the stored lines back as text, counts and times. A line ends at its
// newline rather than at the end of a call, so one line may span several calls and one call may
// close a line and write another.
TEST(Klog, KeepsLevelPrefixesAndJoinsFragments) {
  zkplat::Kernel k;
  printk(KERN_WARNING "zknrd%d: first %s\n", 0, "line");
  printk("second ");
  printk("line %d", 2);
  printk("\n<6>third\n");
  auto lines = k.klog().tail(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "<4>zknrd0: first line");
  EXPECT_EQ(lines[1], "second line 2");
  EXPECT_EQ(lines[2], "<6>third");
  EXPECT_EQ(k.klog().count("line"), 2u);
}

TEST(Klog, LongLinesAreKeptWhole) {
  zkplat::Kernel k;
  std::string big(3000, 'x');
  printk("%s\n", big.c_str());
  EXPECT_EQ(k.klog().tail(1)[0].size(), 3000u);
}

}  // namespace

namespace {

// %p gives 16 zero-padded digits without 0x, %8p pads "beef" with four spaces, and %%p takes no
// argument, leaving 7 for %d.
TEST(Klog, PointersPrintAsBareHexLikeTheKernel) {
  zkplat::Kernel k;
  printk("a 0x%p b %8p c %%p %d\n", reinterpret_cast<void*>(0x1234abcd), reinterpret_cast<void*>(0xbeef), 7);
  EXPECT_EQ(k.klog().tail(1)[0], "a 0x000000001234abcd b     beef c %p 7");
}

}  // namespace

namespace {

// Each line carries the firmware time of its first fragment beside its text,
// and the echo (the simulator's --klog) prints it stamped.
TEST(Klog, LinesCarryTheFirmwareTimeTheyWereWrittenAt) {
  zkplat::Kernel k;
  char* echoed = nullptr;
  size_t echoed_len = 0;
  FILE* echo = open_memstream(&echoed, &echoed_len);
  k.klog().set_echo(echo);
  // Lines logged before this mark stay out of the comparison.
  uint64_t mark = k.klog().next_seq();
  printk("<6>at boot\n");
  printk("begun ");
  k.skip(1500);
  printk("and ended later\n");
  k.skip(61'000);
  printk("<4>a minute on\n");
  // Detached before fclose so the log keeps no closed stream; fclose then brings the buffer and
  // its length up to date.
  k.klog().set_echo(nullptr);
  fclose(echo);
  auto lines = k.klog().lines_since(mark);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "<6>at boot");
  EXPECT_EQ(lines[0].ns, 0);
  EXPECT_EQ(lines[1].text, "begun and ended later");
  // Still 0, although the newline came 1500 ms later.
  EXPECT_EQ(lines[1].ns, 0);
  EXPECT_EQ(lines[2].text, "<4>a minute on");
  // 1.5 s plus 61 s skipped.
  EXPECT_EQ(lines[2].ns, 62'500'000'000);
  EXPECT_EQ(std::string(echoed, echoed_len),
            "[     0.000000] <6>at boot\n"
            "[     0.000000] begun and ended later\n"
            "[    62.500000] <4>a minute on\n");
  free(echoed);
  // Digits below a microsecond are dropped.
  EXPECT_EQ(zkplat::KernelLog::stamp(123'456'789'012), "[   123.456789] ");
}

}  // namespace
