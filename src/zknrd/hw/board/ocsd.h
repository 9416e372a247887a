// The host sensor table ("OCSD"): 160 bytes of host memory the system
// firmware reserves, through which the server's management processor reads
// the controller's temperature sensors. The controller copies the table at
// start-up, describes its sensors in free entries, and writes each new
// reading with a fresh checksum back, one whole 32-byte entry at a time.
//
// Table (little-endian): version at 0, the controller's PCI bus (u16) at 4
// and device (u16) at 6, capabilities at 20, header checksum at 60, sensor
// entries 0-2 at 64, 96 and 128. An entry's checksum makes the header's u32
// at 4 and the entry's eight words sum to 0.
#pragma once

#include "kernel/types.h"

constexpr u32 OCSD_TABLE_SIZE = 160;
constexpr u32 OCSD_ENTRIES = 3;
constexpr u32 OCSD_ENTRY_SIZE = 32;
constexpr u32 OCSD_FIRST_ENTRY = 64;
// The transfer code of a host-memory write.
constexpr u32 OCSD_HOST_WRITE = 1029;
// The transfer code of a host-memory read.
constexpr u32 OCSD_HOST_READ = 6;

enum ocsd_status_bits : u16 {
  OCSD_STATUS_ENABLED = 0x01,  // readings are written
  OCSD_STATUS_FAILED = 0x04,   // the last reading failed
  OCSD_STATUS_VALID = 0x08,
  OCSD_STATUS_CREATED = 0x0B,  // what the controller writes into an entry it fills
};

struct ocsd_entry {
  u32 type;      // 1 thermal
  u32 location;  // 0: a free entry
  u32 caution_threshold;
  u32 max_continuous;
  u16 config;
  u16 status;
  u32 reading;
  u32 update_count;
  u32 checksum;
};
static_assert(sizeof(ocsd_entry) == OCSD_ENTRY_SIZE);

// The table's host address (low and high words) and the firmware's copy.
struct ocsd_device {
  u32 host_address_low;
  u32 host_address_high;
  u8 table[OCSD_TABLE_SIZE];
};
extern ocsd_device dev_copy;
extern u32 requested_update_interval;
extern u32 ocsd_initialized;
extern u32 ocsd_running;

// A monitored sensor's entry (general memory, 16 bytes).
struct ocsd_handle {
  u32 index;
  u32 reserved;
  ocsd_device* device;
};
static_assert(sizeof(ocsd_handle) == 16);

// Start-up's call for the host area flagged as the sensor table, when the
// area holds a whole table.
void ocsd_init(void* host_address, u32 interval);
u32 ocsd_update_interval_sec(void);
// Starts the "OCSD" service and then temperature monitoring, when a table
// was found and the first is not running.
void ocsd_initiate_sampling(void);

// The service's operations.
void ocsd_start(void* parameters);
void ocsd_restart(void* parameters);
void ocsd_stop(void);
void ocsd_print_status(void);

// The host table's location for a sensor location; 0 for none.
u32 ocsd_table_location(u32 sensor_location);
// Describes the first "OCSD" sensor at the sensor location in the table.
void ocsd_create_entry(u32 sensor_location);
// A handle for the sensor location's entry, or null (no mapping, no entry,
// no memory). Freed with ocsd_free_idx.
ocsd_handle* ocsd_alloc_idx(u32 sensor_location);
void ocsd_free_idx(ocsd_handle* handle);
// Writes a reading (or a failed read) into the handle's entry.
void ocsd_set_sensor_value(ocsd_handle* handle, u32 reading, u32 failed);

// An entry of the firmware copy (index below OCSD_ENTRIES), and whether its
// checksum is right.
ocsd_entry ocsd_read_entry(u32 index);
u32 ocsd_entry_checksum_ok(u32 index);
