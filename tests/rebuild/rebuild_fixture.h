// The fixture of the rebuild tests: a booted machine with one volume made
// through the simulator's `create`, the firmware's console lines copied to
// the kernel log, waits in firmware time for a console line, and the
// members' data areas read straight from the drives' media.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "ris/ris.h"
#include "support/eventually.h"
#include "support/volume_system.h"

namespace rebuildtest {

using Bytes = std::vector<uint8_t>;

class RebuildTest : public zktest::VolumeSystemTest {
 protected:
  void start(const zkhost::SimOptions& o) {
    zktest::VolumeSystemTest::start(o);
    raidstack_sob_logging = 1;  // the firmware's console lines reach the kernel log
  }

  // Waits (firmware time, at most `seconds`) until a console line holds text.
  bool wait_for(const std::string& text, int seconds = 600) {
    return zktest::eventually(kernel(), [&] { return klog_has(text); }, seconds * 1000);
  }
  size_t count(const std::string& text) { return kernel().klog().count(text); }
  // The kernel-log lines that hold text, in order.
  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : kernel().klog().tail(100000))
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  // Writes the whole volume with fresh data, in pieces of `per` blocks.
  void write_whole(uint32_t seed, uint32_t per = 2048) {
    std::mt19937 random(seed);
    uint64_t blocks = unit_->blocks_on_volume;
    for (uint64_t at = 0; at < blocks; at += per) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(per, blocks - at));
      ASSERT_TRUE(volume_.write(at, n, random)) << "block " << at;
    }
  }

  // The volume block whose data the member's block holds (the data written
  // is random, so a block's bytes name it), or -1 for parity.
  int64_t volume_block_holding(uint8_t drive, uint64_t block) {
    Bytes data = volume_.media(drive, block, 1);
    const std::vector<uint8_t>& image = volume_.image();
    for (size_t at = 0; at + 512 <= image.size(); at += 512)
      if (std::memcmp(image.data() + at, data.data(), 512) == 0) return static_cast<int64_t>(at / 512);
    return -1;
  }

  // A member's data area, read from its medium.
  Bytes data_area(uint8_t drive) {
    return volume_.media(drive, unit_->drive_offset, static_cast<uint32_t>(unit_->blocks_per_drive));
  }
};

}  // namespace rebuildtest
