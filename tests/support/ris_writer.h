// A test-side writer and reader of the configuration image in the form the
// drives hold it, written from the stored layout (offsets, big-endian
// fields, the split per-drive tables, the CRC) and not from the firmware's
// code: images made here check the firmware's load, and images the
// firmware saves are read back here.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ristest {

using Bytes = std::vector<uint8_t>;

constexpr size_t kImageSize = 0x28000;
constexpr size_t kUnitArea = 0x7008;
constexpr size_t kUnitSize = 2080;
constexpr size_t kCurrent = 128;      // current volume record in a unit
constexpr size_t kPreExpand = 1104;   // pre-expand volume record
constexpr size_t kArray = 0x6000;
constexpr size_t kController = 0x1000;
constexpr size_t kDisk = 0x4000;
constexpr size_t kFullSize = 161800;
constexpr size_t kOldSize = 95240;
constexpr uint8_t kUnused = 2;

inline uint32_t crc32_ieee(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) << 32 | rd32(p + 4); }

// Where drive d's state and replacement entries lie in a stored record.
inline size_t state_at(size_t d, bool split) { return split && d >= 128 ? 612 + (d - 128) : 176 + d; }
inline size_t map_at(size_t d, bool split) { return split && d < 128 ? 304 + d : 612 + d; }

// One volume record as the writer lays it down.
struct Volume {
  uint8_t state = kUnused;
  uint8_t ft = 0;         // fault tolerance
  uint8_t dist = 2;       // distribution mode
  uint8_t dt = 1;         // drive type
  std::vector<uint8_t> drives;
  uint8_t primary = 0;    // data drives per group (0: as many as drives)
  uint8_t groups = 1, per_group = 0;
  uint16_t strip = 128;
  uint32_t row = 0;          // blocks per row (0: as the layout makes it)
  int count = -1;            // the drive count stored (-1: the drives listed)
  uint8_t block_shift = 0, parity_shift = 0;
  uint64_t blocks = 0, offset = 0, per_drive = 0;
  std::vector<uint8_t> spares;
  std::vector<uint8_t> latch;
  std::map<unsigned, uint8_t> drive_state;  // default: 0 for members, 1 otherwise
  std::map<unsigned, uint8_t> served_by;    // default: the drive itself
  uint32_t identifier = 0;
  uint8_t uf = 0, muf = 0, srf = 0;
  uint8_t spare_status = 0;  // byte 13: bit 0 the unit has spares
  uint64_t surface_point = 0;
  bool identified = true;  // carries a page-0x83 identifier (NAA 6)
};

class ImageWriter {
 public:
  uint16_t version = 28;
  uint32_t size = 0;  // 0: the end of the last unit in use
  uint32_t signature = 0x5A4B0001;
  uint32_t counter = 1;
  int configured_units = -1;   // -1: the used units among 0-7
  int configured_drives = -1;  // -1: the distinct members
  int last_unit = -1;          // -1: the highest used unit
  uint8_t dcf = 0;
  uint8_t mscf = 0;  // the controller's misc_cfg_flags
  uint32_t surface_delay = 150;  // tenths of a second; 0 keeps the background scan off
  uint8_t missing_members_accepted = 0;
  uint8_t raid6_fixup = 0;
  uint8_t remap_pending = 0, remap_drive = 0;  // a block remap recorded in the array
  std::array<Volume, 64> units;
  std::array<Volume, 64> pre_expand;
  std::vector<uint8_t> expanding;
  int expand_count = -1;       // -1: expanding.size()
  std::map<unsigned, uint8_t> global_state;  // default: 0 for members, 1 otherwise
  // Device-table entries of the disk section: the serial number (at most
  // 20 characters) and the flags (bit 3: the drive was a spare).
  struct Device {
    std::string serial;
    uint8_t flags = 0;
  };
  std::map<unsigned, Device> devices;
  uint8_t cache_flags = 0;             // the controller's byte 0x20C (bit 0 write cache on)
  uint32_t unit_cache_disabled[2] = {0, 0};  // the controller's per-unit bits at 0x274
  bool corrupt_crc = false;

  Volume& unit(unsigned u) { return units[u]; }

  uint32_t last_used() const {
    if (last_unit >= 0) return uint32_t(last_unit);
    uint32_t last = 0;
    for (uint32_t u = 0; u < 64; ++u)
      if (units[u].state != kUnused) last = u;
    return last;
  }

  uint32_t stored_size() const {
    if (version <= 24) return kOldSize;
    if (size) return size;
    uint32_t last = last_used();
    return last + 1 >= 64 ? kFullSize : uint32_t(kUnitArea + (last + 1) * kUnitSize);
  }

  // The bytes a drive holds at block 2048 when the copy was written to `slot`.
  Bytes bytes(uint16_t slot) const {
    Bytes b(kImageSize, 0);
    uint8_t* p = b.data();
    p[0] = uint8_t(slot);
    p[1] = uint8_t(slot >> 8);
    std::memcpy(p + 8, "ZKCV_RIS", 8);
    be16(p + 16, version);
    uint32_t sz = stored_size();
    be32(p + 24, sz);

    be16(p + kController + 0x74, 0xFFFF);
    be16(p + kController + 0x76, 50);
    be16(p + kController + 0x7A, 60);
    be32(p + kController + 0x84, surface_delay);
    p[kController + 0x73] = missing_members_accepted;
    p[kController + 0x7C] = dcf;
    p[kController + 0x82] = mscf;
    p[kController + 0x83] = raid6_fixup;

    p[kController + 0x20C] = cache_flags;
    be32(p + kController + 0x274, unit_cache_disabled[0]);
    be32(p + kController + 0x278, unit_cache_disabled[1]);
    for (const auto& [d, dev] : devices) {
      uint8_t* e = p + kDisk + 0x20 + 28 * d;
      std::memcpy(e, dev.serial.data(), std::min<size_t>(dev.serial.size(), 20));
      e[23] = dev.flags;
    }

    uint8_t* a = p + kArray;
    be32(a + 0x24, signature);
    be32(a + 0x28, counter);
    uint32_t used07 = 0, members = 0;
    for (uint32_t u = 0; u < 8; ++u) used07 += units[u].state != kUnused;
    for (unsigned d = 0; d < 32; ++d) members += member(d);
    a[0x2C] = uint8_t(configured_units >= 0 ? configured_units : int(used07));
    a[0x2D] = uint8_t(configured_drives >= 0 ? configured_drives : int(members));
    a[0x2E] = uint8_t(last_used());
    for (unsigned d = 0; d < 256; ++d) {
      auto g = global_state.find(d);
      a[0x30 + d] = g != global_state.end() ? g->second : (member(d) ? 0 : 1);
    }
    a[0x638] = remap_pending;
    a[0x63A] = remap_drive;
    a[0x330] = uint8_t(expand_count >= 0 ? expand_count : int(expanding.size()));
    for (size_t i = 0; i < expanding.size(); ++i) a[0x338 + i] = expanding[i];

    for (uint32_t u = 0; u < 64; ++u) {
      uint8_t* rec = p + kUnitArea + kUnitSize * u;
      put_volume(rec + kCurrent, units[u], units[u].state != kUnused);
      bool expands = false;
      for (uint8_t e : expanding) expands = expands || e == u;
      if (expands) put_volume(rec + kPreExpand, pre_expand[u], pre_expand[u].state != kUnused);
    }
    uint32_t crc = crc32_ieee(p + 8, sz - 8);
    be32(p + 4, corrupt_crc ? ~crc : crc);
    return b;
  }

 private:
  bool member(unsigned d) const {
    for (const Volume& v : units)
      if (v.state != kUnused)
        for (uint8_t m : v.drives)
          if (m == d) return true;
    return false;
  }

  static void put_volume(uint8_t* r, const Volume& v, bool split) {
    r[3] = v.dt;
    r[4] = v.state;
    r[5] = v.dist;
    r[8] = v.uf;
    r[9] = uint8_t(v.count >= 0 ? v.count : int(v.drives.size()));
    uint8_t primary = v.primary ? v.primary : uint8_t(v.drives.size());
    r[10] = primary;
    r[11] = v.ft;
    r[12] = v.parity_shift;
    r[13] = v.spare_status;
    for (size_t i = 0; i < v.drives.size() && i < 128; ++i) r[16 + i] = v.drives[i];
    for (uint8_t s : v.spares) be16(r + 144 + 2 * (s / 16), uint16_t(rd16(r + 144 + 2 * (s / 16)) | 1u << (s % 16)));
    for (uint8_t s : v.latch) be16(r + 432 + 2 * (s / 16), uint16_t(rd16(r + 432 + 2 * (s / 16)) | 1u << (s % 16)));
    be16(r + 468, v.strip);
    r[476] = v.groups;
    r[477] = v.per_group ? v.per_group : uint8_t(v.drives.size());
    be64(r + 480, v.blocks);
    be32(r + 488, v.row ? v.row : v.dist == 1 ? v.strip : uint32_t(v.strip) * primary);
    r[494] = v.muf;
    r[495] = v.block_shift;
    be64(r + 496, v.offset);
    be64(r + 504, v.per_drive);
    r[537] = v.srf;
    be64(r + 544, v.surface_point);
    be32(r + 568, v.identifier);
    if (v.identified && v.state != kUnused) {
      r[588] = 0x60;
      be32(r + 594, v.identifier);
    }
    for (unsigned d = 0; d < 256; ++d) {
      bool listed = false;
      for (uint8_t m : v.drives) listed = listed || m == d;
      auto s = v.drive_state.find(d);
      r[state_at(d, split)] = s != v.drive_state.end() ? s->second : (listed ? 0 : 1);
      auto m = v.served_by.find(d);
      r[map_at(d, split)] = m != v.served_by.end() ? m->second : uint8_t(d);
    }
  }
};

// Reads a stored copy back.
class ImageReader {
 public:
  explicit ImageReader(const Bytes& b) : b_(b) {}
  uint16_t slot() const { return uint16_t(b_[0] | b_[1] << 8); }
  bool signed_() const { return std::memcmp(b_.data() + 8, "ZKCV_RIS", 8) == 0; }
  uint16_t version() const { return rd16(&b_[16]); }
  uint32_t size() const { return rd32(&b_[24]); }
  bool crc_ok() const {
    uint32_t sz = size();
    return sz > 8 && sz <= kImageSize && crc32_ieee(b_.data() + 8, sz - 8) == rd32(&b_[4]);
  }
  uint32_t signature() const { return rd32(&b_[kArray + 0x24]); }
  uint32_t counter() const { return rd32(&b_[kArray + 0x28]); }
  uint8_t configured_units() const { return b_[kArray + 0x2C]; }
  uint8_t remap_pending() const { return b_[kArray + 0x638]; }
  uint8_t global_state(unsigned d) const { return b_[kArray + 0x30 + d]; }
  const uint8_t* ctlr() const { return &b_[kController]; }

  const uint8_t* record(unsigned u, bool old = false) const {
    return &b_[kUnitArea + kUnitSize * u + (old ? kPreExpand : kCurrent)];
  }
  uint8_t state(unsigned u) const { return record(u)[4]; }
  uint8_t ft(unsigned u) const { return record(u)[11]; }
  uint64_t blocks(unsigned u) const { return rd64(record(u) + 480); }
  std::vector<uint8_t> drives(unsigned u) const {
    const uint8_t* r = record(u);
    return std::vector<uint8_t>(r + 16, r + 16 + r[9]);
  }
  uint8_t drive_state(unsigned u, unsigned d) const { return record(u)[state_at(d, state(u) != kUnused)]; }
  uint8_t served_by(unsigned u, unsigned d) const { return record(u)[map_at(d, state(u) != kUnused)]; }
  bool spare(unsigned u, unsigned d) const { return (rd16(record(u) + 144 + 2 * (d / 16)) >> (d % 16)) & 1u; }
  uint32_t identifier(unsigned u) const { return rd32(record(u) + 568); }

  // Everything after the first two bytes (the slot) is the same copy.
  bool same_copy(const ImageReader& o) const { return std::equal(b_.begin() + 2, b_.end(), o.b_.begin() + 2); }

 private:
  const Bytes& b_;
};

}  // namespace ristest
