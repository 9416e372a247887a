/*
 * Saves the whole 1 MiB sectors of a file into NAND flash and puts them back. No sector map is
 * stored: both directions derive it afresh from the bad-block marks, so a restore finds the data
 * only if those marks give the same map as at backup time. Pages of zeros are not programmed, and
 * the restore leaves their ranges of the file untouched, so that file should already read as zeros
 * there.
 */
#include "cachemod/flash_backup.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zksim {

namespace {

constexpr uint32_t kDataSectors = 512, kReplacementFirst = 512, kReplacementEnd = 960;
constexpr uint64_t kSectorBytes = 1ull << 20;
constexpr uint32_t kPage = NandFlash::kPageData;
constexpr uint32_t kPagesPerSector = kSectorBytes / kPage;

bool sector_good(const NandFlash& flash, uint32_t sector) {
  for (uint32_t d = 0; d < NandFlash::kDevices; ++d)
    for (uint32_t b = sector * 2; b < sector * 2 + 2; ++b)
      if (flash.bad(d, b)) return false;
  return true;
}

// Where each data sector goes; kReplacementEnd when nowhere.
std::vector<uint32_t> sector_map(const NandFlash& flash, uint32_t sectors) {
  // Spares are handed out in ascending order and never reused. With sectors 5 and 9 bad and spare
  // 513 bad too, 5 goes to 512 and 9 to 514.
  std::vector<uint32_t> map(sectors, kReplacementEnd);
  uint32_t next = kReplacementFirst;
  for (uint32_t s = 0; s < sectors; ++s) {
    if (sector_good(flash, s)) {
      map[s] = s;
      continue;
    }
    while (next < kReplacementEnd && !sector_good(flash, next)) ++next;
    if (next < kReplacementEnd) map[s] = next++;
  }
  return map;
}

struct Place {
  uint32_t device, block, page;
};

// Consecutive pages rotate over two devices, then two blocks: page 7 of sector 3 lands on device
// 1, block 7, page 1.
Place place(uint32_t sector, uint32_t q) { return {q & 1, sector * 2 + ((q >> 1) & 1), q >> 2}; }

uint32_t sectors_of(uint64_t size) {
  // A partial last sector is dropped: 2.5 MiB gives 2.
  return static_cast<uint32_t>(std::min<uint64_t>(size / kSectorBytes, kDataSectors));
}

}  // namespace

FlashBackup backup_to_flash(NandFlash& flash, int fd, uint64_t size) {
  FlashBackup result;
  // A good block that cannot be erased would give back what it held.
  for (uint32_t d = 0; d < NandFlash::kDevices; ++d)
    for (uint32_t b = 0; b < kReplacementEnd * 2; ++b)
      if (!flash.bad(d, b) && !flash.erase(d, b)) result.complete = false;
  uint32_t sectors = sectors_of(size);
  auto map = sector_map(flash, sectors);
  static const uint8_t kZero[kPage] = {};
  std::vector<uint8_t> chunk(kSectorBytes);
  off_t end = static_cast<off_t>(uint64_t{sectors} * kSectorBytes);
  // Only the extents of the file that hold data, a sector at a time.
  for (off_t at = 0; at < end;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t sec = data / static_cast<off_t>(kSectorBytes) * static_cast<off_t>(kSectorBytes); sec < hole;
         sec += static_cast<off_t>(kSectorBytes)) {
      uint32_t s = static_cast<uint32_t>(sec / static_cast<off_t>(kSectorBytes));
      ssize_t got = ::pread(fd, chunk.data(), kSectorBytes, sec);
      if (got != static_cast<ssize_t>(kSectorBytes)) result.complete = false;
      // The test of got comes first because a -1 cast to unsigned would pass the bound. After a
      // short read only full pages are kept.
      for (uint32_t q = 0; got > 0 && (q + 1) * kPage <= static_cast<uint64_t>(got); ++q) {
        const uint8_t* p = chunk.data() + uint64_t{q} * kPage;
        if (memcmp(p, kZero, kPage) == 0) continue;
        // Checked after the zero test, so an unmapped sector holding only zeros does not make the
        // backup incomplete.
        if (map[s] == kReplacementEnd) {
          result.complete = false;
          break;
        }
        Place to = place(map[s], q);
        if (flash.program(to.device, to.block, to.page, 0, p, kPage))
          ++result.pages;
        else
          result.complete = false;
      }
    }
    at = hole;
  }
  return result;
}

uint64_t restore_from_flash(const NandFlash& flash, int fd, uint64_t size, uint8_t* mapped) {
  uint32_t sectors = sectors_of(size);
  auto map = sector_map(flash, sectors);
  std::vector<uint8_t> page(kPage);
  uint64_t read = 0;
  for (uint32_t s = 0; s < sectors; ++s) {
    if (map[s] == kReplacementEnd) continue;
    for (uint32_t q = 0; q < kPagesPerSector; ++q) {
      Place from = place(map[s], q);
      if (!flash.programmed(from.device, from.block, from.page)) continue;
      flash.read(from.device, from.block, from.page, 0, page.data(), kPage);
      // The offset uses s, not map[s]: sector 5 kept in spare 512 still returns to 5 MiB.
      const uint64_t at = s * kSectorBytes + uint64_t{q} * kPage;
      // A short write counts as refused, and the whole page is then copied through the mapping;
      // without one the page is not counted.
      if (::pwrite(fd, page.data(), kPage, static_cast<off_t>(at)) == static_cast<ssize_t>(kPage)) {
        ++read;
      } else if (mapped) {
        // The file refuses the write (a file-size limit); the mapping
        // takes it whatever the limit.
        memcpy(mapped + at, page.data(), kPage);
        ++read;
      }
    }
  }
  return read;
}

}  // namespace zksim
