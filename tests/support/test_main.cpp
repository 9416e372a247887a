// The tests' main: runs the tests the filter names, one after another in this
// process, as GoogleTest does, each as it would run in a process of its own:
// after each test the module's data is put back as it was when the program
// began (a test may set some of it before its machine boots). A test that
// ends with a kernel still running (one that locked up keeps its machine,
// since its stopped threads may still reach into it) or with a thread of its
// own still there (a host thread a stopped machine left behind, which could
// wake into the next test's machine) leaves a process no other test should
// share: the tests after it then go on in a fresh process, this program
// started again over them alone, after this process's leak check. A
// process per test paid the program's start and its leak check every time,
// about as much as most tests themselves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zkplat/kernel.h"
#include "zkplat/module_loader.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_TEST_LEAK_CHECK 1
#endif
#endif
#if !defined(ZK_TEST_LEAK_CHECK) && defined(__SANITIZE_ADDRESS__)
#define ZK_TEST_LEAK_CHECK 1
#endif
#ifdef ZK_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Set in the environment of the process that goes on after a test that
// failed, so that the run's status keeps the failure.
constexpr const char* kEarlierFailure = "ZK_TEST_EARLIER_FAILURE";

std::vector<std::string> g_args;  // the command line, as given

class FreshProcessWhenLeftBehind : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& done) override {
    if (!zkplat::Kernel::running() && threads() == 1) {
      zkplat::ModuleImage::as_at_program_start();
      return;
    }
    std::vector<std::string> rest = after(done);
    if (rest.empty()) return;  // the last test: the process ends anyway
    std::string filter = "--gtest_filter=";
    for (size_t i = 0; i < rest.size(); ++i) filter += (i ? ":" : "") + rest[i];
    std::printf("[ AGAIN    ] %s left its machine or a thread: %zu more test(s) in a fresh process\n",
                done.name(), rest.size());
    bool failed = testing::UnitTest::GetInstance()->failed_test_count() > 0;
#ifdef ZK_TEST_LEAK_CHECK
    // What the tests so far leaked, before the process is replaced.
    if (__lsan_do_recoverable_leak_check() != 0) failed = true;
#endif
    if (failed) setenv(kEarlierFailure, "1", 1);
    std::vector<std::string> args;
    args.push_back(g_args[0]);
    for (size_t i = 1; i < g_args.size(); ++i)
      if (g_args[i].rfind("--gtest_filter=", 0) != 0) args.push_back(g_args[i]);
    args.push_back(filter);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "cannot start the tests again: %s\n", std::strerror(errno));
    std::_Exit(1);
  }

 private:
  // The threads of this process (one if it cannot tell).
  static size_t threads() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 1;
    size_t n = 0;
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
  }

  // The tests this run has still to run after `done`, by full name.
  static std::vector<std::string> after(const testing::TestInfo& done) {
    std::vector<std::string> rest;
    bool seen = false;
    auto* unit = testing::UnitTest::GetInstance();
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
      const testing::TestSuite* suite = unit->GetTestSuite(s);
      for (int t = 0; t < suite->total_test_count(); ++t) {
        const testing::TestInfo* info = suite->GetTestInfo(t);
        if (info == &done) {
          seen = true;
        } else if (seen && info->should_run()) {
          rest.push_back(std::string(suite->name()) + "." + info->name());
        }
      }
    }
    return rest;
  }
};

}  // namespace

int main(int argc, char** argv) {
  g_args.assign(argv, argv + argc);
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(shuffle) || GTEST_FLAG_GET(repeat) != 1) {
    std::fprintf(stderr, "the tests run in their order and once\n");
    return 1;
  }
  // Ahead of the printer, which then reports each test before this one
  // (listeners hear a test's end in the reverse of their order) may start
  // the rest again.
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new FreshProcessWhenLeftBehind);
  if (printer) listeners.Append(printer);
  zkplat::ModuleImage::take_program_start();
  int status = RUN_ALL_TESTS();
  const char* earlier = std::getenv(kEarlierFailure);
  return earlier && *earlier == '1' ? 1 : status;
}
