// Every kernel starts the module from the globals it had when the program
// began, whatever an earlier machine left in them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zkplat/kernel.h"
#include "zkplat/module_loader.h"

extern "C" {
extern char __zkmod_data_start __attribute__((weak));
extern char __zkmod_bss_start __attribute__((weak));
}

namespace {

// The module's globals hold the sanitizer's red zones: they are read and
// written here without its checks.
__attribute__((no_sanitize("address"), noinline)) void copy_out(std::vector<unsigned char>& to,
                                                                const volatile char* from, size_t n) {
  to.resize(n);
  for (size_t i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(from[i]);
}

__attribute__((no_sanitize("address"), noinline)) void scribble(volatile char* at, size_t n, char with = 0x5A) {
  for (size_t i = 0; i < n; ++i) at[i] = static_cast<char>(with ^ i);
}

// A whole machine's worth of changes in both parts, pages of zeros and
// the odd bytes at their ends included, is undone by the next kernel.
TEST(ModuleImage, ANewKernelPutsEveryByteOfTheModulesGlobalsBack) {
  const size_t data = zkplat::ModuleImage::data_size(), bss = zkplat::ModuleImage::bss_size();
  ASSERT_GT(data, 0u);
  ASSERT_GT(bss, 0u);
  { zkplat::Kernel first; }  // the image is taken by now, if it was not before
  std::vector<unsigned char> data_before, bss_before, data_after, bss_after;
  copy_out(data_before, &__zkmod_data_start, data);
  copy_out(bss_before, &__zkmod_bss_start, bss);
  scribble(&__zkmod_data_start, data);
  scribble(&__zkmod_bss_start, bss);
  zkplat::Kernel second;
  copy_out(data_after, &__zkmod_data_start, data);
  copy_out(bss_after, &__zkmod_bss_start, bss);
  EXPECT_TRUE(data_after == data_before);
  EXPECT_TRUE(bss_after == bss_before);
}

// Tests that share a process each start from the program's start: what a
// machine left goes, and the first machine of the next test keeps what that
// test set in the module before it booted (as in a process of its own),
// for every later machine of that test too.
TEST(ModuleImage, EachTestStartsFromTheProgramsStartWithWhatItSetBeforeItsMachine) {
  const size_t data = zkplat::ModuleImage::data_size(), bss = zkplat::ModuleImage::bss_size();
  zkplat::ModuleImage::take_program_start();  // the tests' main has taken it already
  std::vector<unsigned char> start_data, start_bss, now_data, now_bss;
  copy_out(start_data, &__zkmod_data_start, data);
  copy_out(start_bss, &__zkmod_bss_start, bss);
  {
    zkplat::Kernel machine;
    scribble(&__zkmod_data_start, data);
    scribble(&__zkmod_bss_start, bss);
  }
  zkplat::ModuleImage::as_at_program_start();
  copy_out(now_data, &__zkmod_data_start, data);
  copy_out(now_bss, &__zkmod_bss_start, bss);
  EXPECT_TRUE(now_data == start_data);
  EXPECT_TRUE(now_bss == start_bss);

  // Set before the next test's first machine: kept by it and by the next.
  scribble(&__zkmod_bss_start, 64);
  std::vector<unsigned char> set_bss;
  copy_out(set_bss, &__zkmod_bss_start, bss);
  { zkplat::Kernel first; }
  scribble(&__zkmod_bss_start, bss, 0x33);
  { zkplat::Kernel second; }
  copy_out(now_bss, &__zkmod_bss_start, bss);
  EXPECT_TRUE(now_bss == set_bss);
  EXPECT_FALSE(now_bss == start_bss);
  zkplat::ModuleImage::as_at_program_start();
  copy_out(now_bss, &__zkmod_bss_start, bss);
  EXPECT_TRUE(now_bss == start_bss);
}

}  // namespace
