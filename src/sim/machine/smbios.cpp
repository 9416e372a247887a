/*
 * Lays out two sets of firmware data in simulated RAM: the SMBIOS tables and the option ROM's
 * hand-over header. The SMBIOS structures are gathered in a growing byte vector under a running
 * handle and count, then copied 0x100 bytes above the entry point, which is filled in last because
 * its length, count and checksums depend on the finished table. The hand-over header is written in
 * place, field by field. Both writers clear their region first, so a description that is not
 * present leaves zeroes and no signature to find.
 */
#include "machine/smbios.h"

#include <algorithm>
#include <cstring>

#include "zkplat/arena.h"

namespace zksim {

namespace {

struct Writer {
  std::vector<uint8_t> bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) {
    u8(v & 0xFF);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void str(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    u8(0);
  }
  // Each structure ends with a double zero. After strings, the last string's own terminator is the
  // first of the two; with no strings, both have to be written here.
  void end_strings(bool any) {
    if (!any) u8(0);
    u8(0);
  }
};

// The byte that brings the sum of the range to 0 modulo 256: bytes adding up to 0xF0 give 0x10.
// The checksum's own place must still be zero when it lies in the range.
uint8_t checksum(const uint8_t* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return static_cast<uint8_t>(-sum);
}

}  // namespace

void write_smbios(zkplat::Arena& arena, const SmbiosDesc& desc) {
  using namespace zkplat::memmap;
  uint8_t* area = static_cast<uint8_t*>(arena.ptr(kSmbiosBase));
  memset(area, 0, kSmbiosSize);
  if (!desc.present) return;

  Writer t;
  uint16_t handle = 0, count = 0;
  // Type 0: BIOS information.
  t.u8(0);
  // The length counts the fixed fields from the type byte on, here 24 bytes, and not the strings
  // after them. Adding or removing a field means changing it too.
  t.u8(0x18);
  t.u16(handle++);
  // String fields hold a number counted from 1 in the order of the str() calls below; 0 means no
  // string.
  t.u8(1);  // vendor string
  t.u8(2);  // version string
  t.u16(0xE800);
  t.u8(3);  // release date
  t.u8(0);
  t.u64(0x08);
  t.u16(0);
  t.u8(1);
  t.u8(0);
  t.u8(0xFF);
  t.u8(0xFF);
  t.str("ZK");
  t.str("P70");
  t.str("11/01/2026");
  t.end_strings(true);
  ++count;
  // Type 1: system information.
  t.u8(1);
  t.u8(0x1B);
  t.u16(handle++);
  t.u8(1);
  t.u8(2);
  t.u8(0);
  t.u8(3);
  for (int i = 0; i < 16; ++i) t.u8(static_cast<uint8_t>(0x10 + i));
  t.u8(6);
  t.u8(0);
  t.u8(0);
  t.str("ZK");
  t.str("Simulated Server");
  t.str("ZKSIM0001");
  t.end_strings(true);
  ++count;
  if (desc.record_db) {
    // Type 0xDB (OEM): platform capabilities; u32 at 16, bit 3 = cache module supported.
    t.u8(0xDB);
    t.u8(20);
    t.u16(handle++);
    // Pads bytes 4 to 15, so that the capability word lands at 16 and ends at the stated length of
    // 20.
    for (int i = 4; i < 16; ++i) t.u8(0);
    t.u32(desc.cache_module_supported ? 0x08u : 0u);
    t.end_strings(false);
    ++count;
  }
  if (!desc.areas.empty()) {
    // Type 0xE5 (OEM): 20-byte header, then one 16-byte entry per area.
    t.u8(0xE5);
    // Two areas give 20 + 32 = 52. The field is one byte, so it can describe up to 14 areas (244).
    t.u8(static_cast<uint8_t>(20 + 16 * desc.areas.size()));
    t.u16(handle++);
    for (int i = 4; i < 20; ++i) t.u8(0);
    for (const auto& a : desc.areas) {
      char sig[4] = {0, 0, 0, 0};
      // A shorter signature is padded with zeroes, a longer one cut to four characters.
      memcpy(sig, a.signature.data(), std::min<size_t>(4, a.signature.size()));
      for (char c : sig) t.u8(static_cast<uint8_t>(c));
      t.u64(a.phys);
      // With the KiB form, 1 MiB is stored as 0x80000400; a remainder below 1 KiB is dropped.
      uint32_t size = a.size_in_kib ? (0x80000000u | static_cast<uint32_t>(a.size >> 10)) : static_cast<uint32_t>(a.size);
      t.u32(size);
    }
    t.end_strings(false);
    ++count;
  }
  // Type 127: end of table.
  t.u8(127);
  t.u8(4);
  t.u16(handle++);
  t.end_strings(false);
  ++count;

  constexpr uint64_t kTableOffset = 0x100;
  memcpy(area + kTableOffset, t.bytes.data(), t.bytes.size());

  uint8_t* ep = area;
  memcpy(ep, "_SM_", 4);
  ep[5] = 0x1F;  // entry point length
  ep[6] = 2;     // major
  ep[7] = 7;     // minor
  uint16_t maxs = 0x100;
  memcpy(ep + 8, &maxs, 2);
  memcpy(ep + 0x10, "_DMI_", 5);
  uint16_t len = static_cast<uint16_t>(t.bytes.size());
  memcpy(ep + 0x16, &len, 2);
  uint32_t addr = static_cast<uint32_t>(kSmbiosBase + kTableOffset);
  memcpy(ep + 0x18, &addr, 4);
  memcpy(ep + 0x1C, &count, 2);
  ep[0x1E] = 0x27;
  // The inner checksum comes first: the outer one covers all 0x1F bytes, this one among them, and
  // would be wrong if byte 0x15 changed afterwards.
  ep[0x15] = checksum(ep + 0x10, 0x0F);
  ep[4] = checksum(ep, 0x1F);
}

void write_handover(zkplat::Arena& arena, uint64_t xfer_phys, const HandoverDesc& desc) {
  uint8_t* h = static_cast<uint8_t*>(arena.ptr(xfer_phys));
  memset(h, 0, 96);
  if (!desc.present) return;
  uint32_t magic = 0xBAD0CAFE;
  memcpy(h, &magic, 4);
  h[6] = desc.byte6;
  memcpy(h + 20, &desc.cache_memory_size, 4);
  memcpy(h + 24, &desc.flash_status, 4);
  memcpy(h + 28, &desc.restore_time, 4);
  // The header has four bytes for each length, so the 64-bit values are narrowed before the copy.
  uint32_t l1 = static_cast<uint32_t>(desc.area1_len), l2 = static_cast<uint32_t>(desc.area2_len);
  memcpy(h + 0x20, &desc.area1_phys, 8);
  memcpy(h + 0x28, &l1, 4);
  memcpy(h + 0x2C, &desc.control, 4);
  memcpy(h + 0x40, &desc.area2_phys, 8);
  memcpy(h + 0x48, &l2, 4);
}

}  // namespace zksim
