/*
 * Builds the 256-word identity blocks of disks and packet devices and turns them into the 512
 * bytes a host reads. Both builders start from zeroed words, fill in strings, capabilities and
 * speeds, and call seal_identify() last, because its checksum covers the other words. A word
 * changed after that needs the block sealed again. identify_bytes() then lays the words out low
 * byte first.
 */
#include "sata/identify.h"

#include <algorithm>

namespace zksim {

void put_ata_string(IdentifyData& id, int word, int words, std::string_view text) {
  for (int i = 0; i < words; ++i) {
    // Past the end of the text this yields spaces: "ZK01" in four words becomes 0x5A4B, 0x3031,
    // 0x2020, 0x2020. Longer text is cut at the field's end.
    auto ch = [&](size_t k) -> uint16_t { return k < text.size() ? static_cast<uint8_t>(text[k]) : ' '; };
    size_t k = static_cast<size_t>(2 * i);
    id[static_cast<size_t>(word + i)] = static_cast<uint16_t>(ch(k) << 8 | ch(k + 1));
  }
}

// The padding spaces stay in the result, which is always 2 * words characters long.
std::string get_ata_string(const IdentifyData& id, int word, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    uint16_t w = id[static_cast<size_t>(word + i)];
    s += static_cast<char>(w >> 8);
    s += static_cast<char>(w & 0xFF);
  }
  return s;
}

void seal_identify(IdentifyData& id) {
  id[255] = 0xA5;
  uint8_t sum = 0;
  // Adds both bytes of words 0-254, then the signature byte. If those words sum to 0x10, the total
  // is 0xB5, the checksum 0x4B and the last word 0x4BA5.
  for (size_t i = 0; i < 255; ++i) sum = static_cast<uint8_t>(sum + (id[i] & 0xFF) + (id[i] >> 8));
  sum = static_cast<uint8_t>(sum + 0xA5);
  id[255] = static_cast<uint16_t>(static_cast<uint8_t>(-sum) << 8 | 0xA5);
}

std::vector<uint8_t> identify_bytes(const IdentifyData& id) {
  std::vector<uint8_t> b(512);
  for (size_t i = 0; i < 256; ++i) {
    // Split by shifts rather than copied, so the result does not depend on the byte order of the
    // machine running this.
    b[2 * i] = static_cast<uint8_t>(id[i]);
    b[2 * i + 1] = static_cast<uint8_t>(id[i] >> 8);
  }
  return b;
}

namespace {

// Word 76 bits 3:1: the generations supported; word 77 bits 3:1 the one in use.
uint16_t speeds_supported(int gen) {
  uint16_t w = 0;
  // One bit for each generation up to `gen`: 2 gives 0x06, 3 gives 0x0E. Values outside 1-3 are
  // clamped.
  for (int g = 1; g <= std::clamp(gen, 1, 3); ++g) w = static_cast<uint16_t>(w | 1u << g);
  return w;
}

constexpr uint16_t kWordValid = 0x4000;  // bits 15:14 = 01b: the word holds information

}  // namespace

IdentifyData identify_device(const DriveIdentity& d, uint64_t sectors, bool write_cache, bool smart_enabled) {
  IdentifyData id{};
  // The cylinder/head/sector geometry stops at 16383 cylinders, 16,514,064 sectors; larger disks
  // report that much here.
  uint64_t chs = std::min<uint64_t>(sectors, 16383ull * 16 * 63);
  id[0] = 0x0040;  // ATA device, fixed media
  id[1] = static_cast<uint16_t>(chs / (16 * 63));
  id[3] = 16;
  id[6] = 63;
  put_ata_string(id, 10, 10, d.serial);
  put_ata_string(id, 23, 4, d.firmware);
  put_ata_string(id, 27, 20, d.model);
  id[47] = 0x8010;  // READ/WRITE MULTIPLE: 16 sectors
  id[49] = 0x2F00;  // DMA, LBA, IORDY, standby timer
  id[50] = kWordValid;
  id[53] = 0x0007;  // words 54-58, 64-70 and 88 valid
  id[54] = id[1];
  id[55] = 16;
  id[56] = 63;
  id[57] = static_cast<uint16_t>(chs);
  id[58] = static_cast<uint16_t>(chs >> 16);
  id[59] = 0x0110;
  // Words 60-61 hold at most 28 bits; the full capacity of a larger disk is in words 100-103.
  uint64_t lba28 = std::min<uint64_t>(sectors, 0x0FFFFFFF);
  id[60] = static_cast<uint16_t>(lba28);
  id[61] = static_cast<uint16_t>(lba28 >> 16);
  id[63] = 0x0007;
  id[64] = 0x0003;
  id[65] = id[66] = id[67] = id[68] = 120;
  bool ncq = d.ncq_depth > 0;
  // The depth is stored less one, so 32 becomes 31. With NCQ off this word is 0 and bit 8 of word
  // 76 stays clear.
  id[75] = ncq ? static_cast<uint16_t>(std::clamp(d.ncq_depth, 1, 32) - 1) : 0;
  id[76] = static_cast<uint16_t>(speeds_supported(d.speed) | (ncq ? 0x0100 : 0));
  id[77] = static_cast<uint16_t>(std::clamp(d.speed, 1, 3) << 1);
  // Holds a number, not a bit mask: generation 3 gives 0x06 here and 0x0E in word 76.
  id[80] = 0x01F0;  // ATA/ATAPI-4 to ATA8-ACS
  // Supported and enabled command sets: SMART, write cache, look-ahead, NOP;
  // DOWNLOAD MICROCODE, FLUSH CACHE (EXT), 48-bit addressing; general
  // purpose logging.
  id[82] = 0x4061;
  id[83] = static_cast<uint16_t>(0x7001 | (d.lba48 ? 0x0400 : 0));
  id[84] = 0x4020;
  id[85] = static_cast<uint16_t>(0x4040 | (write_cache ? 0x0020 : 0) | (smart_enabled ? 0x0001 : 0));
  id[86] = static_cast<uint16_t>(0xB001 | (d.lba48 ? 0x0400 : 0));
  id[87] = 0x4020;
  id[88] = 0x407F;  // UDMA 0-6, mode 6 selected
  if (d.lba48) {
    // The capacity in 16-bit slices, lowest first.
    for (int i = 0; i < 4; ++i) id[static_cast<size_t>(100 + i)] = static_cast<uint16_t>(sectors >> (16 * i));
  }
  // Bits 3:0 hold the exponent, bit 13 says it applies, bit 12 that words 117-118 give the sector
  // size. 512-byte logical sectors in 4096-byte physical ones (exponent 3) give 0x6003.
  uint16_t w106 = kWordValid | (d.physical_exponent & 0x0F);
  if (d.physical_exponent) w106 |= 0x2000;
  if (d.logical_sector > 512) {
    w106 |= 0x1000;
    // The size is given in 16-bit words: 4096 bytes become 2048.
    uint32_t words = d.logical_sector / 2;
    id[117] = static_cast<uint16_t>(words);
    id[118] = static_cast<uint16_t>(words >> 16);
  }
  id[106] = w106;
  // WRITE UNCORRECTABLE EXT and segmented microcode download.
  id[119] = kWordValid | 0x0014;
  id[120] = kWordValid | 0x0014;
  // A raw value of 0 or more is stored unchanged, valid bits included; a negative one selects the
  // word built from the low 14 bits of `alignment`.
  id[209] = d.word209 >= 0 ? static_cast<uint16_t>(d.word209) : static_cast<uint16_t>(kWordValid | (d.alignment & 0x3FFF));
  id[217] = d.rotation_rate;
  id[222] = 0x101F;  // serial transport, SATA 1.0a to 3.0
  seal_identify(id);
  return id;
}

IdentifyData identify_packet_device(std::string_view model, std::string_view serial, std::string_view firmware,
                                    int speed) {
  IdentifyData id{};
  id[0] = 0x85C0;  // ATAPI, CD/DVD device, removable, 12-byte packets
  put_ata_string(id, 10, 10, serial);
  put_ata_string(id, 23, 4, firmware);
  put_ata_string(id, 27, 20, model);
  id[49] = 0x0B00;  // DMA, LBA, IORDY
  id[53] = 0x0006;
  id[63] = 0x0007;
  id[64] = 0x0003;
  id[65] = id[66] = id[67] = id[68] = 120;
  // No NCQ bit is added, and the capacity words stay 0: a host learns the disc's size through READ
  // CAPACITY.
  id[76] = speeds_supported(speed);
  id[77] = static_cast<uint16_t>(std::clamp(speed, 1, 3) << 1);
  id[80] = 0x01F0;
  id[82] = 0x4010;  // PACKET, NOP
  id[83] = kWordValid;
  id[84] = kWordValid;
  id[85] = 0x4010;
  id[87] = kWordValid;
  id[88] = 0x407F;
  id[222] = 0x101F;
  seal_identify(id);
  return id;
}

}  // namespace zksim
