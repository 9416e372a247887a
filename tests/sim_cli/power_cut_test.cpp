// A run ended by a signal ends as `power-cut` ends it: whatever the run is
// doing (waiting at its prompt, in a long command, in a command that waits
// for an adapter held in reset), backup power takes the cache module's
// memory to flash, the run says so and exits 128 plus the signal's number,
// and the next start writes the held lines.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

// zknrd-sim fed line by line, its output (with its errors) read as it
// comes, so that the test knows where the run stands.
class LiveRun {
 public:
  explicit LiveRun(const std::string& options) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      std::string cmd = "exec " + zktest::simulator_binary() + " " + options;
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LiveRun() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  void send(const std::string& lines) { (void)!write(to_, lines.data(), lines.size()); }
  void signal(int sig) { kill(pid_, sig); }
  // Reads until one of `texts` shows in the output from `from` on; false
  // when the run ended first (or, as a guard against a hang, a minute
  // passed).
  bool wait_for(std::initializer_list<std::string> texts, size_t from = 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto shown = [&] {
      for (const std::string& t : texts)
        if (text_.find(t, from) != std::string::npos) return true;
      return false;
    };
    while (!shown())
      if (std::chrono::steady_clock::now() > until || !read_some()) return false;
    return true;
  }
  // Reads to the run's end (a run that has not ended after two minutes is
  // killed); its exit status, or -1 when it did not exit.
  int finish() {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (read_some())
      if (std::chrono::steady_clock::now() > until) kill(pid_, SIGKILL);
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& output() const { return text_; }

 private:
  // False at the end of the output.
  bool read_some() {
    struct pollfd p = {from_, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return true;
    char buf[65536];
    ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int to_ = -1, from_ = -1;
  std::string text_;
};

struct SignalCase {
  const char* name;
  int sig;
  // What the run is doing when the signal comes: nothing (at its prompt),
  // or a command that is waiting inside the machine.
  const char* waiting_in;
};

class PowerCut : public ::testing::TestWithParam<SignalCase> {};

// The adapter is held in reset, so the lines written stay dirty in the
// cache: nothing can take them to the drives in this life.
TEST_P(PowerCut, ASignalEndsTheRunAsAPowerCutAndTheNextStartWritesTheHeldLines) {
  const SignalCase& c = GetParam();
  // Memory-backed: the restore reads the whole module memory file.
  zktest::TempDir dir("../dev/shm/zkcut");
  const std::string options =
      "--board sas --data " + dir.path() + " --cache --drives 3 --drive-size 64M --drive-speed instant --script -";
  {
    LiveRun run(options + " --klog");
    run.send("create 5 8,9,10 16M\nsurface delay 0\ncache volume 0 on\nioc hold-reset on\nioc restart\n"
             "write 0:0:0:0 0 2048 5\n");
    ASSERT_TRUE(run.wait_for({"wrote 2048 blocks\n"})) << run.output();
    if (*c.waiting_in) {
      // Firmware time moves, and the reset recovery with it, only while a
      // command waits in the machine: its next attempt says the command
      // is waiting. (A command that gives up on the adapter instead ends
      // with an error, and the signal finds the run at its prompt.)
      size_t from = run.output().size();
      run.send(std::string(c.waiting_in) + "\n");
      ASSERT_TRUE(run.wait_for({"PAL Shim: Recovery - F/W Ready timeout", "\nerror:", "\nrefused"}, from))
          << run.output().substr(from);
    }
    run.signal(c.sig);
    EXPECT_EQ(run.finish(), 128 + c.sig);
    EXPECT_NE(run.output().find(std::string(c.name) +
                                ": power cut: backup power on and the capacitor charged: the cache module's memory "
                                "went to flash for the next power-on\n"),
              std::string::npos)
        << run.output().substr(run.output().size() > 2000 ? run.output().size() - 2000 : 0);
  }
  std::string out;
  EXPECT_EQ(zktest::run_simulator(options, "volumes\\ncheck 0:0:0:0 0 2048 5\\nquit\\n", &out), 0) << out;
  EXPECT_NE(out.find("state OK"), std::string::npos) << out;
  EXPECT_NE(out.find("check ok 2048 blocks"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, PowerCut,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM, ""},
                                           SignalCase{"SIGINT", SIGINT, "sleep 86400"},
                                           SignalCase{"SIGHUP", SIGHUP, "fail 9"}),
                         [](const ::testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

// Lives of one data directory whose second ends in a power cut while the
// lines it wrote to a RAID 5 on slow drives are still held in the cache.
class HeldLinesEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(zktest::run_simulator(options_, "create 5 0,1,2 16M\\nsurface delay 0\\nwrite 0:0:0:0 0 2048 11\\nquit\\n", &out), 0)
        << out;
  }
  // Slow drives keep the lines the write leaves in the cache held.
  static constexpr const char* kHoldLines =
      "latency 0 5000\nlatency 1 5000\nlatency 2 5000\nwrite 0:0:0:0 0 64 12\n";
  void expect_every_block_back() {
    std::string out;
    EXPECT_EQ(zktest::run_simulator(options_, "volumes\\ncheck 0:0:0:0 0 64 12\\ncheck 0:0:0:0 64 1984 11\\nquit\\n", &out),
              0)
        << out;
    EXPECT_NE(out.find("state OK"), std::string::npos) << out;
    EXPECT_NE(out.find("check ok 64 blocks\ncheck ok 1984 blocks\n"), std::string::npos) << out;
  }
  zktest::TempDir dir_{"../dev/shm/zkheld"};
  const std::string options_ = "--data " + dir_.path() + " --cache --drives 3 --drive-size 64M --script -";
};

// A signal once `quit` has unloaded the module (every drive away, so the
// lines stay held) lets the machine's power-off take them to flash, and
// says so; the next start with the drives writes them.
TEST_F(HeldLinesEnd, ASignalAfterQuitUnloadedTheModuleWaitsForThePowerOff) {
  {
    LiveRun run(options_);
    run.send(std::string(kHoldLines) + "power-cut\n");
    EXPECT_EQ(run.finish(), 0) << run.output();
  }
  {
    LiveRun run(options_ + " --empty 0,1,2");
    run.send("volumes\nquit\n");
    ASSERT_TRUE(run.wait_for({"module unloaded"})) << run.output();
    run.signal(SIGHUP);
    const int status = run.finish();
    // The signal may come once the run has wholly ended, and change nothing.
    if (status != 0)
      EXPECT_EQ(status, 128 + SIGHUP) << run.output();
    // Before the power-off it is that power-off; once it runs it waits.
    if (status == 128 + SIGHUP)
      EXPECT_TRUE(std::regex_search(run.output(), std::regex("SIGHUP: (power cut|the run had ended \\(quit\\); the "
                                                             "power went off): backup power on and the capacitor "
                                                             "charged: the cache module's memory went to flash")))
          << run.output();
  }
  expect_every_block_back();
}

// A run killed outright while lines are held never powered off: the next
// start makes that power cut first, so the lines come back from flash
// instead of the memory test running over them.
TEST_F(HeldLinesEnd, ARunKilledOutrightIsAPowerCutAtTheNextStart) {
  {
    LiveRun run(options_);
    run.send(kHoldLines);
    ASSERT_TRUE(run.wait_for({"wrote 64 blocks\n"})) << run.output();
    run.signal(SIGKILL);
    run.finish();
  }
  std::string out;
  zktest::run_simulator(options_ + " --klog", "cache\\nquit\\n", &out);
  EXPECT_NE(out.find("ended without a power-off (killed): its power cut is made now: backup power on: the cache "
                     "module's memory went to flash"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Cache Mem Test"), std::string::npos) << out;
  expect_every_block_back();
}

// A signal while the module's memory test runs at load cuts the power
// there: nothing of the test runs on over the memory the cut took, and no
// later start takes the module for a failed one.
TEST_F(HeldLinesEnd, ASignalDuringTheMemoryTestLeavesTheModuleWhole) {
  {
    LiveRun run(options_ + " --klog");
    ASSERT_TRUE(run.wait_for({"Starting Cache Mem Test"})) << run.output();
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 128 + SIGTERM) << run.output();
    const std::string& out = run.output();
    EXPECT_EQ(out.find("FAILED: Cache Mem Test"), std::string::npos) << out;
    EXPECT_NE(out.find("SIGTERM: power cut: "), std::string::npos) << out;
  }
  for (int life = 0; life < 2; ++life) {
    std::string out;
    EXPECT_EQ(zktest::run_simulator(options_, "cache\\nquit\\n", &out), 0) << out;
    EXPECT_NE(out.find("enabled yes"), std::string::npos) << out;
    EXPECT_EQ(out.find("write error"), std::string::npos) << out;
  }
}

// The files two runs left in their data directories that differ (or that
// only one has), by name.
std::string files_that_differ(const std::string& a, const std::string& b) {
  std::string differ;
  std::filesystem::path pa(a), pb(b);
  for (const auto& e : std::filesystem::directory_iterator(a)) {
    const std::string name = e.path().filename().string();
    std::ifstream fa(pa / name, std::ios::binary), fb(pb / name, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    bool same = static_cast<bool>(fb);
    while (same && fa && fb) {
      fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
      fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
      same = fa.gcount() == fb.gcount() && std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin());
    }
    if (!same || static_cast<bool>(fa) != static_cast<bool>(fb)) differ += name + " ";
  }
  return differ;
}

// A signal's cut lands at a step of the machine and names it; a run of the
// same script that arms `power-cut at-time` for that step is cut there
// too, and leaves the very drives, flash and memories the signal left.
TEST(PowerCutMoment, ARunCutAtTheStepASignalNamedLeavesWhatTheSignalLeft) {
  zktest::TempDir first("../dev/shm/zkcut1"), again("../dev/shm/zkcut2");
  const std::string options = " --cache --drives 3 --drive-size 64M --drive-speed sata --script -";
  // Slow writes keep the cache's flushes going through the long sleep.
  const std::string script =
      "create 5 0,1,2 16M\nsurface delay 0\nwrite 0:0:0:0 0 2048 11\nlatency 0 40\nwrite 0:0:0:0 0 256 12\n";
  std::string moment;
  {
    LiveRun run("--data " + first.path() + options);
    run.send(script);
    ASSERT_TRUE(run.wait_for({"wrote 256 blocks\n"})) << run.output();
    run.send("sleep 86400\n");
    // Anywhere in the sleep (or before it): the cut names where it landed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 128 + SIGINT);
    std::smatch m;
    const std::string out = run.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("SIGINT: the cut lands at ([0-9.]+) s, step ([0-9]+)\n")))
        << out;
    moment = m[1].str() + " " + m[2].str();
    EXPECT_NE(out.find("SIGINT: power cut: "), std::string::npos) << out;
  }
  std::string out;
  EXPECT_EQ(zktest::run_simulator("--data " + again.path() + options,
                                  script + "power-cut at-time " + moment + "\nsleep 86400\n", &out),
            0);
  const std::string said = moment.substr(0, moment.find(' ')) + " s, step " + moment.substr(moment.find(' ') + 1);
  EXPECT_NE(out.find("the power cut lands at " + said + "\npower cut: "), std::string::npos) << said << "\n" << out;
  EXPECT_EQ(files_that_differ(first.path(), again.path()), "");
}

}  // namespace
