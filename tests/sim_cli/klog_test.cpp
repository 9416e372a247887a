// The kernel log as a user compares it: two runs of one script and seed
// print the same lines, host addresses included (the kernel's %p prints the
// simulated machine's addresses or handles of its own), and the kernel's
// formatting gives every other conversion as the C library does.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"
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

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The first line where two texts differ, both ways; empty when they do not.
std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string l, m;
  for (;;) {
    bool more_x = static_cast<bool>(std::getline(x, l)), more_y = static_cast<bool>(std::getline(y, m));
    if (!more_x && !more_y) return "";
    if (more_x != more_y || l != m) return "'" + l + "' against '" + m + "'";
  }
}

// In memory, and in two data directories of their own: new drives get the
// same serials (and so volumes the same identifiers) wherever their images
// are kept.
TEST(KernelLogText, TwoRunsOfOneSeedPrintTheSameLog) {
  const char* script = "create 5 0,1,2 16M\\nwrite 0:0:0:0 0 64 7\\nsurface delay 0\\nskip 2\\ndrives\\nvolumes\\nquit\\n";
  zktest::TempDir a("zkseed"), b("zkseed");
  const struct {
    std::string first, second;  // where each run keeps its drives
  } cases[] = {
      {"--memory", "--memory"},
      {"--data " + a.path(), "--data " + b.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const std::string options = " --drives 3 --drive-size 64M --seed 5 --klog --script -";
    std::string first, second;
    ASSERT_EQ(zktest::run_simulator(c.first + options, script, &first), 0) << first;
    ASSERT_EQ(zktest::run_simulator(c.second + options, script, &second), 0) << second;
    EXPECT_NE(first.find("pdev = "), std::string::npos) << first;
    EXPECT_NE(first.find("U00 RAID 5"), std::string::npos) << first;
    // The start names each image by its path: the directories' names are
    // the one difference allowed.
    first = replaced(first, a.path(), "DIR");
    second = replaced(second, b.path(), "DIR");
    EXPECT_EQ(first_difference(first, second), "");
  }
}

}  // namespace
