// The XOR, fill and compare loops of the processor path. Parity work moves
// whole strips through here on every write of a parity volume without a
// cache module, so the XOR loops are built for each vector width the
// processor may have and the widest one is chosen when the module loads.
#include "halapi/xor.h"

#include "kernel/vmk.h"

namespace {

// One 64-byte block, loaded and stored at any alignment.
typedef u64 block64 __attribute__((vector_size(64), aligned(1), may_alias));
constexpr u32 kBlock = 64;
constexpr u32 kStride = 4 * kBlock;

// Blocks are never passed to or returned from a function: their width
// differs between the builds of the loops below.
#define BLOCK_AT(p) (*reinterpret_cast<block64*>(p))
#define BLOCK_OF(p) (*reinterpret_cast<const block64*>(p))

inline u64 load_word(const u8* p) {
  u64 w;
  vmk_Memcpy(&w, p, sizeof w);
  return w;
}
inline void store_word(u8* p, u64 w) { vmk_Memcpy(p, &w, sizeof w); }

#if defined(__x86_64__) && !defined(__clang__)
#define XOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define XOR_CLONES
#endif

XOR_CLONES void xor_loop(u8* d, const u8* s, u32 n) {
  u32 i = 0;
  for (; i + kStride <= n; i += kStride) {
    block64 a0 = BLOCK_OF(d + i) ^ BLOCK_OF(s + i);
    block64 a1 = BLOCK_OF(d + i + kBlock) ^ BLOCK_OF(s + i + kBlock);
    block64 a2 = BLOCK_OF(d + i + 2 * kBlock) ^ BLOCK_OF(s + i + 2 * kBlock);
    block64 a3 = BLOCK_OF(d + i + 3 * kBlock) ^ BLOCK_OF(s + i + 3 * kBlock);
    BLOCK_AT(d + i) = a0;
    BLOCK_AT(d + i + kBlock) = a1;
    BLOCK_AT(d + i + 2 * kBlock) = a2;
    BLOCK_AT(d + i + 3 * kBlock) = a3;
  }
  for (; i + kBlock <= n; i += kBlock) BLOCK_AT(d + i) = BLOCK_OF(d + i) ^ BLOCK_OF(s + i);
  for (; i + 8 <= n; i += 8) store_word(d + i, load_word(d + i) ^ load_word(s + i));
  for (; i < n; ++i) d[i] = static_cast<u8>(d[i] ^ s[i]);
}

XOR_CLONES void xor2_loop(u8* d, const u8* a, const u8* b, u32 n) {
  u32 i = 0;
  for (; i + kStride <= n; i += kStride) {
    block64 r0 = BLOCK_OF(d + i) ^ BLOCK_OF(a + i) ^ BLOCK_OF(b + i);
    block64 r1 = BLOCK_OF(d + i + kBlock) ^ BLOCK_OF(a + i + kBlock) ^ BLOCK_OF(b + i + kBlock);
    block64 r2 = BLOCK_OF(d + i + 2 * kBlock) ^ BLOCK_OF(a + i + 2 * kBlock) ^ BLOCK_OF(b + i + 2 * kBlock);
    block64 r3 = BLOCK_OF(d + i + 3 * kBlock) ^ BLOCK_OF(a + i + 3 * kBlock) ^ BLOCK_OF(b + i + 3 * kBlock);
    BLOCK_AT(d + i) = r0;
    BLOCK_AT(d + i + kBlock) = r1;
    BLOCK_AT(d + i + 2 * kBlock) = r2;
    BLOCK_AT(d + i + 3 * kBlock) = r3;
  }
  for (; i + kBlock <= n; i += kBlock) BLOCK_AT(d + i) = BLOCK_OF(d + i) ^ BLOCK_OF(a + i) ^ BLOCK_OF(b + i);
  for (; i + 8 <= n; i += 8) store_word(d + i, load_word(d + i) ^ load_word(a + i) ^ load_word(b + i));
  for (; i < n; ++i) d[i] = static_cast<u8>(d[i] ^ a[i] ^ b[i]);
}

}  // namespace

void xor_into(void* destination, const void* source, u32 bytes) {
  xor_loop(static_cast<u8*>(destination), static_cast<const u8*>(source), bytes);
}

void xor2_into(void* destination, const void* a, const void* b, u32 bytes) {
  xor2_loop(static_cast<u8*>(destination), static_cast<const u8*>(a), static_cast<const u8*>(b), bytes);
}

void pattern_fill(void* buffer, u64 first, u64 second, u32 units) {
  auto* p = static_cast<u8*>(buffer);
  if (first == 0 && second == 0) {
    vmk_Memset(p, 0, static_cast<size_t>(units) * 16);
    return;
  }
  for (u32 i = 0; i < units; ++i, p += 16) {
    store_word(p, first);
    store_word(p + 8, second);
  }
}

int pattern_matches(const void* buffer, u64 first, u64 second, u32 units) {
  const auto* p = static_cast<const u8*>(buffer);
  u64 differ = 0;
  for (u32 i = 0; i < units; ++i, p += 16) {
    differ |= (load_word(p) ^ first) | (load_word(p + 8) ^ second);
    // A mismatch is rare and ends the check; look for it once per 4 KiB.
    if ((i & 255) == 255 && differ) return 0;
  }
  return differ == 0;
}
