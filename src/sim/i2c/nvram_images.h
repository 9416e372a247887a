// Factory contents of the board's non-volatile memories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zksim {

// The bootstrap (platform) NVRAM as the factory writes it: the 2048 bytes
// the firmware reads. The device holds 8192 (what the handle table gives
// it); the factory leaves the rest blank (0xFF).
std::vector<uint8_t> make_bootstrap_nvram(uint32_t board_id);
inline constexpr size_t kBootstrapDeviceSize = 8192;

// ---------------------------------------------------------------------------
// The controller's local NVRAM: a device of 8192 bytes holding two copies of
// one 4096-byte image. In each copy byte 1 makes bytes 1-5 sum to 0 (mod
// 256) and byte 4095 makes bytes 6-4095 sum to 0; the second copy's byte 0
// is 0.

inline constexpr size_t kLocalNvramImageSize = 4096;
inline constexpr size_t kLocalNvramDeviceSize = 8192;
inline constexpr size_t kLocalNvramBodyStart = 6;

// The device holding `image` (4096 bytes; its check bytes are recomputed,
// its byte 0 kept in the first copy) in both copies. A new controller's is
// blank: every byte 0.
std::vector<uint8_t> make_local_nvram(const std::vector<uint8_t>& image = std::vector<uint8_t>(kLocalNvramImageSize));
// Asks a blade for the phys of `mask` at its next start, in both copies of
// a local NVRAM device: byte 450 the mask, bit 0 of byte 451 the request
// (which the firmware clears once it has taken it). Each copy's check byte
// moves with them, so a good copy stays good.
inline constexpr size_t kLocalNvramPhyEnable = 450;
void arm_local_nvram_phys(uint8_t* device, uint8_t mask);
// Whether a copy's bytes 6-4095 sum to 0 (mod 256).
bool local_nvram_body_ok(const uint8_t* copy);
// Whether a copy's bytes 1-5 sum to 0 (mod 256).
bool local_nvram_header_ok(const uint8_t* copy);

// The cache module's NVRAM: 256 bytes, the first 128 the firmware's working
// area (byte 127 makes them sum to 0), then the factory's data.
inline constexpr size_t kCacheNvramSize = 256;
std::vector<uint8_t> make_cache_nvram();

// The serial-presence data of the module's memory (JEDEC DDR3 layout; bytes
// 4, 7 and 8 give the size, byte 96 says the module is flash-backed).
inline constexpr size_t kSpdSize = 256;
std::vector<uint8_t> make_spd(uint64_t memory_bytes);

// ---------------------------------------------------------------------------
// The bootstrap NVRAM's layout, for building the factory image and variants
// of it. Device offsets: 54 the bootloader revision; from 264 the table
// chain; at 300 the read-only table (byte 5 bit 0: the chain carries a
// checksum; bytes 11 and 12 the format and NVRAM revisions). A table is its
// length in 4-byte words (header included), its id, then its body. A zero
// length ends the chain; the byte after it makes the 8-bit sum of every byte
// from device offset 300 through that byte 0.

inline constexpr size_t kBootstrapNvramSize = 2048;
inline constexpr size_t kBootstrapChainOffset = 264;
inline constexpr size_t kBootstrapChecksumStart = 300;  // the read-only table

// Factory values.
inline constexpr uint8_t kBootloaderRevision = 0x05;
inline constexpr uint8_t kPlatformNvramFormatRevision = 0x01;
inline constexpr uint8_t kPlatformNvramRevision = 0x03;
inline constexpr uint8_t kFactoryMiscCtrl = 0x00;  // register-space console access off

// Table ids of the factory chain.
inline constexpr uint8_t kBoardTableId = 1;     // at 264, 36 bytes: bytes 4-7 the board id (little-endian)
inline constexpr uint8_t kMiscCtrlTableId = 2;  // SAS boards only, 28 bytes: byte 25 the SAS adapter's control value
inline constexpr uint8_t kReadOnlyTableId = 3;  // at 300, 16 bytes

// Indexes of the read-only table's bytes.
inline constexpr size_t kRoFlagsByte = 5;
inline constexpr uint8_t kRoChecksumValid = 0x01;
inline constexpr size_t kRoFormatRevByte = 11;
inline constexpr size_t kRoRevByte = 12;
inline constexpr size_t kMiscCtrlByte = 25;

// One table of the chain.
struct BootstrapTable {
  uint8_t id = 0;
  // The whole table, header included: serialise() writes the length and id
  // into bytes 0 and 1 and pads the table to a multiple of 4 bytes.
  std::vector<uint8_t> bytes;
  // A length byte to write instead of the true one (to build broken chains).
  std::optional<uint8_t> length_words;
};

// The image as parts a test can edit before serialising it.
struct BootstrapImage {
  std::vector<uint8_t> head = std::vector<uint8_t>(kBootstrapChainOffset, 0);  // device bytes 0-263
  std::vector<BootstrapTable> tables;  // the chain, laid out from offset 264 one after another
  bool end_mark = true;                // a zero length and the checksum byte after the last table
  uint8_t checksum_delta = 0;          // added to the checksum byte: non-zero makes it wrong
  uint8_t fill = 0xFF;                 // the unwritten bytes after the chain

  // The first table with this id, or null.
  BootstrapTable* table(uint8_t id);
  // The device offset at which tables[index] is laid out.
  size_t offset_of(size_t index) const;
  // The 2048-byte image; whatever lies past the end of the device is dropped.
  std::vector<uint8_t> serialise() const;
};

// The factory contents of a board's bootstrap NVRAM as editable parts;
// make_bootstrap_nvram(board_id) is bootstrap_nvram_parts(board_id).serialise().
BootstrapImage bootstrap_nvram_parts(uint32_t board_id);

}  // namespace zksim
