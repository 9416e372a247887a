// Unpacking of compressed images.
//
// The data is an LZ77 stream over a 4096-byte ring whose first 4036 bytes
// start as blanks (writing starts at 4036). Each symbol is coded with an
// adaptive Huffman code over 314 symbols: 0-255 are literal bytes, 256-313
// copies of 3 to 60 bytes. A copy is followed by its distance back minus
// one (12 bits): the upper 6 bits through a fixed prefix code, the lower 6
// as plain bits. Bits are read most significant first.
//
// The Huffman tree has 627 nodes kept in order of frequency, the root at
// 626; after each symbol the frequencies on its path grow by one and nodes
// are exchanged to keep that order. When the root reaches 0x8000 the tree
// is rebuilt from the halved leaf frequencies.
#include "resource/unpack.h"

#include "core/wire.h"
#include "kernel/slab.h"
#include "kernel/vmk.h"

namespace {

constexpr u32 kRing = 4096;
constexpr u32 kMaxMatch = 60;
constexpr u32 kThreshold = 2;
constexpr u32 kSymbols = 256 - kThreshold + kMaxMatch;  // 314
constexpr u32 kNodes = kSymbols * 2 - 1;                // 627
constexpr u32 kRoot = kNodes - 1;
constexpr u32 kMaxFreq = 0x8000;
constexpr char kMagic[LZH_MAGIC_LEN + 1] = "TVX_LZH";
static_assert(kSymbols == 314 && kNodes == 627);

// The prefix code of a distance's upper 6 bits, indexed by the next 8 bits
// of input: the upper bits and the code's length. Upper value 0 has a 3-bit
// code, 1-3 4 bits, 4-11 5 bits, 12-23 6 bits, 24-47 7 bits, 48-63 8 bits,
// each code the next in order after the one before.
struct position_tables {
  u8 code[256];
  u8 len[256];
};

constexpr position_tables make_position_tables() {
  struct group {
    u32 values;
    u32 bits;
  };
  constexpr group groups[] = {{1, 3}, {3, 4}, {8, 5}, {12, 6}, {24, 7}, {16, 8}};
  position_tables t{};
  u32 index = 0, upper = 0;
  for (const group& g : groups)
    for (u32 v = 0; v < g.values; ++v, ++upper)
      for (u32 k = 0; k < (256u >> g.bits); ++k, ++index) {
        t.code[index] = static_cast<u8>(upper);
        t.len[index] = static_cast<u8>(g.bits);
      }
  return t;
}

constexpr position_tables kPosition = make_position_tables();
static_assert(kPosition.code[255] == 63 && kPosition.code[0x20] == 1 && kPosition.code[0x50] == 4 &&
              kPosition.code[0x90] == 12 && kPosition.code[0xC0] == 24 && kPosition.code[0xF0] == 48);
static_assert(kPosition.len[0x1F] == 3 && kPosition.len[0x4F] == 4 && kPosition.len[0xEF] == 7);

struct decoder {
  u16 freq[kNodes + 1];  // freq[kNodes] is a sentinel above every count
  u16 prnt[kNodes + kSymbols];  // parent of each node; leaves at kNodes + symbol
  u16 son[kNodes];              // first child, or kNodes + symbol for a leaf
  u8 ring[kRing];
  const u8* in;
  u32 in_len;
  u32 in_pos;
  u32 bits;
  u32 bit_count;
  bool ran_out;
};

u32 get_bit(decoder* d) {
  if (!d->bit_count) {
    if (d->in_pos >= d->in_len) {
      d->ran_out = true;
      return 0;
    }
    d->bits = d->in[d->in_pos++];
    d->bit_count = 8;
  }
  --d->bit_count;
  return (d->bits >> d->bit_count) & 1;
}

u32 get_byte(decoder* d) {
  u32 v = 0;
  for (int i = 0; i < 8; ++i) v = v << 1 | get_bit(d);
  return v;
}

void start_huff(decoder* d) {
  for (u32 i = 0; i < kSymbols; ++i) {
    d->freq[i] = 1;
    d->son[i] = static_cast<u16>(i + kNodes);
    d->prnt[i + kNodes] = static_cast<u16>(i);
  }
  for (u32 i = 0, j = kSymbols; j <= kRoot; i += 2, ++j) {
    d->freq[j] = static_cast<u16>(d->freq[i] + d->freq[i + 1]);
    d->son[j] = static_cast<u16>(i);
    d->prnt[i] = d->prnt[i + 1] = static_cast<u16>(j);
  }
  d->freq[kNodes] = 0xFFFF;
  d->prnt[kRoot] = 0;
}

// Rebuilds the tree from the leaves with their counts halved.
void reconst(decoder* d) {
  u32 j = 0;
  for (u32 i = 0; i < kNodes; ++i) {
    if (d->son[i] >= kNodes) {
      d->freq[j] = static_cast<u16>((d->freq[i] + 1) / 2);
      d->son[j] = d->son[i];
      ++j;
    }
  }
  // Join the two lowest nodes left into a parent placed in frequency order.
  for (u32 i = 0, n = kSymbols; n < kNodes; i += 2, ++n) {
    const u16 f = static_cast<u16>(d->freq[i] + d->freq[i + 1]);
    d->freq[n] = f;
    u32 k = n - 1;
    while (f < d->freq[k]) --k;
    ++k;
    const u32 move = n - k;
    memmove(&d->freq[k + 1], &d->freq[k], move * sizeof d->freq[0]);
    d->freq[k] = f;
    memmove(&d->son[k + 1], &d->son[k], move * sizeof d->son[0]);
    d->son[k] = static_cast<u16>(i);
  }
  for (u32 i = 0; i < kNodes; ++i) {
    const u32 k = d->son[i];
    if (k >= kNodes)
      d->prnt[k] = static_cast<u16>(i);
    else
      d->prnt[k] = d->prnt[k + 1] = static_cast<u16>(i);
  }
}

// Counts one more of the symbol and restores the frequency order.
void update(decoder* d, u32 symbol) {
  if (d->freq[kRoot] == kMaxFreq) reconst(d);
  u32 c = d->prnt[symbol + kNodes];
  do {
    const u32 k = ++d->freq[c];
    u32 l = c + 1;
    if (k > d->freq[l]) {
      while (k > d->freq[++l]) {
      }
      --l;
      d->freq[c] = d->freq[l];
      d->freq[l] = static_cast<u16>(k);

      const u32 i = d->son[c];
      d->prnt[i] = static_cast<u16>(l);
      if (i < kNodes) d->prnt[i + 1] = static_cast<u16>(l);

      const u32 j = d->son[l];
      d->son[l] = static_cast<u16>(i);
      d->prnt[j] = static_cast<u16>(c);
      if (j < kNodes) d->prnt[j + 1] = static_cast<u16>(c);
      d->son[c] = static_cast<u16>(j);
      c = l;
    }
    c = d->prnt[c];
  } while (c != 0);
}

u32 decode_char(decoder* d) {
  u32 c = d->son[kRoot];
  while (c < kNodes) c = d->son[c + get_bit(d)];
  c -= kNodes;
  update(d, c);
  return c;
}

u32 decode_position(decoder* d) {
  u32 i = get_byte(d);
  const u32 upper = static_cast<u32>(kPosition.code[i]) << 6;
  for (u32 j = kPosition.len[i] - 2u; j; --j) i = (i << 1) + get_bit(d);
  return upper | (i & 0x3F);
}

// The header of the first image within the input, or null.
const u8* find_header(const u8* p, u32 length, int* status) {
  for (u32 off = 0; off + LZH_MAGIC_LEN <= length; ++off) {
    if (p[off] != static_cast<u8>(kMagic[0]) || vmk_Memcmp(p + off, kMagic, LZH_MAGIC_LEN) != 0) continue;
    if (length - off < LZH_HEADER_LEN) {
      *status = UNPACK_SHORT_INPUT;
      return nullptr;
    }
    return p + off;
  }
  *status = UNPACK_NO_MAGIC;
  return nullptr;
}

// The stated size, or a negative status for a size no result can hold.
int stated_size(const u8* header) {
  const u8* s = header + LZH_SIZE_OFFSET;
  const u32 size = get_le32(s);
  return size > 0x7FFFFFFFu ? UNPACK_TOO_BIG : static_cast<int>(size);
}

int decode(decoder* d, u8* out, u32 size) {
  start_huff(d);
  vmk_Memset(d->ring, ' ', kRing - kMaxMatch);
  vmk_Memset(d->ring + kRing - kMaxMatch, 0, kMaxMatch);
  u32 r = kRing - kMaxMatch;
  u32 count = 0;
  while (count < size) {
    const u32 c = decode_char(d);
    if (c < 256) {
      if (d->ran_out) return UNPACK_SHORT_INPUT;
      out[count++] = static_cast<u8>(c);
      d->ring[r] = static_cast<u8>(c);
      r = (r + 1) & (kRing - 1);
      continue;
    }
    const u32 from = (r - decode_position(d) - 1) & (kRing - 1);
    if (d->ran_out) return UNPACK_SHORT_INPUT;
    const u32 length = c - 255 + kThreshold;
    if (length > size - count) return UNPACK_BAD_DATA;
    for (u32 k = 0; k < length; ++k) {
      const u8 b = d->ring[(from + k) & (kRing - 1)];
      out[count++] = b;
      d->ring[r] = b;
      r = (r + 1) & (kRing - 1);
    }
  }
  return static_cast<int>(size);
}

}  // namespace

int UnpackedImageSize(const void* image, u32 image_length) {
  if (!image) return UNPACK_NO_MAGIC;
  int status = 0;
  const u8* header = find_header(static_cast<const u8*>(image), image_length, &status);
  return header ? stated_size(header) : status;
}

int Unpack(const void* image, u32 image_length, void* output, u32 output_capacity) {
  if (!image) return UNPACK_NO_MAGIC;
  const u8* start = static_cast<const u8*>(image);
  int status = 0;
  const u8* header = find_header(start, image_length, &status);
  if (!header) return status;
  const int size = stated_size(header);
  if (size < 0 || !output) return size;
  if (static_cast<u32>(size) > output_capacity) return UNPACK_TOO_BIG;

  decoder* d = static_cast<decoder*>(kmalloc(sizeof(decoder), GFP_ATOMIC));
  if (!d) return UNPACK_NO_MEMORY;
  d->in = header + LZH_HEADER_LEN;
  d->in_len = image_length - static_cast<u32>(header - start) - LZH_HEADER_LEN;
  d->in_pos = 0;
  d->bits = 0;
  d->bit_count = 0;
  d->ran_out = false;
  u8* out = static_cast<u8*>(output);
  int result = decode(d, out, static_cast<u32>(size));
  kfree(d);
  if (result < 0) return result;

  u8 sum = 0;
  for (int i = 0; i < size; ++i) sum = static_cast<u8>(sum + out[i]);
  return sum == header[LZH_SUM_OFFSET] ? size : UNPACK_BAD_CHECKSUM;
}
