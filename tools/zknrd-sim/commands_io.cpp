// The simulator's data commands: blocks of a seed's pattern written to a
// device, read back as a digest, or read and compared with the pattern,
// each through the SCSI midlayer as a host sends them (READ and WRITE of
// 10 bytes, or 16 where the range needs it, at most kBlocksPerCommand
// blocks a command).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "code_names.h"
#include "io_pattern.h"
#include "kernel/scsi.h"
#include "management_client.h"
#include "simulator.h"

namespace zkhost {

// Turns a typed range of blocks into SCSI reads and writes on a simulated device. A command's
// words go through parse_range, which has parse_target look up the host; the range is then cut
// into pieces, rw_cdb builds the CDB of each, and good reports a piece that failed. Pieces run in
// rising LBA order and the first failure ends the command, so a failed write leaves its earlier
// pieces written. Reading and checking share read_range and differ only in the callback that sees
// each block.
bool parse_target(Simulator& sim, const std::string& s, Target* t, std::ostream& out) {
  unsigned h, c, i, l;
  char tail;
  // The %c catches trailing text: "0:0:1:0x" converts five items, not four, and is refused.
  if (sscanf(s.c_str(), "%u:%u:%u:%u%c", &h, &c, &i, &l, &tail) != 4) return false;
  for (Scsi_Host* x : sim.kernel().scsi().hosts())
    if (x->host_no == h) t->host = x;
  // A well-formed address with an unknown host still returns true, with t->host null, so the
  // caller can tell it from a syntax error. This relies on t->host being null on entry.
  if (!t->host) out << "error: no host " << h << "\n";
  t->channel = c;
  t->id = i;
  t->lun = l;
  return true;
}

std::vector<uint8_t> rw_cdb(bool write, uint64_t lba, uint32_t blocks) {
  std::vector<uint8_t> cdb;
  // The 10-byte form holds a 32-bit LBA and a 16-bit count. With 1024 blocks, LBA 0xFFFFFBFF ends
  // at 0xFFFFFFFF and still fits; LBA 0xFFFFFC00 ends at 0x100000000 and takes the 16-byte form.
  if (lba + blocks <= 0xFFFFFFFFull && blocks <= 0xFFFF) {
    cdb.assign(10, 0);
    cdb[0] = write ? 0x2A : 0x28;
    // CDB fields are big-endian: LBA 0x12345678 is stored as 12 34 56 78 in bytes 2 to 5.
    for (int b = 0; b < 4; ++b) cdb[2 + b] = static_cast<uint8_t>(lba >> (24 - 8 * b));
    cdb[7] = static_cast<uint8_t>(blocks >> 8);
    cdb[8] = static_cast<uint8_t>(blocks);
  } else {
    cdb.assign(16, 0);
    cdb[0] = write ? 0x8A : 0x88;
    for (int b = 0; b < 8; ++b) cdb[2 + b] = static_cast<uint8_t>(lba >> (56 - 8 * b));
    for (int b = 0; b < 4; ++b) cdb[10 + b] = static_cast<uint8_t>(blocks >> (24 - 8 * b));
  }
  return cdb;
}

namespace {

// Small enough for the 16-bit count of a 10-byte CDB, so in this file only the LBA can force the
// 16-byte form.
constexpr uint32_t kBlocksPerCommand = 1024;
constexpr uint64_t kMostBlocks = 1ull << 32;

// Reports a command that did not complete with good status; false then.
bool good(const zkplat::ScsiResult& r, uint64_t lba, std::ostream& out) {
  // A result of 0 means both the SCSI status and the host byte are clear; completion is tested
  // apart because a command that never finished has no status to report.
  if (r.completed && r.result == 0) return true;
  char b[96];
  if (!r.completed) {
    snprintf(b, sizeof b, "error: not completed at lba %" PRIu64 "%s%s\n", lba, r.timed_out ? " (timed out)" : "",
             r.offline ? " (device offline)" : "");
    out << b;
    return false;
  }
  snprintf(b, sizeof b, "error: status 0x%02x host 0x%02x at lba %" PRIu64, static_cast<unsigned>(r.result & 0xFF),
           static_cast<unsigned>(host_byte(r.result)), lba);
  out << b;
  if (host_byte(r.result)) out << " (" << host_byte_meaning(host_byte(r.result)) << ")";
  if (!r.sense.empty()) {
    out << " sense ";
    // At most 18 sense bytes are printed, the length of plain fixed-format sense, while
    // sense_meaning gets all of them.
    for (size_t i = 0; i < r.sense.size() && i < 18; ++i) {
      snprintf(b, sizeof b, "%02x", r.sense[i]);
      out << b;
    }
    out << sense_meaning(r.sense);
  }
  out << "\n";
  return false;
}

// Words 1-3 of a data command; false (after the usage line) when they do not parse.
bool parse_range(Simulator& sim, const SimArgs& a, size_t words, Target* t, uint64_t* lba, uint64_t* count,
                 uint64_t* seed, const char* usage, std::ostream& out) {
  // The word count is settled before a[2], a[3] and a[4] are indexed. Commands with four words
  // have no seed, and theirs is set to 0.
  if (a.size() != words) {
    out << usage;
    return false;
  }
  auto l = parse_count(a[2], UINT64_MAX, 0);
  auto c = parse_count(a[3], kMostBlocks, 0);
  std::optional<uint64_t> s = words == 5 ? parse_count(a[4], UINT64_MAX, 0) : std::optional<uint64_t>(0);
  // The last test catches wraparound: LBA 0xFFFFFFFFFFFFFFFF with COUNT 1 sums to 0, which is
  // below the LBA, and is refused.
  if (!l || !c || *c == 0 || !s || *l + *c < *l) {
    out << usage;
    return false;
  }
  if (!parse_target(sim, a[1], t, out)) {
    out << usage;
    return false;
  }
  // parse_target has already named the missing host, so the usage line is not added. The number
  // outputs are set only on success.
  if (!t->host) return false;
  *lba = *l;
  *count = *c;
  *seed = *s;
  return true;
}

// Reads [lba, lba + count) a command at a time; `each` sees every block.
template <typename Each>
bool read_range(Simulator& sim, const Target& t, uint64_t lba, uint64_t count, std::ostream& out, Each each) {
  // A count of 2500 goes out as 1024, 1024 and 452 blocks. False means either a failed command,
  // already reported by good, or a callback that asked to stop.
  for (uint64_t done = 0; done < count;) {
    uint32_t n = static_cast<uint32_t>(count - done < kBlocksPerCommand ? count - done : kBlocksPerCommand);
    auto r = sim.kernel().scsi().execute(t.host, t.channel, t.id, t.lun, rw_cdb(false, lba + done, n),
                                         DMA_FROM_DEVICE, {}, n * static_cast<unsigned>(kIoBlockBytes));
    if (!good(r, lba + done, out)) return false;
    for (uint32_t b = 0; b < n; ++b)
      if (!each(lba + done + b, r.data.data() + b * kIoBlockBytes)) return false;
    done += n;
  }
  return true;
}

const SimCommand write_cmd(
    "write", "write H:C:T:L LBA COUNT SEED: write COUNT blocks of the seed's pattern from LBA through the midlayer",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      Target t;
      uint64_t lba, count, seed;
      if (!parse_range(sim, a, 5, &t, &lba, &count, &seed, "error: usage: write H:C:T:L LBA COUNT SEED\n", out))
        return;
      std::vector<uint8_t> data;
      for (uint64_t done = 0; done < count;) {
        uint32_t n = static_cast<uint32_t>(count - done < kBlocksPerCommand ? count - done : kBlocksPerCommand);
        // Resized for each piece so that a shorter last piece sends exactly the bytes its CDB asks
        // for.
        data.resize(n * kIoBlockBytes);
        // Each block is made from the seed and its own LBA, not its place in the command, so check
        // can start anywhere inside a written range.
        for (uint32_t b = 0; b < n; ++b) io_pattern_block(seed, lba + done + b, data.data() + b * kIoBlockBytes);
        auto r = sim.kernel().scsi().execute(t.host, t.channel, t.id, t.lun, rw_cdb(true, lba + done, n),
                                             DMA_TO_DEVICE, data, 0);
        if (!good(r, lba + done, out)) return;
        done += n;
      }
      out << "wrote " << count << " blocks\n";
    });

const SimCommand read_cmd("read", "read H:C:T:L LBA COUNT: read COUNT blocks from LBA and print their digest",
                          [](Simulator& sim, const SimArgs& a, std::ostream& out) {
                            Target t;
                            uint64_t lba, count, seed;
                            if (!parse_range(sim, a, 4, &t, &lba, &count, &seed,
                                             "error: usage: read H:C:T:L LBA COUNT\n", out))
                              return;
                            // The digest of no bytes is the starting value; each block's digest
                            // then takes the previous one as its third argument, which makes the
                            // result independent of how the range is cut into commands.
                            uint64_t h = io_digest(nullptr, 0);
                            bool ok = read_range(sim, t, lba, count, out, [&](uint64_t, const uint8_t* block) {
                              h = io_digest(block, kIoBlockBytes, h);
                              return true;
                            });
                            if (!ok) return;
                            char b[64];
                            snprintf(b, sizeof b, "read %" PRIu64 " blocks digest %016" PRIx64 "\n", count, h);
                            out << b;
                          });

const SimCommand check_cmd(
    "check", "check H:C:T:L LBA COUNT SEED: read COUNT blocks from LBA and compare them with the seed's pattern",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      Target t;
      uint64_t lba, count, seed;
      if (!parse_range(sim, a, 5, &t, &lba, &count, &seed, "error: usage: check H:C:T:L LBA COUNT SEED\n", out))
        return;
      uint8_t expected[kIoBlockBytes];
      bool matched = read_range(sim, t, lba, count, out, [&](uint64_t at, const uint8_t* block) {
        io_pattern_block(seed, at, expected);
        // Whole blocks are compared first, and the byte search runs only on a difference. It
        // reports the first differing byte and returns false, which also stops the remaining
        // reads.
        if (std::memcmp(block, expected, kIoBlockBytes) == 0) return true;
        for (size_t i = 0; i < kIoBlockBytes; ++i) {
          if (block[i] == expected[i]) continue;
          char b[128];
          snprintf(b, sizeof b, "mismatch at lba %" PRIu64 " byte %zu: expected 0x%02x got 0x%02x\n", at, i,
                   expected[i], block[i]);
          out << b;
          return false;
        }
        return true;
      });
      if (matched) out << "check ok " << count << " blocks\n";
    });

}  // namespace

}  // namespace zkhost
