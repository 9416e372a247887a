// The fixture of the erase tests: a machine whose drives are small (the
// reserved area and a few MiB), the firmware's console lines in the kernel
// log, a RAID 5 volume on drives 0-2 when the test wants one, the erase
// commands as the simulator sends them, and the drives' media read
// directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/volume_system.h"

namespace erasetest {

using Bytes = std::vector<uint8_t>;

// 36 MiB: the 32 MiB reserved area and 4 MiB of data.
constexpr uint64_t kDriveBytes = 36ull << 20;
constexpr uint64_t kDriveBlocks = kDriveBytes / 512;
constexpr uint64_t kReservedBlocks = 65536;

class EraseTest : public zktest::VolumeSystemTest {
 protected:
  zkhost::SimOptions options(const std::string& board = "ahci", bool kept = false) {
    zkhost::SimOptions o = zktest::memory_machine(board, false, zkplat::Clock::kJump);
    o.machine.drives = 4;
    o.machine.drive_size = kDriveBytes;
    if (kept) o.machine.data_dir = dir_.path();
    return o;
  }
  void start_machine(const zkhost::SimOptions& o) {
    sim_.reset();
    raidstack_sob_logging = 1;  // the firmware's console lines reach the kernel log
    start(o);
  }
  // RAID 5 on drives 0-2, surface analysis off so that only the erase
  // writes the drives.
  void raid5(const std::string& size = "2M") {
    make("5", "0,1,2", 128, size);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  }

  bool wait_for(const std::string& text, int seconds = 600) {
    return zktest::eventually(kernel(), [&] { return klog_has(text); }, seconds * 1000);
  }
  size_t count(const std::string& text) { return kernel().klog().count(text); }

  // The line `erase` prints for one drive or unit ("D003", "U00"), or "".
  std::string state_of(const std::string& who) {
    std::istringstream s(run("erase"));
    for (std::string l; std::getline(s, l);)
      if (l.rfind(who + " ", 0) == 0) return l;
    return "";
  }
  bool says(const std::string& who, const std::string& what) {
    return state_of(who).find(what) != std::string::npos;
  }

  zksim::Medium* medium(int port) { return sim().machine().medium_on_port(port); }
  // Every block of [from, from + count) of the drive reads zeros.
  bool zero(int port, uint64_t from, uint64_t count) {
    Bytes b(2048 * 512);
    for (uint64_t at = from; at < from + count; at += 2048) {
      uint64_t n = std::min<uint64_t>(2048, from + count - at);
      medium(port)->read(at, n, b.data());
      for (size_t i = 0; i < n * 512; ++i)
        if (b[i]) {
          ADD_FAILURE() << "drive " << port << " block " << at + i / 512 << " is not zero: byte " << i % 512
                        << " 0x" << std::hex << int(b[i]) << " " << int(b[i + 1]) << " " << int(b[i + 2]) << " "
                        << int(b[i + 3]);
          return false;
        }
    }
    return true;
  }
  void scribble(int port, uint64_t from, uint64_t count) {
    Bytes b(count * 512, 0x5A);
    medium(port)->write(from, count, b.data());
  }

  zktest::TempDir dir_{"zknrd-erase"};
};

}  // namespace erasetest
