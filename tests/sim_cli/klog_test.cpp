// The kernel log as a user compares it: two runs of one script and seed
// print the same lines, host addresses included (the kernel's %p prints the
// simulated machine's addresses or handles of its own), and the kernel's
// formatting gives every other conversion as the C library does.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "support/sim_cli.h"
#include "zkplat/klog.h"

namespace {

// The text in a buffer of `size` bytes, and the length format_kernel gave.
std::string kernel_text_in(size_t size, int* length, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  *length = zkplat::format_kernel(buf, size, fmt, ap);
  va_end(ap);
  return buf;
}

template <typename... Args>
std::string kernel_text(const char* fmt, Args... args) {
  int length;
  return kernel_text_in(256, &length, fmt, args...);
}

TEST(KernelFormat, ConversionsAsTheCLibraryGivesThem) {
  char expected[256];
  snprintf(expected, sizeof expected, "%d|%5.2f|%-6s|%x|%lu|%lld|%zu|%c|%%|%08X|%hd|%*d|%.*s|%o|%e", -42, 3.14159,
           "ab", 0xBEEFu, 7ul, -9ll, static_cast<size_t>(12), 'z', 0xABCu, static_cast<short>(-300), 4, 5, 2, "xyz", 8u, 1e10);
  EXPECT_EQ(kernel_text("%d|%5.2f|%-6s|%x|%lu|%lld|%zu|%c|%%|%08X|%hd|%*d|%.*s|%o|%e", -42, 3.14159, "ab", 0xBEEFu,
                        7ul, -9ll, static_cast<size_t>(12), 'z', 0xABCu, static_cast<short>(-300), 4, 5, 2, "xyz", 8u, 1e10),
            expected);
  // %p: bare hexadecimal, 16 digits unless a width is given; null is 0.
  EXPECT_EQ(kernel_text("[%p] [%8p] %d", nullptr, nullptr, 3), "[0000000000000000] [       0] 3");
  // A buffer too short gets what fits and the whole length back.
  int length = 0;
  EXPECT_EQ(kernel_text_in(6, &length, "%s-%d", "abcdefgh", 1), "abcde");
  EXPECT_EQ(length, 10);
}

TEST(KernelLogText, TwoRunsOfOneSeedPrintTheSameLog) {
  const char* script = "create 5 0,1,2 16M\\nwrite 0:0:0:0 0 64 7\\nsurface delay 0\\nskip 2\\nquit\\n";
  std::string first, second;
  ASSERT_EQ(zktest::run_simulator("--memory --drives 3 --drive-size 64M --seed 5 --klog --script -", script, &first), 0)
      << first;
  ASSERT_EQ(zktest::run_simulator("--memory --drives 3 --drive-size 64M --seed 5 --klog --script -", script, &second),
            0)
      << second;
  EXPECT_NE(first.find("pdev = "), std::string::npos) << first;
  EXPECT_EQ(first, second);
}

}  // namespace
