// The fixture of tests across lives: one data directory of file-backed
// drives (and, with the module, its kept memory and flash) driven through
// several lives of the controller as zknrd-sim would be, each ending in a
// `quit` or a power cut, and the data written in one life checked in the
// next. A life that ends in a power cut runs in a child process, since
// the cut ends the process at once.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "cli/uart.h"
#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace livestest {

class LivesTest : public zktest::SimTest {
 protected:
  // The default board with `drives` drives of 64 MiB in the test's
  // directory, with the board's own cache module when `cache` (the
  // smallest one lends an expand no buffer).
  zkhost::SimOptions machine(int drives, bool cache, const std::string& board = "ahci") {
    zkhost::SimOptions o = zktest::memory_machine(board, cache);
    if (cache) o.machine.cache_memory = zktest::kFullModule;
    o.machine.drives = drives;
    o.machine.data_dir = dir_.path();
    o.klog_echo = false;
    return o;
  }
  // Boots a life; the console's lines reach the kernel log.
  void start(const zkhost::SimOptions& o) {
    sim_.reset();
    raidstack_sob_logging = 1;
    ASSERT_EQ(boot(o), 0);
  }
  // A life that ends with `quit`.
  void life(const zkhost::SimOptions& o, const std::function<void()>& body) {
    earlier_run([&] {
      start(o);
      if (!HasFatalFailure()) body();
    });
  }
  // A life that ends in a power cut (a brown-out when asked), in a child:
  // `body` returns false when a step failed, and the step's text is
  // printed by the child.
  void life_ending_in_a_cut(const zkhost::SimOptions& o, const std::function<bool()>& body, bool brownout = false) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      raidstack_sob_logging = 1;
      sim_ = std::make_unique<zkhost::Simulator>(o);
      if (sim_->boot() != 0) _exit(3);
      if (!body()) _exit(4);
      run(brownout ? "power-cut brownout" : "power-cut");
      _exit(5);  // the cut ends the process itself
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the life before the cut failed at step " << WEXITSTATUS(status);
  }
  // A life cut at a moment of the machine, in a child: `body` runs, the cut
  // is armed (`moment` as power-cut takes it: "at 3 0", "at-time 12.5 4"),
  // and `then` runs until the cut lands; a `then` that ends before it
  // fails the life.
  void life_cut_at(const zkhost::SimOptions& o, const std::function<bool()>& body, const std::string& moment,
                   const std::function<void()>& then) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      raidstack_sob_logging = 1;
      sim_ = std::make_unique<zkhost::Simulator>(o);
      if (sim_->boot() != 0) _exit(3);
      if (!body()) _exit(4);
      if (!says("power-cut " + moment, "power cut armed")) _exit(6);
      then();
      _exit(7);  // the cut did not land
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the life before the cut failed at step " << WEXITSTATUS(status);
  }
  // In a child's life: runs a command and says whether it printed `want`
  // (the whole answer, or a part of it); prints the answer when not.
  bool says(const std::string& command, const std::string& want) {
    std::string got = run(command);
    if (got.find(want) != std::string::npos) return true;
    fprintf(stderr, "%s -> %s", command.c_str(), got.c_str());
    return false;
  }

  std::string volumes() { return run("volumes"); }
  // Waits (firmware time) until `volumes` shows `text`.
  bool volumes_show(const std::string& text, int firmware_ms = 120000) {
    return zktest::eventually(kernel(), [&] { return volumes().find(text) != std::string::npos; }, firmware_ms);
  }

  // In memory: the module's memory and flash images cost no disk writes.
  zktest::TempDir dir_{"../dev/shm/zknrd-lives"};
};

}  // namespace livestest
