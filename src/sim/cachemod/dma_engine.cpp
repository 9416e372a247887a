#include "cachemod/dma_engine.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "zkplat/arena.h"

#if defined(ZK_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zksim {

namespace {

constexpr uint64_t kFirstLow = 0x00, kFirstHigh = 0x04, kQueueLow = 0x18, kQueueHigh = 0x1C,
                   kQueueSize = 0x20, kDoorbell = 0x2C;
constexpr uint8_t kSpaceHost = 0, kSpaceModule = 2;
constexpr uint8_t kFlagList = 0x80, kFlagLast = 0x40;
// A chain longer than this in one go is taken for a loop.
constexpr int kMaxChain = 1 << 20;

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

}  // namespace

// The four lanes step together, one 16-byte row of the stream per step.
typedef uint32_t Lanes __attribute__((vector_size(16)));

namespace {

// The 32 bits a lane shifts in over its next 32 steps, as a function of its
// value (linear: the XOR of one table entry per byte). With w = the value
// and those bits above it, the lane's k-th next value is w >> k.
struct ShiftInTables {
  uint32_t t[4][256];
  ShiftInTables() {
    for (int byte = 0; byte < 4; ++byte)
      for (uint32_t v = 0; v < 256; ++v) {
        uint32_t x = v << (8 * byte), in = 0;
        for (int j = 0; j < 32; ++j) {
          // Bit j + t of w: of the value below 32, of the bits shifted in above.
          auto bit = [&](int at) { return at < 32 ? (x >> at) & 1 : (in >> (at - 32)) & 1; };
          in |= static_cast<uint32_t>(bit(j) ^ bit(j + 1) ^ bit(j + 2) ^ bit(j + 22)) << j;
        }
        t[byte][v] = in;
      }
  }
  // Unchecked, as the stream that calls it (each index is one byte).
  __attribute__((no_sanitize("address"))) uint32_t operator()(uint32_t x) const {
    return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
  }
};
const ShiftInTables kShiftIn;

// A lane's value with the bits it shifts in over its next 32 steps above it.
typedef uint64_t Pair __attribute__((vector_size(16)));
__attribute__((no_sanitize("address"))) uint64_t wide(uint32_t x) {
  return x | static_cast<uint64_t>(kShiftIn(x)) << 32;
}

}  // namespace

LfsrStream::LfsrStream(uint64_t first, uint64_t second, bool inverted)
    : lane_{static_cast<uint32_t>(first), static_cast<uint32_t>(first >> 32), static_cast<uint32_t>(second),
            static_cast<uint32_t>(second >> 32)},
      invert_(inverted ? ~0u : 0u) {}

// The stream is most of the module's memory test, which every boot with the
// module runs: under AddressSanitizer the words go out through stores that
// are not checked one by one, the whole range having been checked first (a
// bad byte in it is reported as a checked store would report it).
__attribute__((no_sanitize("address"))) void LfsrStream::next(uint32_t* words, uint64_t count) {
#if defined(ZK_SANITIZE) || defined(__SANITIZE_ADDRESS__)
  if (void* bad = __asan_region_is_poisoned(words, count * sizeof *words))
    __asan_report_error(__builtin_return_address(0), __builtin_frame_address(0), __builtin_frame_address(0), bad, 1,
                        sizeof *words);
#endif
  uint64_t i = 0;
  // Words up to the next row start one lane at a time.
  for (; i < count && at_ != 0; ++i) {
    uint32_t& x = lane_[at_];
    words[i] = x ^ invert_;
    x = (x >> 1) | (((x ^ (x >> 1) ^ (x >> 2) ^ (x >> 22)) & 1) << 31);
    at_ = (at_ + 1) & 3;
  }
  // Thirty-two rows at a time: each lane's values are then shifts of one
  // 64-bit word, with no step waiting on the one before.
  if (count - i >= 128) {
    const Lanes inv = {invert_, invert_, invert_, invert_};
    for (; count - i >= 128; i += 128) {
      Pair low = {wide(lane_[0]), wide(lane_[1])}, high = {wide(lane_[2]), wide(lane_[3])};
      for (unsigned k = 0; k < 32; ++k) {
        // The low halves of the four shifted words make the row.
        Lanes row = __builtin_shufflevector((Lanes)(low >> k), (Lanes)(high >> k), 0, 2, 4, 6) ^ inv;
        memcpy(words + i + 4 * k, &row, sizeof row);
      }
      Lanes next = __builtin_shufflevector((Lanes)low, (Lanes)high, 1, 3, 5, 7);
      memcpy(lane_, &next, sizeof next);
    }
  }
  if (count - i >= 4) {
    Lanes x;
    memcpy(&x, lane_, sizeof x);
    const Lanes inv = {invert_, invert_, invert_, invert_};
    for (; count - i >= 4; i += 4) {
      Lanes out = x ^ inv;
      memcpy(words + i, &out, sizeof out);
      x = (x >> 1) | (((x ^ (x >> 1) ^ (x >> 2) ^ (x >> 22)) & 1) << 31);
    }
    memcpy(lane_, &x, sizeof x);
  }
  for (; i < count; ++i) {
    uint32_t& x = lane_[at_];
    words[i] = x ^ invert_;
    x = (x >> 1) | (((x ^ (x >> 1) ^ (x >> 2) ^ (x >> 22)) & 1) << 31);
    at_ = (at_ + 1) & 3;
  }
}

void lfsr_stream(uint64_t first, uint64_t second, bool inverted, uint32_t* words, uint64_t count) {
  LfsrStream(first, second, inverted).next(words, count);
}

void DmaEngine::attach(zkplat::Arena* arena, uint64_t memory_phys, uint64_t memory_size) {
  arena_ = arena;
  memory_phys_ = memory_phys;
  memory_size_ = memory_size;
  memory_fd_ = -1;
  if (arena_ && memory_size_ && !arena_->memory_file(memory_phys_, &memory_fd_, &memory_file_off_)) memory_fd_ = -1;
}

uint32_t DmaEngine::read(uint64_t offset) const { return offset + 4 <= sizeof regs_ ? regs_[offset / 4] : 0; }

bool DmaEngine::write(uint64_t offset, uint32_t value) {
  if (offset + 4 > sizeof regs_) return false;
  regs_[offset / 4] = value;
  uint64_t before = completed_ + failed_;
  if (offset == kFirstLow) {
    follow(static_cast<uint64_t>(regs_[kFirstHigh / 4]) << 32 | value);
  } else if (offset == kDoorbell && last_cdb_) {
    uint64_t next = get64(static_cast<uint8_t*>(arena_->ptr(last_cdb_)) + 8);
    uint16_t size = static_cast<uint16_t>(get32(static_cast<uint8_t*>(arena_->ptr(last_cdb_)) + 4));
    if (size && next) follow(next);
  }
  return completed_ + failed_ != before;
}

std::vector<uint32_t> DmaEngine::take_uncorrectable() {
  std::vector<uint32_t> out;
  out.swap(uncorrectable_);
  return out;
}

void DmaEngine::follow(uint64_t cdb) {
  if (!arena_) return;
  for (int n = 0; cdb && n < kMaxChain; ++n) {
    // A CDB the engine cannot fetch ends the chain without a completion.
    if (!arena_->dma_ok(cdb, kCdbSize)) return;
    const auto* p = static_cast<const uint8_t*>(arena_->ptr(cdb));
    ++taken_;
    last_cdb_ = cdb;
    bool ok;
    if (faults_.error_next > 0) {
      --faults_.error_next;
      ok = false;
    } else {
      apply_stuck();
      ok = run_cdb(p);
      apply_stuck();
    }
    complete(cdb, !ok);
    uint16_t next_size = static_cast<uint16_t>(p[4] | p[5] << 8);
    uint64_t next = get64(p + 8);
    if (!next_size || !next) return;
    cdb = next;
  }
}

void DmaEngine::complete(uint64_t cdb, bool error) {
  error ? ++failed_ : ++completed_;
  uint64_t queue = static_cast<uint64_t>(regs_[kQueueHigh / 4]) << 32 | regs_[kQueueLow / 4];
  uint32_t entries = regs_[kQueueSize / 4] / 8;
  if (!queue || !entries || !arena_->dma_ok(queue, static_cast<uint64_t>(entries) * 8)) return;
  if (write_index_ >= entries) write_index_ = 0;
  uint64_t entry = (cdb & ~uint64_t{0x1F}) | static_cast<uint64_t>(phase_) << 4 | (error ? 4u : 0u);
  auto* slot = static_cast<uint8_t*>(arena_->ptr(queue + static_cast<uint64_t>(write_index_) * 8));
  __atomic_store_n(reinterpret_cast<uint64_t*>(slot), entry, __ATOMIC_RELEASE);
  if (++write_index_ == entries) {
    write_index_ = 0;
    phase_ ^= 1;
  }
}

bool DmaEngine::resolve_one(uint64_t address, uint64_t length, int space, std::vector<Segment>* out) {
  if (!length) return true;
  if (space == kSpaceModule) {
    if (address < memory_phys_ || address - memory_phys_ > memory_size_ || length > memory_size_ - (address - memory_phys_))
      return false;
    out->push_back({static_cast<uint8_t*>(arena_->ptr(address)), length, true, address - memory_phys_});
    return true;
  }
  if (space != kSpaceHost) return false;
  // Host memory: only what the arena lets a device reach; the module's own
  // window is reached through its space.
  if (!arena_->dma_ok(address, length) || arena_->in_memory_window(address, length)) return false;
  out->push_back({static_cast<uint8_t*>(arena_->ptr(address)), length, false, 0});
  return true;
}

bool DmaEngine::resolve(const uint8_t* d, uint64_t length, std::vector<Segment>* out) {
  out->clear();
  uint64_t address = static_cast<uint64_t>(get32(d + 4)) << 32 | get32(d);
  uint32_t dlen = get32(d + 8);
  uint8_t flags = d[15];
  if (!(flags & kFlagList)) {
    if (dlen < length) return false;
    return resolve_one(address, length, flags & 0x0F, out);
  }
  if (dlen % 16 || !dlen || !arena_->dma_ok(address, dlen)) return false;
  const auto* list = static_cast<const uint8_t*>(arena_->ptr(address));
  uint64_t left = length;
  for (uint32_t i = 0; i < dlen / 16 && left; ++i) {
    const uint8_t* e = list + 16 * i;
    uint64_t a = static_cast<uint64_t>(get32(e + 4)) << 32 | get32(e);
    uint64_t n = std::min<uint64_t>(get32(e + 8), left);
    if (!resolve_one(a, n, e[15] & 0x0F, out)) return false;
    left -= n;
    if (e[15] & kFlagLast) break;
  }
  return left == 0;
}

bool DmaEngine::poisoned(const Segment& s, uint64_t from, uint64_t n) {
  if (!s.module || memory_faults_.poisoned.empty()) return false;
  auto it = memory_faults_.poisoned.lower_bound(s.offset + from);
  if (it == memory_faults_.poisoned.end() || *it >= s.offset + from + n) return false;
  uncorrectable_.push_back(static_cast<uint32_t>(*it));
  return true;
}

void DmaEngine::read_segment(const Segment& s, uint64_t from, uint8_t* to, uint64_t n) {
  if (s.module && memory_fd_ >= 0) {
    uint64_t at = memory_file_off_ + s.offset + from;
    while (n) {
      ssize_t got = ::pread(memory_fd_, to, n, static_cast<off_t>(at));
      if (got <= 0) break;  // cannot happen within the sized file: the rest through the mapping
      to += got;
      at += static_cast<uint64_t>(got);
      from += static_cast<uint64_t>(got);
      n -= static_cast<uint64_t>(got);
    }
  }
  if (n) memcpy(to, s.p + from, n);
}

void DmaEngine::write_segment(const Segment& s, uint64_t at, const uint8_t* from, uint64_t n) {
  if (s.module && memory_fd_ >= 0) {
    uint64_t file_at = memory_file_off_ + s.offset + at;
    while (n) {
      ssize_t put = ::pwrite(memory_fd_, from, n, static_cast<off_t>(file_at));
      if (put <= 0) break;
      from += put;
      file_at += static_cast<uint64_t>(put);
      at += static_cast<uint64_t>(put);
      n -= static_cast<uint64_t>(put);
    }
  }
  if (n) memcpy(s.p + at, from, n);
}

bool DmaEngine::punch_zeros(const Segment& s, uint64_t at, uint64_t n) {
  if (memory_fd_ < 0) return false;
  return ::fallocate(memory_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                     static_cast<off_t>(memory_file_off_ + s.offset + at), static_cast<off_t>(n)) == 0;
}

bool DmaEngine::gather(const std::vector<Segment>& segs, uint8_t* to, uint64_t n) {
  for (const Segment& s : segs) {
    if (!n) break;
    uint64_t k = std::min(n, s.length);
    if (poisoned(s, 0, k)) return false;
    read_segment(s, 0, to, k);
    to += k;
    n -= k;
  }
  return true;
}

void DmaEngine::scatter(const std::vector<Segment>& segs, const uint8_t* from, uint64_t n) {
  for (const Segment& s : segs) {
    if (!n) break;
    uint64_t k = std::min(n, s.length);
    write_segment(s, 0, from, k);
    from += k;
    n -= k;
  }
}

bool DmaEngine::fill_or_check(uint8_t opcode, uint64_t first, uint64_t second, bool inverted,
                              const std::vector<Segment>& d, uint64_t length) {
  bool check = opcode == 0x40 || opcode == 0x83;
  bool lfsr = opcode == 0x83 || opcode == 0x84;
  // A check reads every byte first: a poisoned one fails it whatever the data.
  if (check) {
    uint64_t n = length;
    for (const Segment& s : d) {
      if (!n) break;
      uint64_t k = std::min(n, s.length);
      if (poisoned(s, 0, k)) return false;
      n -= k;
    }
  }
  constexpr uint64_t kPiece = 64 << 10;  // a multiple of the 16-byte row
  auto& want = scratch_[0];
  auto& have = scratch_[1];
  want.resize(kPiece);
  if (check) have.resize(kPiece);
  if (!lfsr)
    for (uint64_t i = 0; i < kPiece; i += 16) {
      memcpy(&want[i], &first, 8);
      memcpy(&want[i + 8], &second, 8);
    }
  // Zeros written to the module's memory give its pages back instead.
  bool zeros = !lfsr && !first && !second;
  LfsrStream stream(first, second, inverted);
  size_t seg = 0;
  uint64_t seg_off = 0;
  for (uint64_t done = 0; done < length;) {
    uint64_t piece = std::min(kPiece, length - done);
    if (lfsr) stream.next(reinterpret_cast<uint32_t*>(want.data()), piece / 4);
    // The piece goes over as many segments as it spans.
    for (uint64_t k = 0; k < piece && seg < d.size();) {
      uint64_t n = std::min(piece - k, d[seg].length - seg_off);
      if (check) {
        read_segment(d[seg], seg_off, have.data(), n);
        if (memcmp(have.data(), want.data() + k, n) != 0) return false;
      } else if (!(zeros && d[seg].module && punch_zeros(d[seg], seg_off, n))) {
        write_segment(d[seg], seg_off, want.data() + k, n);
      }
      k += n;
      if ((seg_off += n) == d[seg].length) ++seg, seg_off = 0;
    }
    done += piece;
  }
  return true;
}

void DmaEngine::copy(const std::vector<Segment>& to, const std::vector<Segment>& from, uint64_t n) {
  size_t ti = 0, fi = 0;
  uint64_t to_off = 0, from_off = 0;
  while (n && ti < to.size() && fi < from.size()) {
    uint64_t k = std::min({n, to[ti].length - to_off, from[fi].length - from_off});
    if (from[fi].module && !to[ti].module)
      read_segment(from[fi], from_off, to[ti].p + to_off, k);
    else if (to[ti].module && !from[fi].module)
      write_segment(to[ti], to_off, from[fi].p + from_off, k);
    else
      memmove(to[ti].p + to_off, from[fi].p + from_off, k);
    n -= k;
    if ((to_off += k) == to[ti].length) ++ti, to_off = 0;
    if ((from_off += k) == from[fi].length) ++fi, from_off = 0;
  }
}

void DmaEngine::apply_stuck() {
  if (!arena_) return;
  for (auto [offset, bit] : memory_faults_.stuck)
    if (offset < memory_size_) static_cast<uint8_t*>(arena_->ptr(memory_phys_ + offset))[0] |= static_cast<uint8_t>(1u << bit);
}

bool DmaEngine::read_memory(uint64_t offset, uint64_t count, std::vector<uint8_t>* out) {
  if (!arena_ || offset > memory_size_ || count > memory_size_ - offset) return false;
  apply_stuck();
  const auto* p = static_cast<const uint8_t*>(arena_->ptr(memory_phys_ + offset));
  out->assign(p, p + count);
  return true;
}

bool DmaEngine::run_cdb(const uint8_t* cdb) {
  uint64_t length = cdb[0] | cdb[1] << 8 | static_cast<uint32_t>(cdb[2]) << 16;
  uint8_t opcode = cdb[3];
  unsigned nsrc = cdb[6] & 0x0F;
  bool inverted = cdb[6] & 0x20;
  const uint8_t* dest1 = cdb + 32;
  const uint8_t* dest2 = cdb + 48;
  auto source = [&](unsigned i) { return cdb + 64 + 16 * i; };
  uint64_t first = get64(cdb + 48), second = get64(cdb + 56);
  std::vector<Segment> d, d2, s;
  auto& a = scratch_[0];
  auto& b = scratch_[1];

  switch (opcode) {
    case 0x00: {
      // No destination; a source given is read (and its errors reported).
      uint32_t slen = get32(source(0) + 8);
      if (!slen && !(source(0)[15] & kFlagList)) return true;
      uint64_t n = std::min<uint64_t>(length ? length : slen, slen ? slen : length);
      if (!resolve(source(0), n, &s)) return false;
      a.resize(n);
      return gather(s, a.data(), n);
    }
    case 0x01:
    case 0x05: {
      if (!resolve(source(0), length, &s) || !resolve(dest1, length, &d)) return false;
      if (opcode == 0x05 && !resolve(dest2, length, &d2)) return false;
      for (const Segment& x : s)
        if (poisoned(x, 0, x.length)) return false;
      copy(d, s, length);
      if (opcode == 0x05) copy(d2, s, length);
      if (faults_.miscopy > 0 && length) {
        --faults_.miscopy;
        d[0].p[0] ^= 0xFF;
      }
      return true;
    }
    case 0x40:
    case 0x50:
    case 0x83:
    case 0x84: {
      if (length % 16 || !resolve(dest1, length, &d)) return false;
      return fill_or_check(opcode, first, second, inverted, d, length);
    }
    case 0x60:
    case 0x68: {
      if (!nsrc || nsrc > 8 || (opcode == 0x68 && nsrc != 2)) return false;
      // Destination 1 (and 2) = the sources weighted by their row of
      // coefficients; only 0 (left out) and 1 are known.
      a.assign(length, 0);
      if (opcode == 0x68) b.assign(length, 0);
      auto& t = scratch_[2];
      t.resize(length);
      for (unsigned i = 0; i < nsrc; ++i) {
        uint8_t c1 = cdb[16 + i], c2 = cdb[24 + i];
        if (c1 > 1 || (opcode == 0x68 && c2 > 1)) return false;
        if (!c1 && !(opcode == 0x68 && c2)) continue;
        if (!resolve(source(i), length, &s) || !gather(s, t.data(), length)) return false;
        for (uint64_t k = 0; k < length; ++k) {
          if (c1) a[k] ^= t[k];
          if (opcode == 0x68 && c2) b[k] ^= t[k];
        }
      }
      if (!resolve(dest1, length, &d)) return false;
      if (opcode == 0x68 && !resolve(dest2, length, &d2)) return false;
      scatter(d, a.data(), length);
      if (opcode == 0x68) scatter(d2, b.data(), length);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zksim
