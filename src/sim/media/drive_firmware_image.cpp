/*
 * Builds firmware images, checks them, and collects them as a drive downloads them. The checks
 * build on each other: the length needs only a header, while the revision needs the whole image
 * with a matching CRC. A download gathers bytes in bytes_ and notes the ranges received in
 * arrived_; once the length named by the header is covered, finish() checks the image and changes
 * revision_ only when it is valid.
 */
#include "media/drive_firmware_image.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zksim {

namespace {

constexpr char kSignature[8] = {'Z', 'K', 'D', 'F', 'W', 'I', 'M', 'G'};

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t drive_firmware_crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> make_drive_firmware_image(const std::string& revision, std::span<const uint8_t> code) {
  std::vector<uint8_t> image(kDriveFirmwareHeader + code.size(), 0);
  std::memcpy(image.data(), kSignature, sizeof kSignature);
  // Exactly 8 bytes are filled: "1.2" gets five spaces, and a longer revision is cut.
  for (size_t i = 0; i < 8; ++i) image[8 + i] = i < revision.size() ? static_cast<uint8_t>(revision[i]) : ' ';
  put_le32(image.data() + 16, static_cast<uint32_t>(image.size()));
  put_le32(image.data() + 20, drive_firmware_crc32(code));
  std::memcpy(image.data() + kDriveFirmwareHeader, code.data(), code.size());
  return image;
}

// The length is not compared with the bytes given, so segment() can learn from the header alone
// how much is still to come.
std::optional<size_t> drive_firmware_length(std::span<const uint8_t> image) {
  if (image.size() < kDriveFirmwareHeader || std::memcmp(image.data(), kSignature, sizeof kSignature) != 0)
    return std::nullopt;
  size_t length = le32(image.data() + 16);
  if (length < kDriveFirmwareHeader || length > kDriveFirmwareMax) return std::nullopt;
  return length;
}

std::optional<std::string> drive_firmware_revision(std::span<const uint8_t> image) {
  std::optional<size_t> length = drive_firmware_length(image);
  // Must come before the subspan below, which may not reach past the end of the image.
  if (!length || image.size() < *length) return std::nullopt;
  if (drive_firmware_crc32(image.subspan(kDriveFirmwareHeader, *length - kDriveFirmwareHeader)) !=
      le32(image.data() + 20))
    return std::nullopt;
  std::string revision(reinterpret_cast<const char*>(image.data() + 8), 8);
  while (!revision.empty() && (revision.back() == ' ' || revision.back() == '\0')) revision.pop_back();
  if (revision.empty()) return std::nullopt;
  for (char c : revision)
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  return revision;
}

DriveFirmwareDownload::Result DriveFirmwareDownload::finish() {
  std::optional<std::string> revision = drive_firmware_revision(bytes_);
  // The ranges go whether the image is valid or not, but bytes_ stays readable. A later segment is
  // counted from nothing.
  arrived_.clear();
  if (!revision) return Result::Refused;
  revision_ = *revision;
  return Result::Applied;
}

// Walks the ranges in order of their start. With 0-32 and 48-64 received, asking for 64 stops at
// 48, since only 32 bytes are covered so far.
bool DriveFirmwareDownload::arrived(uint64_t end) const {
  uint64_t covered = 0;
  for (const auto& [start, stop] : arrived_) {
    if (start > covered) return false;
    covered = std::max(covered, stop);
    if (covered >= end) return true;
  }
  return covered >= end;
}

DriveFirmwareDownload::Result DriveFirmwareDownload::whole(std::span<const uint8_t> data) {
  bytes_.assign(data.begin(), data.end());
  return finish();
}

DriveFirmwareDownload::Result DriveFirmwareDownload::segment(uint64_t offset, std::span<const uint8_t> data) {
  // Compared by subtraction, because offset + size could wrap around for a huge offset.
  if (offset > kDriveFirmwareMax || data.size() > kDriveFirmwareMax - offset) return Result::Refused;
  if (offset == 0) {
    bytes_.clear();
    arrived_.clear();
  }
  // Segments may come in any order after the first; a gap is filled with zeroes here, and only
  // arrived_ tells it from received data.
  if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size());
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  uint64_t start = offset, end = offset + data.size();
  // Merge with the ranges it touches.
  auto it = arrived_.upper_bound(start);
  // upper_bound gives the first range starting after this one, so the range before it is looked at
  // too. With 0-32 held, a segment 32-64 steps back and the two become 0-64.
  if (it != arrived_.begin() && std::prev(it)->second >= start) --it;
  while (it != arrived_.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = arrived_.erase(it);
  }
  arrived_[start] = end;
  // The length field means nothing until all 32 header bytes have come.
  if (!arrived(kDriveFirmwareHeader)) return Result::Kept;
  std::optional<size_t> length = drive_firmware_length(bytes_);
  if (!length) {
    arrived_.clear();
    return Result::Refused;
  }
  if (!arrived(*length)) return Result::Kept;
  return finish();
}

}  // namespace zksim
