// A run is a function of its seed and its script: one fault scenario over
// three lives of a machine (a RAID 5 made; then, with the write cache, a
// spare, writes, a member failed while a write to it is held at the drive,
// the rebuild onto the spare, writes left dirty in the cache and a power
// cut; then power-on and the data checked) run twice through zknrd-sim with
// --klog, the second time pinned to one processor beside four busy loops.
// Both runs print the same kernel log, each line stamped with its firmware
// time, apart from host addresses.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

const char* const kLives[] = {
    "create 5 0,1,2 64M\\n"
    "surface delay 0\\n"
    "quit\\n",

    "spare 0 3\\n"
    "write 0:0:0:0 0 256 11\\n"
    "latency 1 50\\n"
    "submit 0:0:0:0 write 1024 64 8\\n"
    "fail 1\\n"
    "drain\\n"
    "latency 1 0\\n"
    "skip 120\\n"
    "volumes\\n"
    "latency 0 60000\\n"
    "latency 2 60000\\n"
    "latency 3 60000\\n"
    "write 0:0:0:0 4096 64 12\\n"
    "cachemem lines\\n"
    "power-cut\\n",

    "skip 5\\n"
    "volumes\\n"
    "check 0:0:0:0 0 256 11\\n"
    "check 0:0:0:0 4096 64 12\\n"
    "quit\\n",
};

// The three lives on a fresh data directory of the same name each run (the
// drives' serial numbers are drawn from the seed and the image's path).
std::string run_scenario(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string common = "--data " + dir + " --drives 4 --drive-size 128M --seed 3 --klog";
  std::string all;
  for (int life = 0; life < 3; ++life) {
    std::string out;
    int status = zktest::run_simulator(common + (life ? " --cache" : "") + " --script -", kLives[life], &out);
    EXPECT_EQ(status, 0) << "life " << life << ":\n" << out;
    all += "=== life " + std::to_string(life) + "\n" + out;
  }
  return all;
}

// Host addresses (pointers printed in hexadecimal, 12 digits or more) differ
// from run to run; nothing else may.
std::string without_addresses(const std::string& text) {
  static const std::regex address("(0x)?[0-9a-fA-F]{12,16}");
  return std::regex_replace(text, address, "ADDR");
}

// Runs f with the calling thread (and so the processes it starts) pinned to
// one processor that four busy loops keep busy.
template <class F>
void on_one_busy_processor(F f) {
  cpu_set_t old;
  ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &old)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i)
    loops.emplace_back([&] {
      sched_setaffinity(0, sizeof one, &one);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  f();
  sched_setaffinity(0, sizeof old, &old);
  stop = true;
  for (auto& t : loops) t.join();
}

TEST(Replay, TheSameSeedAndScriptGiveTheSameKernelLog) {
  zktest::TempDir tmp("zk-replay");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path() + "/data";
  const std::string first = run_scenario(dir);
  std::string second;
  on_one_busy_processor([&] { second = run_scenario(dir); });

  // The scenario did what it says: the spare took the failed member's
  // place, writes were dirty in the cache at the cut and found again at
  // power-on, and every block reads back as written.
  for (const char* said : {"failed D001", "spare D003 for D001", "dirty 0xffffffff", "dirty lines found",
                           "check ok 256 blocks", "check ok 64 blocks", "] LOCKUP"})
    EXPECT_EQ(first.find(said) != std::string::npos, std::string(said) != "] LOCKUP") << said;
  // Lines stamped with firmware time, the same in both runs.
  EXPECT_NE(first.find("[     5."), std::string::npos);
  const std::string a = without_addresses(first), b = without_addresses(second);
  if (a != b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    int line = 0;
    while (std::getline(sa, la) && std::getline(sb, lb) && la == lb) ++line;
    ADD_FAILURE() << "the runs part at line " << line + 1 << ":\n  first:  " << la << "\n  second: " << lb;
  }
}

}  // namespace
