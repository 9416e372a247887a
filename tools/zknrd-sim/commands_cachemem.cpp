// Simulator commands of the cache module's DDR memory and DMA/XOR engine:
// the memory as the device holds it, its faults, and the engine's faults.
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "number.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Upper limit for COUNT, which bounds the buffer and the length of the line one command prints.
constexpr uint64_t kMaxShown = 65536;

// The cache keeps a 2048-byte configuration area at the start of the
// module's memory (its signature text at 8), then one 12-byte status record
// per line: the tag in bits 0-55 and the volume in bits 56-63 of a
// little-endian u64, then the u32 dirty mask.
void show_lines(zksim::CacheModuleRegisters* m, std::ostream& out) {
  // There is one record per 16384 bytes of module memory: 1 MiB makes 64 lines, whose records take
  // 768 bytes from offset 2048 on.
  constexpr uint64_t kRecords = 2048, kRecord = 12, kLineBytes = 16384;
  std::vector<uint8_t> bytes, sig;
  uint64_t lines = 0;
  // The size and both reads are taken in one with_dma call. If either read fails the result is
  // false, and nothing is decoded from the buffers.
  bool ok = m->with_dma([&](zksim::DmaEngine& e) {
    lines = e.memory_size() / kLineBytes;
    return e.read_memory(kRecords, lines * kRecord, &bytes) && e.read_memory(8, 4, &sig);
  });
  if (!ok) {
    out << "error: outside the module's memory\n";
    return;
  }
  char text[160];
  for (uint64_t l = 0; l < lines; ++l) {
    const uint8_t* r = bytes.data() + l * kRecord;
    uint64_t word = 0;
    uint32_t mask = 0;
    // Both loops start at the highest byte, so the little-endian fields come out right whatever
    // the host's byte order. Bytes 0-7 make the tag and volume word, bytes 8-11 the mask.
    for (int i = 7; i >= 0; --i) word = word << 8 | r[i];
    for (int i = 3; i >= 0; --i) mask = mask << 8 | r[8 + i];
    // A line without dirty bits is skipped, so an entirely clean cache prints just the signature.
    if (!mask) continue;
    // The top byte is the volume and the lower 56 bits are the tag: 0x0200000000001234 prints as
    // volume 2, tag 0x1234.
    snprintf(text, sizeof text, "line %llu volume %u tag 0x%llx dirty 0x%08x\n", static_cast<unsigned long long>(l),
             static_cast<unsigned>(word >> 56), static_cast<unsigned long long>(word & 0x00FFFFFFFFFFFFFFull), mask);
    out << text;
  }
  snprintf(text, sizeof text, "signature first word %02x %02x %02x %02x", sig[0], sig[1], sig[2], sig[3]);
  out << text;
  bool printable = true;
  // The bytes are added as text when all four are printable ASCII, so control characters do not
  // reach the terminal.
  for (uint8_t c : sig) printable &= c >= 0x20 && c < 0x7F;
  if (printable) out << " \"" << std::string(sig.begin(), sig.end()) << "\"";
  out << "\n";
}

// Prints the error itself when there is no module, so callers return on null without a message of
// their own.
zksim::CacheModuleRegisters* module_of(Simulator& sim, std::ostream& out) {
  zksim::CacheModuleRegisters* m = sim.machine().cache_registers();
  if (!m) out << "error: no cache module (start with --cache)\n";
  return m;
}

const SimCommand cachemem_cmd(
    "cachemem", "cachemem OFFSET [COUNT] | cachemem lines: bytes of the cache module's memory as the device holds them (16 by "
    "default), or the cache's status records with a dirty mask and the first word of its signature",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      zksim::CacheModuleRegisters* m = module_of(sim, out);
      if (!m) return;
      // This form is taken out first, as "lines" would otherwise be parsed as an offset.
      if (a.size() == 2 && a[1] == "lines") {
        show_lines(m, out);
        return;
      }
      uint64_t offset, count = 16;
      // OFFSET is required and COUNT stays 16 when left out. The limit is tested before the read,
      // so an oversized COUNT does not get as far as allocating a buffer.
      if (a.size() < 2 || a.size() > 3 || !number(a[1], &offset) || (a.size() == 3 && !number(a[2], &count)) ||
          count > kMaxShown) {
        out << "error: usage: cachemem OFFSET [COUNT] (at most 65536 bytes)\n";
        return;
      }
      std::vector<uint8_t> bytes;
      // The range is left to read_memory: its false comes back through with_dma and becomes the
      // error message.
      if (!m->with_dma([&](zksim::DmaEngine& e) { return e.read_memory(offset, count, &bytes); })) {
        out << "error: outside the module's memory\n";
        return;
      }
      static const char* kHex = "0123456789abcdef";
      std::string line;
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) line += ' ';
        line += kHex[bytes[i] >> 4];
        line += kHex[bytes[i] & 15];
      }
      out << line << "\n";
    });

const SimCommand cachemem_fault_cmd(
    "cachemem-fault",
    "cachemem-fault poison OFFSET | stuck OFFSET BIT | clear: an uncorrectable error where the DMA/XOR engine reads "
    "that byte of the module's memory, or a bit stuck at 1",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      const char* usage = "error: usage: cachemem-fault poison OFFSET | stuck OFFSET BIT(0-7) | clear\n";
      zksim::CacheModuleRegisters* m = module_of(sim, out);
      if (!m) return;
      uint64_t offset = 0, bit = 0;
      // The three forms differ in their second word, so past the check below exactly one of these
      // flags is true.
      bool poison = a.size() == 3 && a[1] == "poison" && number(a[2], &offset);
      bool stuck = a.size() == 4 && a[1] == "stuck" && number(a[2], &offset) && number(a[3], &bit) && bit < 8;
      bool clear = a.size() == 2 && a[1] == "clear";
      if (!poison && !stuck && !clear) {
        out << usage;
        return;
      }
      bool inside = m->with_dma([&](zksim::DmaEngine& e) {
        // The offset is tested before any fault is recorded, so a refused command changes nothing.
        // Clear has no offset and skips the test.
        if (!clear && offset >= e.memory_size()) return false;
        auto& f = e.memory_faults();
        if (clear) f = zksim::ModuleMemoryFaults{};
        if (poison) f.poisoned.insert(offset);
        if (stuck) {
          // The pair must be in the list before apply_stuck runs: the call takes no arguments and
          // so has just the recorded faults to go by.
          f.stuck.emplace_back(offset, static_cast<int>(bit));
          e.apply_stuck();
        }
        return true;
      });
      out << (inside ? "ok\n" : "error: outside the module's memory\n");
    });

const SimCommand dma_cmd(
    "dma",
    "dma error N | miscopy N | clear: the next N CDBs of the cache module's DMA/XOR engine complete with the error "
    "bit, or its next N moves corrupt what they write",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      zksim::CacheModuleRegisters* m = module_of(sim, out);
      if (!m) return;
      uint64_t n = 0;
      bool clear = a.size() == 2 && a[1] == "clear";
      // The limit keeps N well inside int for the casts below. Zero is accepted and sets the
      // chosen counter to 0.
      bool set = a.size() == 3 && (a[1] == "error" || a[1] == "miscopy") && number(a[2], &n) && n <= 1000000;
      if (!clear && !set) {
        out << "error: usage: dma error N | miscopy N | clear\n";
        return;
      }
      m->with_dma([&](zksim::DmaEngine& e) {
        // Clear resets the whole fault set, while the other forms write one counter each. An error
        // count and a miscopy count can therefore be pending together.
        if (clear) e.faults() = zksim::DmaFaults{};
        if (set && a[1] == "error") e.faults().error_next = static_cast<int>(n);
        if (set && a[1] == "miscopy") e.faults().miscopy = static_cast<int>(n);
      });
      out << "ok\n";
    });

}  // namespace

}  // namespace zkhost
