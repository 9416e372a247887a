// The system firmware's sensor table, written at power-on and read as the
// management processor reads it.
#include "machine/sensor_table.h"

#include <cstring>

namespace zksim {

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kCapabilities = 0x00000001;
constexpr size_t kHeaderChecksum = 60;

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

// An entry with a checksum that makes the nine words sum to 0, plus `skew`.
void put_entry(uint8_t* table, size_t entry, uint32_t location, uint32_t caution, uint32_t max, uint32_t skew) {
  uint8_t* e = table + kSensorEntryOffset + kSensorEntrySize * entry;
  put32(e, 1);  // thermal
  put32(e + 4, location);
  put32(e + 8, caution);
  put32(e + 12, max);
  put16(e + 16, 0);
  put16(e + 18, 0x0B);
  uint32_t sum = get32(table + 4);
  for (size_t w = 0; w < 7; ++w) sum += get32(e + 4 * w);
  put32(e + 28, 0u - sum + skew);
}

}  // namespace

void write_sensor_table(uint8_t* table, SensorTable kind, uint16_t bus, uint16_t device) {
  memset(table, 0, kSensorTableSize);
  put32(table, kVersion);
  put16(table + 4, bus);
  put16(table + 6, device);
  put32(table + 20, kCapabilities);
  uint32_t sum = 0;
  for (size_t w = 0; w < kHeaderChecksum / 4; ++w) sum += get32(table + 4 * w);
  put32(table + kHeaderChecksum, 0u - sum);
  switch (kind) {
    case SensorTable::Free:
      break;
    case SensorTable::Prepared:
      put_entry(table, 0, 5, 80, 70, 0);
      break;
    case SensorTable::BadSum:
      put_entry(table, 0, 5, 80, 70, 1);
      break;
    case SensorTable::Full:
      // Sensors of other devices: inside a chip, ambient, by the main connector.
      for (size_t i = 0; i < kSensorEntries; ++i) put_entry(table, i, static_cast<uint32_t>(i + 1), 90, 80, 0);
      break;
  }
}

SensorEntry read_sensor_entry(const uint8_t* table, size_t entry) {
  const uint8_t* e = table + kSensorEntryOffset + kSensorEntrySize * entry;
  SensorEntry s;
  s.type = get32(e);
  s.location = get32(e + 4);
  s.caution = get32(e + 8);
  s.max_continuous = get32(e + 12);
  memcpy(&s.config, e + 16, 2);
  memcpy(&s.status, e + 18, 2);
  s.reading = get32(e + 20);
  s.update_count = get32(e + 24);
  s.checksum = get32(e + 28);
  uint32_t sum = get32(table + 4);
  for (size_t w = 0; w < 8; ++w) sum += get32(e + 4 * w);
  s.checksum_ok = sum == 0;
  return s;
}

}  // namespace zksim
