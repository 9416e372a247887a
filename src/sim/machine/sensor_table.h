// The sensor table the system firmware leaves in host memory for the
// controller (the option ROM's second hand-over area): a 160-byte header and
// three 32-byte sensor entries through which the management processor reads
// the controller's temperatures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zksim {

// What the system firmware prepared: three free entries; entry 0 already
// describing a "board_other" sensor (location 5) with a good checksum, or
// with a wrong one; or all three entries taken by other devices.
enum class SensorTable { Free, Prepared, BadSum, Full };

constexpr size_t kSensorTableSize = 160;
constexpr size_t kSensorEntries = 3;
constexpr size_t kSensorEntryOffset = 64;
constexpr size_t kSensorEntrySize = 32;

// Fills the table: version 1, the controller's PCI bus and device,
// capabilities, the header's checksum, and the entries.
void write_sensor_table(uint8_t* table, SensorTable kind, uint16_t bus, uint16_t device);

// An entry as the management processor reads it.
struct SensorEntry {
  uint32_t type, location, caution, max_continuous;
  uint16_t config, status;
  uint32_t reading, update_count, checksum;
  bool checksum_ok;  // the header's bus and device word and the entry's eight words sum to 0
};
SensorEntry read_sensor_entry(const uint8_t* table, size_t entry);

}  // namespace zksim
