// The kernel log keeps lines with their level prefixes and joins fragments.
#include <gtest/gtest.h>

#include "kernel/printk.h"
#include "zkplat/kernel.h"

namespace {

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

TEST(Klog, PointersPrintAsBareHexLikeTheKernel) {
  zkplat::Kernel k;
  printk("a 0x%p b %8p c %%p %d\n", reinterpret_cast<void*>(0x1234abcd), reinterpret_cast<void*>(0xbeef), 7);
  EXPECT_EQ(k.klog().tail(1)[0], "a 0x000000001234abcd b     beef c %p 7");
}

}  // namespace
