// The bootstrap (platform) NVRAM as the factory writes it: the revision
// bytes and a checksummed chain of tables (board identity, the read-only
// table, and on SAS boards the SAS adapter's control table).
#include <algorithm>

#include "i2c/nvram_images.h"
#include "zkboard/board_catalogue.h"

namespace zksim {

namespace {

// At least 2 bytes because the length and id occupy them, then rounded up to whole 4-byte words: 0
// gives 4, 5 gives 8.
size_t padded_size(const BootstrapTable& t) {
  size_t n = std::max<size_t>(t.bytes.size(), 2);
  return (n + 3) & ~size_t{3};
}

BootstrapTable make_table(uint8_t id, size_t size) {
  BootstrapTable t;
  t.id = id;
  t.bytes.assign(size, 0);
  return t;
}

}  // namespace

// Returns the first table with this id, or null. The pointer goes stale if tables grows.
BootstrapTable* BootstrapImage::table(uint8_t id) {
  for (auto& t : tables)
    if (t.id == id) return &t;
  return nullptr;
}

// An index past the last table gives the offset just after the chain.
size_t BootstrapImage::offset_of(size_t index) const {
  size_t off = kBootstrapChainOffset;
  for (size_t i = 0; i < index && i < tables.size(); ++i) off += padded_size(tables[i]);
  return off;
}

std::vector<uint8_t> BootstrapImage::serialise() const {
  std::vector<uint8_t> out(kBootstrapNvramSize, fill);
  std::copy_n(head.begin(), std::min(head.size(), kBootstrapChainOffset), out.begin());
  size_t off = kBootstrapChainOffset;
  // Drops bytes beyond the NVRAM's size, so an oversized chain is cut off instead of overrunning
  // the buffer.
  auto put = [&](size_t at, uint8_t v) {
    if (at < out.size()) out[at] = v;
  };
  for (const auto& t : tables) {
    size_t size = padded_size(t);
    for (size_t i = 0; i < size; ++i) put(off + i, i < t.bytes.size() ? t.bytes[i] : 0);
    // The header goes in after the contents and replaces the first two bytes. An overridden length
    // changes only what the image says; the next table still follows at the real size.
    put(off, t.length_words ? *t.length_words : static_cast<uint8_t>(size / 4));
    put(off + 1, t.id);
    off += size;
  }
  if (end_mark && off + 1 < out.size()) {
    out[off] = 0;
    uint8_t sum = 0;
    for (size_t i = kBootstrapChecksumStart; i <= off; ++i) sum = static_cast<uint8_t>(sum + out[i]);
    // Brings the sum from kBootstrapChecksumStart through this byte to checksum_delta, so a delta
    // of 0 gives a valid image.
    out[off + 1] = static_cast<uint8_t>(0x100 - sum + checksum_delta);
  }
  return out;
}

BootstrapImage bootstrap_nvram_parts(uint32_t board_id) {
  BootstrapImage img;
  img.head[54] = kBootloaderRevision;

  // 264 + 36 puts the read-only table at 300, where the firmware looks for it.
  BootstrapTable board = make_table(kBoardTableId, 36);
  // Little-endian from byte 4: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) board.bytes[4 + i] = static_cast<uint8_t>(board_id >> (8 * i));
  img.tables.push_back(board);

  BootstrapTable ro = make_table(kReadOnlyTableId, 16);
  ro.bytes[kRoFlagsByte] = kRoChecksumValid;
  ro.bytes[kRoFormatRevByte] = kPlatformNvramFormatRevision;
  ro.bytes[kRoRevByte] = kPlatformNvramRevision;
  img.tables.push_back(ro);

  const zkboard::BoardInfo* info = zkboard::find_board(board_id);
  // A board id missing from the catalogue gets just the first two tables.
  if (info && info->kind == zkboard::BoardKind::Sas) {
    BootstrapTable misc = make_table(kMiscCtrlTableId, 28);
    misc.bytes[kMiscCtrlByte] = kFactoryMiscCtrl;
    img.tables.push_back(misc);
  }
  return img;
}

std::vector<uint8_t> make_bootstrap_nvram(uint32_t board_id) { return bootstrap_nvram_parts(board_id).serialise(); }

}  // namespace zksim
