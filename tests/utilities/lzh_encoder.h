// A test-side encoder of compressed images: greedy LZ77 matching over the
// 4096-byte ring (first 4036 bytes blanks), symbols coded with the adaptive
// Huffman tree of 314 symbols, distances with the fixed prefix code of their
// upper 6 bits followed by the lower 6 bits. It compresses modestly; it is
// here to produce valid streams of every kind of symbol.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace utiltest {

// Nodes are kept in order of non-decreasing count, and the two children of a node are neighbours,
// son_[n] and son_[n] + 1. A decoder can follow the stream only if it updates its own tree in
// exactly the same steps.
class LzhEncoder {
 public:
  static constexpr int kRing = 4096, kMaxMatch = 60, kThreshold = 2;
  // 256 literals and the 58 match lengths 3 to 60 give 314 symbols, so the tree has 627 nodes and
  // its root is node 626.
  static constexpr int kSymbols = 256 - kThreshold + kMaxMatch;
  static constexpr int kNodes = 2 * kSymbols - 1, kRoot = kNodes - 1;
  static constexpr int kBlanks = kRing - kMaxMatch;

  // The compressed data (no header).
  std::vector<uint8_t> encode(const std::vector<uint8_t>& data) {
    start();
    symbols = 0;
    matches = 0;
    longest_distance = 0;
    std::vector<uint8_t> v;  // the ring's history before the data, then the data
    v.reserve(kBlanks + data.size());
    v.assign(kBlanks, ' ');
    for (uint8_t b : data) v.push_back(b);
    std::unordered_map<uint32_t, std::vector<int>> seen;
    auto key = [&](int at) { return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16; };
    // A key takes three bytes, so the last two positions of the data are not recorded.
    auto remember = [&](int at) {
      if (at + 3 <= int(v.size())) seen[key(at)].push_back(at);
    };
    for (int at = 0; at < kBlanks; ++at) remember(at);

    for (int at = kBlanks; at < int(v.size());) {
      int best_len = 0, best_from = 0;
      const int room = std::min<int>(kMaxMatch, int(v.size()) - at);
      // Below three remaining bytes no match is worth coding, and key(at) would read past the end
      // of v.
      if (room >= kThreshold + 1) {
        auto it = seen.find(key(at));
        if (it != seen.end()) {
          const auto& list = it->second;
          int checked = 0;
          // Candidates are tried from the newest back, at most 64 of them. Equal lengths keep the
          // nearer one, because only a longer match replaces the best.
          for (auto p = list.rbegin(); p != list.rend() && checked < 64; ++p, ++checked) {
            int from = *p;
            // Positions in the list ascend, so all the remaining ones are farther still.
            if (at - from > kRing) break;
            // The match may run past at into the bytes it is itself producing. A run of one letter
            // is coded this way at distance 1, which relies on a decoder that copies byte by byte.
            int len = 0;
            while (len < room && v[from + len] == v[at + len]) ++len;
            if (len > best_len) {
              best_len = len;
              best_from = from;
            }
          }
        }
      }
      if (best_len > kThreshold) {
        // Length 3 becomes symbol 256 and length 60 becomes 313, directly above the literals.
        encode_symbol(255 - kThreshold + best_len);
        // The distances 1 to 4096 are stored as 0 to 4095, which fits the 12 bits of
        // encode_position.
        encode_position(at - best_from - 1);
        ++matches;
        longest_distance = std::max(longest_distance, at - best_from);
      } else {
        best_len = 1;
        encode_symbol(v[at]);
      }
      // Positions inside a match are recorded as well, so later matches can start there.
      for (int k = 0; k < best_len; ++k) remember(at + k);
      at += best_len;
    }
    flush();
    // The moved-from buffer is cleared by start() before the next encode.
    return std::move(out_);
  }

  // Symbols, matches and the longest distance of the last encode.
  long symbols = 0, matches = 0;
  int longest_distance = 0;

 private:
  void put_bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = uint8_t(acc_ << 1 | ((value >> i) & 1));
      if (++acc_bits_ == 8) {
        out_.push_back(acc_);
        acc_ = 0;
        acc_bits_ = 0;
      }
    }
  }
  void flush() {
    // The last partial byte is filled with zero bits on the right.
    if (acc_bits_) out_.push_back(uint8_t(acc_ << (8 - acc_bits_)));
    acc_ = 0;
    acc_bits_ = 0;
  }

  void start() {
    out_.clear();
    acc_ = 0;
    acc_bits_ = 0;
    for (int i = 0; i < kSymbols; ++i) {
      freq_[i] = 1;
      // A son_ value of kNodes or more marks a leaf and holds symbol + kNodes. The same number
      // indexes prnt_, which finds the leaf of a symbol.
      son_[i] = i + kNodes;
      prnt_[i + kNodes] = i;
    }
    for (int i = 0, j = kSymbols; j <= kRoot; i += 2, ++j) {
      freq_[j] = freq_[i] + freq_[i + 1];
      son_[j] = i;
      prnt_[i] = prnt_[i + 1] = j;
    }
    // This sentinel is above any count the tree reaches, so the search in count() stops before the
    // end of the array. The root's parent of 0 ends the climb there.
    freq_[kNodes] = 0xFFFF;
    prnt_[kRoot] = 0;
  }

  // The tree is rebuilt from the leaves, counts halved, when the root's
  // count reaches 0x8000.
  void rebuild() {
    int j = 0;
    for (int i = 0; i < kNodes; ++i)
      if (son_[i] >= kNodes) {
        // Rounding up keeps a count of 1 at 1, so no symbol drops to zero.
        freq_[j] = (freq_[i] + 1) / 2;
        son_[j] = son_[i];
        ++j;
      }
    for (int i = 0, n = kSymbols; n < kNodes; i += 2, ++n) {
      // The new node is inserted behind those with counts no greater than its own. The sum is at
      // least as large as either child's count, so the search stops at the children and never
      // places a parent below them.
      uint32_t f = freq_[i] + freq_[i + 1];
      int k = n - 1;
      while (f < freq_[k]) --k;
      ++k;
      for (int m = n; m > k; --m) {
        freq_[m] = freq_[m - 1];
        son_[m] = son_[m - 1];
      }
      freq_[k] = f;
      son_[k] = i;
    }
    for (int i = 0; i < kNodes; ++i) {
      int k = son_[i];
      prnt_[k] = i;
      if (k < kNodes) prnt_[k + 1] = i;
    }
  }

  void count(int symbol) {
    // The check comes before the increment, and a decoder must rebuild at the same symbol.
    if (freq_[kRoot] == 0x8000) rebuild();
    int c = prnt_[symbol + kNodes];
    do {
      uint32_t k = ++freq_[c];
      int l = c + 1;
      // A node that outgrows its neighbour changes places with the last node of a smaller count.
      // In a fresh tree, counting symbol 0 raises node 0 to 2. Nodes 1 to 313 hold 1 and node 314
      // holds 2, so it swaps with node 313.
      if (k > freq_[l]) {
        while (k > freq_[l + 1]) ++l;
        freq_[c] = freq_[l];
        freq_[l] = k;
        int i = son_[c];
        prnt_[i] = l;
        if (i < kNodes) prnt_[i + 1] = l;
        int j = son_[l];
        son_[l] = i;
        prnt_[j] = c;
        if (j < kNodes) prnt_[j + 1] = c;
        son_[c] = j;
        c = l;
      }
      c = prnt_[c];
    } while (c != 0);
  }

  void encode_symbol(int symbol) {
    std::vector<int> path;  // leaf to root: 0 first child, 1 second
    for (int node = prnt_[symbol + kNodes]; node != kRoot; node = prnt_[node])
      path.push_back(node - son_[prnt_[node]]);
    // The path was collected from the leaf up and is sent from the root down. The tree is updated
    // only afterwards, since a decoder knows the symbol only once it has read these bits.
    for (auto b = path.rbegin(); b != path.rend(); ++b) put_bits(uint32_t(*b), 1);
    count(symbol);
    ++symbols;
  }

  void encode_position(int position) {
    static constexpr uint8_t len[64] = {3, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                        6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                        7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    static constexpr uint8_t code[64] = {
        0x00, 0x20, 0x30, 0x40, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78, 0x80, 0x88, 0x90, 0x94, 0x98, 0x9C,
        0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4, 0xB8, 0xBC, 0xC0, 0xC2, 0xC4, 0xC6, 0xC8, 0xCA, 0xCC, 0xCE,
        0xD0, 0xD2, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE, 0xE0, 0xE2, 0xE4, 0xE6, 0xE8, 0xEA, 0xEC, 0xEE,
        0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    const int upper = position >> 6;
    // Codes are left-aligned in their byte. Position 70 has upper part 1, so 0x20 >> 4 = 2 goes
    // out in 4 bits, followed by 6 in 6 bits.
    put_bits(uint32_t(code[upper]) >> (8 - len[upper]), len[upper]);
    put_bits(uint32_t(position & 0x3F), 6);
  }

  std::array<uint32_t, kNodes + 1> freq_{};
  std::array<int, kNodes + kSymbols> prnt_{};
  std::array<int, kNodes> son_{};
  std::vector<uint8_t> out_;
  uint8_t acc_ = 0;
  int acc_bits_ = 0;
};

// A whole image: the 29-byte header (magic, sum at 20, size at 25-28) and
// the data.
inline std::vector<uint8_t> lzh_image(const std::vector<uint8_t>& data, LzhEncoder* enc = nullptr) {
  LzhEncoder local;
  // A caller that wants the counts of symbols and matches passes its own encoder and reads them
  // afterwards.
  if (!enc) enc = &local;
  std::vector<uint8_t> image(29, 0);
  const std::string magic = "TVX_LZH";
  std::copy(magic.begin(), magic.end(), image.begin());
  uint8_t sum = 0;
  for (uint8_t b : data) sum = uint8_t(sum + b);
  // Sum and size both describe the uncompressed data. The sum is kept modulo 256 and the size is
  // stored low byte first.
  image[20] = sum;
  const uint32_t size = uint32_t(data.size());
  for (int i = 0; i < 4; ++i) image[25 + i] = uint8_t(size >> (8 * i));
  auto body = enc->encode(data);
  image.insert(image.end(), body.begin(), body.end());
  return image;
}

}  // namespace utiltest
