// The fixture of the expand tests: a machine with the cache module whose
// drives and module memory are files, a volume made and expanded through
// the simulator's `create` and `expand`, written and read as the host does,
// and the members' media read directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/volume_system.h"
#include "volumes/volumes_fixture.h"

namespace expandtest {

using Bytes = std::vector<uint8_t>;

class ExpandTest : public voltest::VolumeTest {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  zkhost::SimOptions options(bool cache = true, int drives = 4, uint64_t size = 160ull << 20) {
    zkhost::SimOptions o = zktest::memory_machine("ahci", cache, zkplat::Clock::kJump);
    o.machine.cache_memory = zktest::kFullModule;
    o.machine.drives = drives;
    o.machine.drive_size = size;
    o.machine.data_dir = dir_.path();
    return o;
  }
  void start(bool cache = true) {
    sim_.reset();
    raidstack_sob_logging = 1;  // the firmware's console lines reach the kernel log
    boot_machine(options(cache));
  }
  // Makes the volume; surface analysis stays off so that nothing but the
  // expand touches the drives.
  void make(const std::string& level, const std::string& drives, const std::string& size) {
    volume_.make(sim(), level, drives, 128, size);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  }
  void write_whole(uint32_t seed) {
    std::mt19937 random(seed);
    const uint64_t blocks = volume_.ld()->blocks_on_volume;
    for (uint64_t at = 0; at < blocks; at += 2048)
      ASSERT_TRUE(volume_.write(at, static_cast<uint32_t>(std::min<uint64_t>(2048, blocks - at)), random));
  }
  void slow_drives(int ms) {
    for (int d = 0; d < 4; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " " + std::to_string(ms)), "ok\n");
  }

  // The unit's state word and blocks left from `volumes`.
  std::string volumes_line() { return run("volumes"); }
  uint64_t blocks_left() {
    std::string v = volumes_line();
    size_t at = v.find("expand left ");
    return at == std::string::npos ? 0 : std::stoull(v.substr(at + 12));
  }
  bool ends_ok(int seconds = 600) {
    for (int i = 0; i < seconds; ++i) {
      if (volumes_line().find("state OK") != std::string::npos) return true;
      run("skip 1");
    }
    return volumes_line().find("state OK") != std::string::npos;
  }
  // The host's view again after a rescan, keeping what was written.
  void rescan_keeping_image() {
    Bytes kept = volume_.image();
    EXPECT_EQ(run("ioctl rescan").find("error"), std::string::npos);
    ASSERT_TRUE(volume_.attach(sim(), 0));
    std::memcpy(volume_.image().data(), kept.data(), std::min(kept.size(), volume_.image().size()));
  }
  // Texts of the controller events the host has not read yet, in order.
  std::vector<std::string> event_texts() {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      std::string said = run("events 1");
      size_t at = said.find("event text: ");
      if (at == std::string::npos) break;
      out.push_back(said.substr(at + 12, said.find('\n', at) - at - 12));
    }
    return out;
  }
  // Every row of the members' data areas XORs to zero.
  bool rows_xor_to_zero(const std::vector<uint8_t>& drives) {
    const logical_data* ld = volume_.ld();
    const uint64_t per = 2048;
    for (uint64_t at = 0; at < ld->blocks_per_drive; at += per) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(per, ld->blocks_per_drive - at));
      Bytes sum(n * 512, 0);
      for (uint8_t d : drives) {
        Bytes m = volume_.media(d, ld->drive_offset + at, n);
        for (size_t i = 0; i < m.size(); ++i) sum[i] ^= m[i];
      }
      for (size_t i = 0; i < sum.size(); ++i)
        if (sum[i]) {
          ADD_FAILURE() << "drive block " << ld->drive_offset + at + i / 512 << " does not XOR to zero";
          return false;
        }
    }
    return true;
  }

  zktest::HostVolume volume_;
  zktest::TempDir dir_{"zknrd-expand"};
};

}  // namespace expandtest
