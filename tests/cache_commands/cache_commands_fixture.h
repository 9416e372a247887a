// The fixture of the cache command tests: a machine with the cache module
// and a 16 MiB read cache in host memory, whose drives keep their images in
// a directory so that a setting can be seen again after a boot; the
// controller commands sent as a management tool sends them.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "management_client.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace cache_commands_test {

constexpr uint8_t kSetCache = 0xC0, kSenseCache = 0xC1, kFlushCache = 0xC2;
constexpr size_t kStatusSize = 280;

inline uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
inline void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

class CacheCommandsTest : public zktest::SimTest {
 protected:
  zkhost::SimOptions machine(bool read_cache = true) {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.cache_memory = zktest::kFullModule;
    o.machine.data_dir = dir_.path();
    o.machine.rac = read_cache;
    o.machine.rac_size = 16ull << 20;
    return o;
  }
  // A RAID 5 volume over the four drives and a RAID 1 volume over two,
  // surface analysis off; the cache configured with `cache volume 0 on`.
  void boot_configured() {
    raidstack_sob_logging = 1;  // the console's lines reach the kernel log
    ASSERT_EQ(boot(machine()), 0);
    ASSERT_NE(run("create 5 0,1,2,3 16M").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 1 0,1 8M").find("created U01"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  }
  // The firmware's lines during one controller command, and its outcome.
  zkhost::BmicResult send(const zkhost::BmicCommand& c, std::vector<std::string>* lines = nullptr) {
    zkhost::BmicResult r;
    auto said = zkhost::firmware_lines_during(sim(), [&] { r = zkhost::bmic_command(sim(), c); });
    if (lines) *lines = said;
    return r;
  }
  std::vector<uint8_t> sensed() {
    zkhost::BmicResult r = send({kSenseCache, 0, 0, 0, {}, kStatusSize});
    EXPECT_TRUE(r.ok());
    return r.data;
  }
  // The set buffer a management tool builds from the sensed settings.
  std::vector<uint8_t> set_buffer() {
    std::vector<uint8_t> b = sensed();
    b.resize(kStatusSize);
    b[8] = 0;
    return b;
  }
  static bool said(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Drive reads or writes so far, from `machine`.
  uint64_t drive_counts(const char* what) {
    std::istringstream in(run("machine"));
    std::string line;
    uint64_t total = 0;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string port, kind, b1, wk, b2;
      int p;
      uint64_t reads, rblocks, writes, wblocks;
      if (!(w >> port >> p >> kind) || port != "port" || kind != "reads") continue;
      w >> reads >> b1 >> rblocks >> wk >> writes >> b2 >> wblocks;
      total += std::string(what) == "reads" ? reads : writes;
    }
    return total;
  }
  void all_latency(int ms) {
    for (int d = 0; d < 4; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " " + std::to_string(ms)), "ok\n");
  }

  zktest::TempDir dir_{"zk-cache-commands"};
};

}  // namespace cache_commands_test
