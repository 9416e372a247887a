// The cache module's NAND flash: two devices (chip enables CE1 and CE2) of
// 4096 blocks, each block 64 pages of 4096 data bytes and 128 spare bytes.
// A block is bad when the first spare byte of its first page (column 4096)
// reads 0; an erased page reads all ones.
//
// Storage: with a file (`cache-flash.img` in the data directory) the pages
// lie in device, block and page order, 4224 bytes each, as the flash holds
// them, followed by one state byte per page (0 erased, 1 programmed, bit 7
// on a block's first page: the block is bad and refuses erase and program).
// The file is sparse: an erase punches its block out, and a page never
// programmed takes no room. Without a file the programmed pages live in
// memory. A write the file refuses (a full file system, a file-size limit)
// fails the program or erase that made it, as a worn block's would; the
// first is said on standard error, once, and kept for failure(). The state
// kept in memory is the file's, so a later start finds what this one had.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zksim {

class NandFlash {
 public:
  static constexpr uint32_t kDevices = 2;
  static constexpr uint32_t kBlocks = 4096;
  static constexpr uint32_t kPagesPerBlock = 64;
  static constexpr uint32_t kPageData = 4096;
  static constexpr uint32_t kSpare = 128;
  static constexpr uint32_t kPageBytes = kPageData + kSpare;
  static constexpr uint32_t kPages = kDevices * kBlocks * kPagesPerBlock;
  static constexpr uint64_t kDataBytes = static_cast<uint64_t>(kPages) * kPageBytes;

  NandFlash() = default;
  ~NandFlash();
  NandFlash(const NandFlash&) = delete;
  NandFlash& operator=(const NandFlash&) = delete;

  // Keeps the flash in this file from now on (made when missing); false when
  // it cannot be made. The flash held in memory until then is dropped.
  bool open(const std::string& path);
  const std::string& path() const { return path_; }

  // Device 0 (CE1) or 1 (CE2). Page operations false on a bad or worn block
  // or an address outside the flash.
  bool erase(uint32_t device, uint32_t block);
  // Programs bytes from `column` on: bits only go from 1 to 0.
  bool program(uint32_t device, uint32_t block, uint32_t page, uint32_t column, const uint8_t* data, uint32_t length);
  void read(uint32_t device, uint32_t block, uint32_t page, uint32_t column, uint8_t* out, uint32_t length) const;

  // A bad block as the factory marks it (marker 0, refuses erase and program).
  void mark_bad(uint32_t device, uint32_t block);
  // Bad as the factory marked it, or worn out.
  bool bad(uint32_t device, uint32_t block) const;
  bool programmed(uint32_t device, uint32_t block, uint32_t page) const;
  // The first move the file refused, in words; empty while none was.
  std::string failure() const { return failure_; }
  // A block worn out in use: from now on its erase and the program of its
  // data fail (its marker, in the spare area, still takes a program). Its
  // marker stays as it was until someone writes it.
  void wear_out(uint32_t device, uint32_t block) { worn_.insert(index(device, block, 0)); }

 private:
  static uint32_t index(uint32_t device, uint32_t block, uint32_t page) {
    return (device * kBlocks + block) * kPagesPerBlock + page;
  }
  static bool valid(uint32_t device, uint32_t block, uint32_t page) {
    return device < kDevices && block < kBlocks && page < kPagesPerBlock;
  }
  void page_bytes(uint32_t idx, uint8_t* out) const;
  bool store_page(uint32_t idx, const uint8_t* bytes);
  bool set_state(uint32_t idx, uint8_t state);
  void refused(const char* what, uint64_t offset, int err) const;
  bool worn(uint32_t device, uint32_t block) const { return worn_.count(index(device, block, 0)) != 0; }

  std::string path_;
  int fd_ = -1;
  std::vector<uint8_t> state_ = std::vector<uint8_t>(kPages, 0);
  std::map<uint32_t, std::vector<uint8_t>> pages_;  // without a file
  std::set<uint32_t> worn_;
  mutable std::string failure_;
};

}  // namespace zksim
