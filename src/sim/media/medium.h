// Block storage for one drive: memory (sparse) or a sparse file, with
// injectable media errors.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/drive_speed.h"

namespace zksim {

// Pieces of memory that together hold a run of blocks, in order: a piece
// may end inside a block (a host's scatter-gather list, say).
using Pieces = std::span<const std::span<uint8_t>>;

// Adds n bytes at p to the end of a list of pieces, as part of the last
// piece when they follow it in memory.
inline void add_piece(std::vector<std::span<uint8_t>>& pieces, uint8_t* p, size_t n) {
  if (!pieces.empty() && pieces.back().data() + pieces.back().size() == p)
    pieces.back() = {pieces.back().data(), pieces.back().size() + n};
  else
    pieces.emplace_back(p, n);
}

struct IoResult {
  bool ok = true;
  uint64_t bad_lba = 0;  // first block that failed, when !ok
};

class Medium {
 public:
  // ReadError stays until the fault is cleared, whatever is written there
  // (a block the drive cannot reallocate); ReadErrorUntilWritten is healed
  // by a write of the block (a drive that reallocates it on the write).
  enum class Fault { ReadError, WriteError, Both, ReadErrorUntilWritten };

  Medium(uint64_t blocks, uint32_t block_size) : blocks_(blocks), block_size_(block_size) {}
  virtual ~Medium() = default;

  uint64_t blocks() const { return blocks_; }
  uint32_t block_size() const { return block_size_; }
  uint64_t bytes() const { return blocks_ * block_size_; }

  // Reads or writes count blocks at lba. A range past the end fails at the
  // first block beyond it; an injected error fails at the first bad block
  // and moves no data of that block or beyond.
  IoResult read(uint64_t lba, uint64_t count, void* buf);
  IoResult write(uint64_t lba, uint64_t count, const void* buf);
  // The same, moving the blocks straight to or from the pieces, which hold
  // at least count blocks (a read fills them from the start).
  IoResult read(uint64_t lba, uint64_t count, Pieces to);
  IoResult write(uint64_t lba, uint64_t count, Pieces from);

  void inject(uint64_t lba, uint64_t count, Fault fault);
  // The block reads back with one bit flipped (bit 0 of its first byte),
  // status good, until the faults are cleared; writes store what they are
  // given.
  void corrupt(uint64_t lba);
  void clear_faults();
  size_t fault_count() const;

  // How long the drive over this medium takes to move its blocks (instant
  // unless the machine gives it a speed).
  DriveMechanism& mechanism() { return mechanism_; }
  const DriveMechanism& mechanism() const { return mechanism_; }

 protected:
  // Move len bytes; return how many moved before the store refused the
  // rest (len when all did).
  virtual uint64_t do_read(uint64_t offset, uint64_t len, void* buf) = 0;
  virtual uint64_t do_write(uint64_t offset, uint64_t len, const void* buf) = 0;

 private:
  IoResult check(uint64_t lba, uint64_t count, bool write) const;
  void heal(uint64_t lba, uint64_t count);
  uint64_t blocks_;
  uint32_t block_size_;
  mutable std::mutex fault_mu_;
  std::map<uint64_t, std::pair<uint64_t, Fault>> faults_;  // lba -> (count, fault)
  std::set<uint64_t> corrupt_;  // blocks read back with a flipped bit
  DriveMechanism mechanism_;
};

// Sparse memory: untouched chunks read as zeros.
class MemoryMedium : public Medium {
 public:
  MemoryMedium(uint64_t blocks, uint32_t block_size = 512) : Medium(blocks, block_size) {}
  size_t resident_chunks() const;

 protected:
  uint64_t do_read(uint64_t offset, uint64_t len, void* buf) override;
  uint64_t do_write(uint64_t offset, uint64_t len, const void* buf) override;

 private:
  static constexpr uint64_t kChunk = 64 * 1024;
  // Chunks are found through tables of kTableChunks (256 MiB of the
  // medium each): a copy finds its chunk with two loads instead of a walk
  // of a hash bucket, and a sparse medium of any size keeps few tables.
  static constexpr uint64_t kTableChunks = 4096;
  using Table = std::array<std::unique_ptr<uint8_t[]>, kTableChunks>;
  // The chunk's memory, or null (reads as zeros) while it was never written.
  uint8_t* find(uint64_t chunk) const;
  // Makes a chunk that was never written; its memory is not cleared (the
  // writer clears what it does not cover).
  uint8_t* make(uint64_t chunk);
  Table* table(uint64_t index) const;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::unique_ptr<Table>> tables_;
  mutable std::pair<uint64_t, Table*> last_{UINT64_MAX, nullptr};  // the table used last
  size_t resident_ = 0;
};

// A sparse file: a drive image that survives the process.
class FileMedium : public Medium {
 public:
  // Opens path, or creates it with the given number of blocks. An image
  // that already holds data keeps its own size whatever is asked (its whole
  // blocks; bytes beyond the last whole block are left alone): a drive
  // image is never cut, nor grown. Throws std::runtime_error, with the
  // reason, when the image cannot be opened or sized.
  FileMedium(const std::string& path, uint64_t blocks, uint32_t block_size = 512);
  ~FileMedium() override;
  const std::string& path() const { return path_; }
  // The first read or write the image refused (a full file system, a
  // file-size limit, an I/O error), said as standard error said it; empty
  // while none was. Such a move fails its block as a medium error.
  std::string failure() const;

 protected:
  uint64_t do_read(uint64_t offset, uint64_t len, void* buf) override;
  uint64_t do_write(uint64_t offset, uint64_t len, const void* buf) override;

 private:
  void refused(const char* what, uint64_t offset, int err);
  mutable std::mutex failure_mu_;
  std::string failure_;
  struct Image {
    int fd;
    uint64_t blocks;
  };
  static Image open_image(const std::string& path, uint64_t blocks, uint32_t block_size);
  FileMedium(const std::string& path, Image image, uint32_t block_size);
  std::string path_;
  int fd_ = -1;
};

// Parses "512M", "2G", "1048576" (bytes; units K, M, G, T with or without
// "iB") into bytes; 0 on error (no digits, a sign, an unknown unit, or more
// than 64 bits).
uint64_t parse_size(const std::string& text);

}  // namespace zksim
