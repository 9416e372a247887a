#include "media/drive_firmware_image.h"

#include <cstring>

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
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> make_drive_firmware_image(const std::string& revision, std::span<const uint8_t> code) {
  std::vector<uint8_t> image(kDriveFirmwareHeader + code.size(), 0);
  std::memcpy(image.data(), kSignature, sizeof kSignature);
  for (size_t i = 0; i < 8; ++i) image[8 + i] = i < revision.size() ? static_cast<uint8_t>(revision[i]) : ' ';
  put_le32(image.data() + 16, static_cast<uint32_t>(image.size()));
  put_le32(image.data() + 20, drive_firmware_crc32(code));
  std::memcpy(image.data() + kDriveFirmwareHeader, code.data(), code.size());
  return image;
}

std::optional<size_t> drive_firmware_length(std::span<const uint8_t> image) {
  if (image.size() < kDriveFirmwareHeader || std::memcmp(image.data(), kSignature, sizeof kSignature) != 0)
    return std::nullopt;
  size_t length = le32(image.data() + 16);
  if (length < kDriveFirmwareHeader || length > kDriveFirmwareMax) return std::nullopt;
  return length;
}

std::optional<std::string> drive_firmware_revision(std::span<const uint8_t> image) {
  std::optional<size_t> length = drive_firmware_length(image);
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

}  // namespace zksim
