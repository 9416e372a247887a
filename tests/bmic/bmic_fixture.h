// The fixture of the controller command tests: a booted machine whose
// drives the configuration sees through the test seams the configuration
// tests use (present drives with their records, reserved areas on media of
// the test's own), driven with controller commands through the big
// pass-through ioctl as a management tool sends them. Configuration
// buffers are built here from the stored offsets, not from the firmware's
// layout.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/drive_params.h"
#include "core/internal_command.h"
#include "management_client.h"
#include "pal/palmgr.h"
#include "raid/raid.h"
#include "ris/reserved_area.h"
#include "ris/reserved_area_media.h"
#include "ris/ris.h"
#include "ris/ris_services_standin.h"
#include "ris/ris_fixture.h"
#include "scsi/emulation_services_standin.h"
#include "support/ris_writer.h"
#include "support/sim_fixture.h"
#include "tasks/neighbour_services.h"

namespace bmictest {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCapacity = 1u << 22;  // blocks of a test drive
constexpr uint64_t kReserved = 65536;

inline void put16(Bytes& b, size_t at, unsigned v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
  put32(b, at, uint32_t(v));
  put32(b, at + 4, uint32_t(v >> 32));
}
inline uint32_t le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
inline uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
inline uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

// A configuration buffer as a tool lays it down (little-endian fields at
// their stored offsets).
struct Config {
  uint32_t signature = 0x5157A001;
  uint8_t mode = 2;  // striped
  uint16_t ft = 3;
  std::vector<unsigned> drives;
  std::vector<unsigned> spares;
  uint16_t parity = 1;
  uint16_t ctlr_drives = 0;  // 0: as many as the unit's
  uint64_t blocks = 0;
  uint16_t block_size = 512;
  uint16_t strip = 128;
  uint32_t offset = 0;
  uint8_t flags = 0;
  uint8_t mix = 0;
  uint8_t rpi = 0;
  uint8_t more_unit_flags = 0;

  Bytes bytes() const {
    Bytes b(372, 0);
    uint32_t map = 0, spare_map = 0;
    for (unsigned d : drives) map |= 1u << d;
    for (unsigned d : spares) spare_map |= 1u << d;
    put32(b, 0, signature);
    b[6] = mode;
    put16(b, 8, ctlr_drives ? ctlr_drives : unsigned(drives.size() + spares.size()));
    put16(b, 10, unsigned(drives.size()));
    put16(b, 12, ft);
    put16(b, 14, parity);
    put64(b, 16, blocks);
    put16(b, 24, block_size);
    b[26] = more_unit_flags;
    b[28] = rpi;
    put16(b, 50, strip);
    b[57] = flags;
    put32(b, 66, offset);
    put32(b, 98, map);
    put32(b, 114, spare_map);
    b[131] = mix;
    put32(b, 256, 372);
    return b;
  }
};

class BmicTest : public zktest::SimTest {
 protected:
  void TearDown() override {
    reserved_area_test_media = nullptr;
    standin_drive_bring_up = nullptr;
    SimTest::TearDown();
  }

  // A present SATA drive in slot d whose reserved area is the test's: put
  // in the drive records and the device table when discovery runs.
  void add_drive(unsigned d, uint64_t capacity = kCapacity) { drives_[d] = capacity; }

  void boot_with(unsigned drives) {
    for (unsigned d = 0; d < drives; ++d) add_drive(d);
    instance_ = this;
    standin_drive_bring_up = [] {
      // Discovery leaves a position without a drive in no box.
      for (unsigned d = 0; d < 32; ++d) drive_params[d].box_index = DRIVE_NO_BOX;
      for (auto [d, capacity] : instance_->drives_) {
        drive_parms& f = drive_params[d];
        f.drive_present = 1;
        f.capacity = capacity;
        f.usable_blocks = capacity - kReserved;
        f.phys_bay_in_box = uint8_t(d + 1);
        std::snprintf(reinterpret_cast<char*>(f.serial_number), sizeof f.serial_number,
                      "SN%02u-ABCDEFGHIJKLMNOPQRSTUVWXYZ", d);
        PALDeviceInfo_t& e = PALMGR.PALDeviceInfo[d];
        e.InUse = 1;
        e.PALDeviceType = PAL_DEVICE_SATA;
        e.NumPaths = 1;
        e.PathMap = 0x1;
      }
    };
    reserved_area_test_media = &BmicTest::media;
    ASSERT_EQ(boot(zktest::memory_machine()), 0);
    ASSERT_TRUE(boot_commands_done());
  }

  zkhost::BmicResult bmic(uint8_t command, uint8_t unit, const Bytes& out = {}, size_t in = 0, uint32_t block = 0,
                          uint8_t drive_high = 0) {
    return zkhost::bmic_command(sim(), {command, unit, block, drive_high, out, in});
  }
  // A command whose console lines are wanted too.
  zkhost::BmicResult bmic_said(std::vector<std::string>* lines, uint8_t command, uint8_t unit, const Bytes& out = {},
                               size_t in = 0, uint32_t block = 0) {
    zkhost::BmicResult r;
    *lines = zkhost::firmware_lines_during(sim(), [&] { r = bmic(command, unit, out, in, block); });
    return r;
  }
  static bool said(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  | " + l + "\n";
    return s;
  }

  zkhost::BmicResult set_config(unsigned unit, const Config& c) { return bmic(0x51, uint8_t(unit), c.bytes()); }
  Bytes sense_config(unsigned unit, bool original = false) { return bmic(original ? 0x55 : 0x50, uint8_t(unit), {}, 372).data; }

  // Every block the drives' reserved areas hold, as they stand.
  std::array<std::map<uint64_t, std::array<uint8_t, 512>>, 32> media_snapshot() {
    std::lock_guard<std::mutex> g(media_mutex_);
    return media_;
  }
  Bytes copy_on(unsigned d) {
    std::lock_guard<std::mutex> g(media_mutex_);
    Bytes out(ristest::kImageSize, 0);
    uint64_t first = drive_params[d].usable_blocks + RIS_PLACE;
    for (size_t i = 0; i < out.size(); i += 512) {
      auto it = media_[d].find(first + i / 512);
      if (it != media_[d].end()) std::memcpy(&out[i], it->second.data(), 512);
    }
    return out;
  }

 private:
  static u8 media(internal_command_desc* desc) {
    if (desc->drive >= 32 || !drive_params[desc->drive].drive_present) {
      desc->physical->iop_error = ADAPTER_STATUS_DEVICE_GONE;
      return 4;
    }
    BmicTest* t = instance_;
    std::lock_guard<std::mutex> g(t->media_mutex_);
    auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(desc->buffer));
    bool read = desc->opcode == OP_READ_10 || desc->opcode == OP_READ_16;
    bool write = desc->opcode == OP_WRITE_10 || desc->opcode == OP_WRITE_16;
    for (uint32_t at = 0; at < desc->length && (read || write); ++at) {
      auto& block = t->media_[desc->drive][desc->lba + at / 512];
      if (read)
        buffer[at] = block[at % 512];
      else
        block[at % 512] = (desc->flags & ICMD_FIRST_PIECE) && at < desc->second_length
                              ? static_cast<const uint8_t*>(desc->piece)[at]
                              : buffer[at];
    }
    return 0;
  }

  static inline BmicTest* instance_;
  std::map<unsigned, uint64_t> drives_;  // slot -> capacity
  std::mutex media_mutex_;
  std::array<std::map<uint64_t, std::array<uint8_t, 512>>, 32> media_;
};

// The blocks per drive and the size the Parts' geometry gives a striped
// unit of `primary` data drives over drives of kCapacity blocks.
struct Geometry {
  uint64_t size, per_drive;
};
inline Geometry geometry(unsigned primary, unsigned strip, uint64_t asked = 0, uint64_t offset = 0) {
  uint64_t bpd = kCapacity - offset - kReserved;
  uint64_t available = primary * (bpd - bpd % strip) + bpd % strip;
  uint64_t size = asked ? asked : available;
  uint64_t row = uint64_t(strip) * primary;
  uint64_t per = size / row * strip + ((size / strip) % primary ? strip : size % strip);
  return {size, per};
}

}  // namespace bmictest
