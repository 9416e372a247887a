/*
 * Keeps a drive's identity as a small text file beside its image, and makes serial numbers for new
 * drives. Reading is strict: one bad line rejects the whole file rather than giving half an
 * identity. A new serial joins digits drawn from the generator with a count kept per data
 * directory; count_new_drive() stores the raised count before handing it out, so its result is
 * ready to pass to new_drive_serial() as the drive's number.
 */
#include "media/drive_identity_file.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zkplat/random.h"

namespace zksim {

namespace {

constexpr size_t kSerialMax = 20;
constexpr size_t kModelMax = 40;
constexpr size_t kFirmwareMax = 8;

// Bytes above 0x7E fail whether char is signed or not: as negative values they fall below 0x20.
bool printable(const std::string& s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

std::string identity_path(const std::string& image_path) {
  const std::string ext = ".img";
  // "drive0.img" becomes "drive0.id"; a name without the extension just gets ".id" added.
  if (image_path.size() >= ext.size() && image_path.compare(image_path.size() - ext.size(), ext.size(), ext) == 0)
    return image_path.substr(0, image_path.size() - ext.size()) + ".id";
  return image_path + ".id";
}

std::optional<StoredIdentity> read_identity(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  StoredIdentity id;
  bool serial = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Only the first space separates, so a model may contain spaces. A line without one has an
    // empty value, which is accepted for model and firmware but not for serial. When a key is
    // repeated, the last line counts.
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (!printable(value)) return std::nullopt;
    if (key == "serial" && value.size() <= kSerialMax && !value.empty()) {
      id.serial = value;
      serial = true;
    } else if (key == "model" && value.size() <= kModelMax) {
      id.model = value;
    } else if (key == "firmware" && value.size() <= kFirmwareMax) {
      id.firmware = value;
    } else {
      return std::nullopt;
    }
  }
  if (!serial) return std::nullopt;
  return id;
}

void write_identity(const std::string& path, const StoredIdentity& identity) {
  std::ofstream out(path, std::ios::trunc);
  out << "serial " << identity.serial << "\nmodel " << identity.model << "\nfirmware " << identity.firmware << "\n";
  // Closing flushes the buffered text, so a failed write shows in the stream's state before it is
  // tested.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
}

std::string new_drive_serial(uint64_t draw, int place, uint64_t made) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the place's bytes
  // The place is mixed in so that the same draw gives different digits for different ports.
  for (int i = 0; i < 4; ++i) h = (h ^ (static_cast<uint32_t>(place) >> (8 * i) & 0xFF)) * 0x100000001B3ull;
  uint64_t state = draw ^ h;
  char text[24];
  // The shift leaves 40 bits, which are 10 digits; with "ZK" and the 6 digits of the count the
  // serial has 18 characters, within kSerialMax. Drive 1 ends in 000001.
  snprintf(text, sizeof text, "ZK%010llX%06llX", static_cast<unsigned long long>(zkplat::Random::step(state) >> 24),
           static_cast<unsigned long long>(made & 0xFFFFFF));
  return text;
}

uint64_t count_new_drive(const std::string& data_dir) {
  const std::string path = data_dir + "/drives-made";
  uint64_t made = 0;
  std::ifstream in(path);
  // No file means no drives made yet, so the first number is 1.
  if (in) {
    std::string text;
    std::getline(in, text);
    char* end = nullptr;
    errno = 0;
    made = strtoull(text.c_str(), &end, 10);
    // strtoull would accept leading blanks or a minus sign, hence the test of the first character.
    // Trailing text and a value out of range are refused as well.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])) || *end || errno)
      throw std::runtime_error(path + " does not hold a count of drives made");
  }
  ++made;
  std::ofstream out(path, std::ios::trunc);
  out << made << "\n";
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
  return made;
}

}  // namespace zksim
