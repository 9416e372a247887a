// The firmware image format the drive models take through their download
// commands (ATA DOWNLOAD MICROCODE, SCSI WRITE BUFFER): a 32-byte header and
// the code after it.
//
//   0  8  signature "ZKDFWIMG"
//   8  8  the revision the image installs (ASCII, space padded)
//  16  4  the image's length in bytes, header included (little-endian)
//  20  4  CRC-32 of the bytes after the header
//  24  8  zero
//
// A drive applies an image whose signature, length and CRC hold: from then
// on it reports the image's revision. Anything else is refused and changes
// nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zksim {

constexpr size_t kDriveFirmwareHeader = 32;
// The largest image a drive takes.
constexpr size_t kDriveFirmwareMax = 16u << 20;

// The CRC-32 (reflected, polynomial 0xEDB88320) of the bytes.
uint32_t drive_firmware_crc32(std::span<const uint8_t> bytes);
// An image installing `revision` (at most 8 characters) with `code` after
// the header.
std::vector<uint8_t> make_drive_firmware_image(const std::string& revision, std::span<const uint8_t> code);
// The length the header of an image names: nothing when fewer than 32 bytes
// are given, the signature is not there, or the length is below the header
// or above the largest image.
std::optional<size_t> drive_firmware_length(std::span<const uint8_t> image);
// The revision a whole, valid image installs (trailing spaces removed);
// nothing for an image that is not valid. Bytes past the image's length
// are not looked at.
std::optional<std::string> drive_firmware_revision(std::span<const uint8_t> image);

// A drive's download of an image: whole (one command) or in segments at
// byte offsets, where a segment at offset 0 starts the download afresh and
// the image is whole once every byte up to the length its header names has
// come. Keeps what arrived.
class DriveFirmwareDownload {
 public:
  enum class Result {
    Kept,     // not whole yet
    Applied,  // a whole, valid image: `revision()` is its revision
    Refused,  // a whole image (or a header) that is not valid: nothing changes
  };
  Result whole(std::span<const uint8_t> data);
  // Refused as well for a segment past the largest image.
  Result segment(uint64_t offset, std::span<const uint8_t> data);
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::string& revision() const { return revision_; }

 private:
  Result finish();
  bool arrived(uint64_t end) const;

  std::vector<uint8_t> bytes_;
  std::map<uint64_t, uint64_t> arrived_;  // start -> end of the ranges received
  std::string revision_;
};

}  // namespace zksim
