// The cache module's DMA/XOR engine (register window 3) and the module's
// DDR memory as the engine and the tests see it.
//
// Registers (offsets within window 3):
//   0x00 / 0x04  bus address (low / high) of the first CDB; writing the low
//                word starts the engine there
//   0x10         CDB size (192)
//   0x18 / 0x1C  completion queue bus address (low / high)
//   0x20         completion queue size in bytes
//   0x2C         doorbell: the engine re-reads the link of the last CDB it
//                ran and follows the chain from there
//
// A CDB is 192 bytes: length (24 bits), opcode, size of the next CDB, the
// source count and the inverted-stream bit, the intermediate and XOR bits,
// the next CDB's bus address, two rows of coefficients, destination 1,
// destination 2 (or the 128-bit pattern or seed) and up to eight sources.
// A descriptor is {address low, address high, length, 3 bytes, flags}: low
// nibble of the flags the address space (0 host bus addresses, 2 module
// memory), 0x80 the descriptor names a list of such entries in host memory
// (length = entries x 16; 0x40 marks a list's last entry).
//
// Module memory is addressed by bus address: the memory BAR's address plus
// the offset. Host addresses must be ones the arena lets a device reach.
//
// Each CDB run ends with a completion entry (the CDB's address, bit 4 the
// phase of the queue's current pass, starting at 1 and flipping at each
// wrap, bit 2 an error) written in order into the completion queue.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace zkplat {
class Arena;
}

namespace zksim {

struct DmaFaults {
  int error_next = 0;  // the next N CDBs complete with the error bit, doing nothing
  int miscopy = 0;     // the next N moves (opcodes 0x01, 0x05) corrupt the first byte they write
};

// Faults of the module's DDR memory as the engine meets them.
struct ModuleMemoryFaults {
  std::set<uint64_t> poisoned;                   // offsets whose reads are uncorrectable
  std::vector<std::pair<uint64_t, int>> stuck;  // (offset, bit) stuck at 1
};

class DmaEngine {
 public:
  static constexpr uint64_t kCdbSize = 192;

  // The arena that holds host memory and the module's memory window.
  void attach(zkplat::Arena* arena, uint64_t memory_phys, uint64_t memory_size);
  uint64_t memory_phys() const { return memory_phys_; }
  uint64_t memory_size() const { return memory_size_; }

  uint32_t read(uint64_t offset) const;
  // Runs what the write starts. The result says whether completion entries
  // were written; uncorrectable() then lists the module offsets whose reads
  // failed (each to be reported by the memory controller).
  bool write(uint64_t offset, uint32_t value);
  std::vector<uint32_t> take_uncorrectable();

  DmaFaults& faults() { return faults_; }
  ModuleMemoryFaults& memory_faults() { return memory_faults_; }
  // Forces every stuck bit into the memory (after the faults change).
  void apply_stuck();

  // The module's memory as it holds it (stuck bits applied), or false for
  // a range outside it.
  bool read_memory(uint64_t offset, uint64_t count, std::vector<uint8_t>* out);

  uint64_t cdbs_taken() const { return taken_; }
  uint64_t cdbs_completed() const { return completed_; }
  uint64_t cdbs_failed() const { return failed_; }

 private:
  struct Segment {
    uint8_t* p;
    uint64_t length;
    bool module;
    uint64_t offset;  // module offset of p when module
  };
  // Moves bytes of a segment: the module's memory through its file (the
  // memory test goes over all of it at every boot, and the pages a model
  // touches through the mapping are each a cost to the host), host memory
  // directly.
  void read_segment(const Segment& s, uint64_t from, uint8_t* to, uint64_t n);
  void write_segment(const Segment& s, uint64_t at, const uint8_t* from, uint64_t n);
  // Zeros n bytes of a module segment by freeing them in the file; false
  // when the file cannot.
  bool punch_zeros(const Segment& s, uint64_t at, uint64_t n);
  // Fills or checks `length` bytes of the segments with a generated stream
  // (the pattern or the LFSR stream), a piece at a time.
  bool fill_or_check(uint8_t opcode, uint64_t first, uint64_t second, bool inverted, const std::vector<Segment>& d,
                     uint64_t length);
  // One CDB; false when it failed.
  bool run_cdb(const uint8_t* cdb);
  void follow(uint64_t start);
  void complete(uint64_t cdb, bool error);
  // The segments a descriptor names, limited to `length` bytes; false for
  // an address the engine cannot reach or a list shorter than the length.
  bool resolve(const uint8_t* descriptor, uint64_t length, std::vector<Segment>* out);
  bool resolve_one(uint64_t address, uint64_t length, int space, std::vector<Segment>* out);
  // Gathers / scatters `n` bytes of the segments into / from a buffer; a
  // read of a poisoned offset fails.
  bool gather(const std::vector<Segment>& s, uint8_t* to, uint64_t n);
  void scatter(const std::vector<Segment>& s, const uint8_t* from, uint64_t n);
  void copy(const std::vector<Segment>& to, const std::vector<Segment>& from, uint64_t n);
  bool poisoned(const Segment& s, uint64_t from, uint64_t n);
  void stuck_in(const std::vector<Segment>& s);

  zkplat::Arena* arena_ = nullptr;
  uint64_t memory_phys_ = 0, memory_size_ = 0;
  uint32_t regs_[0x40 / 4] = {};
  uint64_t last_cdb_ = 0;   // the CDB run last; its link is read at each doorbell
  uint32_t write_index_ = 0;
  uint32_t phase_ = 1;
  uint64_t taken_ = 0, completed_ = 0, failed_ = 0;
  DmaFaults faults_;
  ModuleMemoryFaults memory_faults_;
  std::vector<uint32_t> uncorrectable_;
  std::vector<uint8_t> scratch_[3];
  int memory_fd_ = -1;           // the file behind the module's memory
  uint64_t memory_file_off_ = 0;  // the memory's start in it
};

// The four-lane stream of the LFSR operations: word 4j + l is lane l's j-th
// value, lane l starting at its seed (lanes 0-1 the first 64-bit seed word,
// 2-3 the second, little-endian); next = (x >> 1) | ((b0^b1^b2^b22) << 31).
void lfsr_stream(uint64_t first, uint64_t second, bool inverted, uint32_t* words, uint64_t count);

// The same stream made a piece at a time: each call goes on where the last
// one ended (a piece of a multiple of four words keeps the lanes in step).
class LfsrStream {
 public:
  LfsrStream(uint64_t first, uint64_t second, bool inverted);
  void next(uint32_t* words, uint64_t count);

 private:
  uint32_t lane_[4];
  uint32_t invert_;
  unsigned at_ = 0;  // the lane of the next word
};

}  // namespace zksim
