// CRC-32 computed MSB-first on bit-reversed bytes, which gives the same
// value as the usual reflected table-driven form.
#include "resource/crc32.h"

namespace {

constexpr u32 kPolynomial = 0x04C11DB7u;

struct crc_table {
  u32 entry[256];
};

// Each entry is the remainder of its index byte after eight shifts from the top of the register.
// For n = 1, seven shifts bring the bit to 0x80000000 and the eighth drops it and leaves the
// polynomial, which the assertion below the table checks.
constexpr crc_table make_table() {
  crc_table t{};
  for (u32 n = 0; n < 256; ++n) {
    u32 r = n << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : r << 1;
    t.entry[n] = r;
  }
  return t;
}

// Built at compile time, so no caller ever sees it half-filled.
constexpr crc_table crcTable = make_table();
static_assert(crcTable.entry[1] == kPolynomial);

// Swaps nibbles, then bit pairs, then single bits: 0x01 becomes 0x10, 0x40, 0x80.
constexpr u8 reverse8(u8 b) {
  b = static_cast<u8>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<u8>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<u8>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

constexpr u32 reverse32(u32 v) {
  v = (v >> 16) | (v << 16);
  v = ((v & 0xFF00FF00u) >> 8) | ((v & 0x00FF00FFu) << 8);
  v = ((v & 0xF0F0F0F0u) >> 4) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v & 0xCCCCCCCCu) >> 2) | ((v & 0x33333333u) << 2);
  v = ((v & 0xAAAAAAAAu) >> 1) | ((v & 0x55555555u) << 1);
  return v;
}

constexpr u32 crc_of(const u8* p, u32 length) {
  u32 reg = 0xFFFFFFFFu;
  for (u32 i = 0; i < length; ++i) reg = (reg << 8) ^ crcTable.entry[(reg >> 24) ^ reverse8(p[i])];
  // Input bytes were reversed one by one, so the register is reversed once as a whole here. With
  // length 0 it is still all ones, and the complement gives 0.
  return ~reverse32(reg);
}

constexpr u8 kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc_of(kCheck, 9) == 0xCBF43926u);
static_assert(crc_of(kCheck, 0) == 0);

}  // namespace


u32 crc32(const void* bytes, u32 length) {
  // A null pointer gives 0 whatever the length, the same result as an empty buffer.
  if (!bytes) return 0;
  return crc_of(static_cast<const u8*>(bytes), length);
}

void crc32_init(void) {}
