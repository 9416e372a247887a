// The fixture of the controller command tests: a booted machine whose SATA
// drives discovery finds and identifies (their reserved areas on the
// machine's media), driven with controller commands through the big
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
#include "machine/machine.h"
#include "management_client.h"
#include "media/medium.h"
#include "pal/palmgr.h"
#include "raid/raid.h"
#include "ris/reserved_area.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "ris/ris_fixture.h"
#include "scsi/emulation_services.h"
#include "support/ris_writer.h"
#include "support/sim_fixture.h"
#include "tasks/neighbour_services.h"

namespace bmictest {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCapacity = 1u << 20;  // blocks of a test drive (512 MiB)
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
  uint8_t parity_shift = 0;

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
    b[72] = parity_shift;
    put32(b, 98, map);
    put32(b, 114, spare_map);
    b[131] = mix;
    put32(b, 256, 372);
    return b;
  }
};

class BmicTest : public zktest::SimTest {
 protected:
  // A SATA drive on port d of the machine: discovery finds and identifies
  // it, and the configuration's copies live on its medium.
  void add_drive(unsigned d, uint64_t capacity = kCapacity) { drives_[d] = capacity; }

  // Four drives, with a RAID 5 over the first three as unit 0.
  void boot_raid5() {
    boot_with(4);
    Config c;
    c.ft = 3;
    c.drives = {0, 1, 2};
    c.parity = 1;
    ASSERT_TRUE(set_config(0, c).ok());
  }

  void boot_with(unsigned drives) {
    for (unsigned d = 0; d < drives; ++d) add_drive(d);
    zkhost::SimOptions o = zktest::memory_machine();
    o.machine.drives = 0;
    // More drives than the board's six ports: the chipset implements more.
    if (!drives_.empty() && drives_.rbegin()->first >= 6) {
      unsigned top = drives_.rbegin()->first;
      o.machine.ahci_ports_implemented = top >= 31 ? ~0u : (2u << top) - 1;
    }
    for (auto [d, capacity] : drives_) {
      zksim::DriveDesc desc;
      desc.port = int(d);
      desc.size = capacity * 512;
      char serial[21];
      std::snprintf(serial, sizeof serial, "SN%02u-ABCDEFGHIJKLMNO", d);
      desc.serial = serial;
      o.machine.drive_list.push_back(desc);
    }
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    // What the enclosure services would tell: each drive's bay.
    for (auto [d, capacity] : drives_) drive_params[d].phys_bay_in_box = uint8_t(d + 1);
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

  // The configuration's place on every drive, as the drives hold it.
  std::map<unsigned, Bytes> media_snapshot() {
    std::map<unsigned, Bytes> out;
    for (auto [d, capacity] : drives_) out[d] = copy_on(d);
    return out;
  }
  Bytes copy_on(unsigned d) {
    Bytes out(ristest::kImageSize, 0);
    zksim::Medium* m = sim().machine().medium_on_port(int(d));
    if (!m) return out;
    uint64_t first = drives_[d] - kReserved + RIS_PLACE;
    EXPECT_TRUE(m->read(first, out.size() / 512, out.data()).ok);
    return out;
  }

 private:
  std::map<unsigned, uint64_t> drives_;  // port -> capacity
};

// The blocks per drive and the size the firmware's geometry gives a striped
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
