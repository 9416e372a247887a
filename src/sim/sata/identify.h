// IDENTIFY DEVICE and IDENTIFY PACKET DEVICE data: 256 little-endian words
// with ATA strings (two characters a word, the first in the high byte) and
// the integrity word (signature 0xA5, checksum) at the end.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zksim {

using IdentifyData = std::array<uint16_t, 256>;

// What a disk says about itself. The capacity is its medium's.
struct DriveIdentity {
  std::string model = "ZKSIM SATA DISK";  // at most 40 characters
  std::string serial = "ZKSIM0000000";    // at most 20
  std::string firmware = "ZK01";          // at most 8
  uint32_t logical_sector = 512;          // bytes, a multiple of 512
  uint8_t physical_exponent = 0;          // 2^e logical sectors per physical sector (0-15)
  uint16_t alignment = 0;                 // offset of LBA 0 in its physical sector (logical sectors)
  int word209 = -1;                       // a raw word 209 instead of the one made from `alignment`
  int ncq_depth = 32;                     // 1-32; 0: no NCQ
  int speed = 3;                          // SATA generation 1-3
  bool lba48 = true;                      // 48-bit addressing (needed above 2^28 sectors)
  uint16_t rotation_rate = 7200;          // word 217: 1 for a solid-state drive
};

void put_ata_string(IdentifyData& id, int word, int words, std::string_view text);
std::string get_ata_string(const IdentifyData& id, int word, int words);
// Word 255: signature 0xA5 and the checksum that makes all 512 bytes sum to 0.
void seal_identify(IdentifyData& id);
std::vector<uint8_t> identify_bytes(const IdentifyData& id);

IdentifyData identify_device(const DriveIdentity& d, uint64_t sectors, bool write_cache, bool smart_enabled);
IdentifyData identify_packet_device(std::string_view model, std::string_view serial, std::string_view firmware,
                                    int speed);

}  // namespace zksim
