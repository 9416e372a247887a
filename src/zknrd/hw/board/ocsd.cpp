// The host sensor table: found at start-up, entries made for the cache
// module's sensors, readings written back, and the service's operations.
#include "hw/board/ocsd.h"

#include "cli/uart.h"
#include "halapi/hal_dma_callback.h"
#include "hw/board/sensor.h"
#include "hw/board/services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/mem.h"

// Keeps a copy of a sensor table that lies in host memory and writes changed entries through to
// the host. ocsd_init comes first: it saves the table's address and reads the table once, after
// which entries are looked up in the copy alone. ocsd_initiate_sampling starts the service, whose
// start makes the entries. A user of a sensor then gets a handle from ocsd_alloc_idx and passes
// readings to ocsd_set_sensor_value. Entries are changed under the global lock and get a new
// checksum with each write.
ocsd_device dev_copy;
u32 requested_update_interval;
u32 ocsd_initialized;
// Gates the readings: while it is zero, ocsd_set_sensor_value drops them without a message.
u32 ocsd_running;

service_api ocsd_service_api = {"OCSD", SERVICE_CLASS_OCSD, 0, ocsd_start, ocsd_restart, ocsd_stop,
                                ocsd_print_status, nullptr};

namespace {

constexpr u32 kHeaderBusDevice = 4;
constexpr u32 kHeaderCapabilities = 20;
constexpr u32 kHeaderChecksum = 60;
constexpr u32 kTypeThermal = 1;
// The entries the controller keeps its sensors in, by table location.
constexpr u32 kLocationFree = 0;

u32 get32(u32 offset) {
  u32 v;
  // Copied bytewise, so the offset into the table needs no alignment.
  vmk_Memcpy(&v, dev_copy.table + offset, sizeof v);
  return v;
}

// The layout is the same on both sides, so one offset serves the copy and the host's table.
u32 entry_offset(u32 index) { return OCSD_FIRST_ENTRY + OCSD_ENTRY_SIZE * index; }

u8* host_table(void) {
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined. High 0x1 and low
  // 0x80000000 give 0x180000000; the result is null until ocsd_init has accepted an address.
  u64 a = static_cast<u64>(dev_copy.host_address_high) << 32 | dev_copy.host_address_low;
  return reinterpret_cast<u8*>(static_cast<uintptr_t>(a));
}

// The sum of the header's bus and device word and the entry's words but
// its checksum.
u32 sum_without_checksum(const ocsd_entry& e) {
  u32 words[OCSD_ENTRY_SIZE / 4];
  vmk_Memcpy(words, &e, sizeof words);
  // Taking in the header word ties an entry to its table: the same entry under another bus or
  // device number fails the check.
  u32 sum = get32(kHeaderBusDevice);
  // Stops one word short, which leaves out the checksum as the entry's last word. The sum wraps at
  // 32 bits.
  for (u32 i = 0; i + 1 < OCSD_ENTRY_SIZE / 4; ++i) sum += words[i];
  return sum;
}

// Gives the entry its checksum, keeps it in the copy and writes it to host
// memory. The caller holds the global lock.
void write_entry(u32 index, ocsd_entry& e) {
  // The negative of the sum makes the whole add up to zero: a sum of 0x10 gives 0xFFFFFFF0.
  e.checksum = 0u - sum_without_checksum(e);
  // Must come before the transfer, which takes its bytes from the copy.
  vmk_Memcpy(dev_copy.table + entry_offset(index), &e, sizeof e);
  if (!host_table()) return;  // no table was found: the copy only
  HAL_API_Bridge_HostXfer(OCSD_HOST_WRITE, host_table() + entry_offset(index), dev_copy.table + entry_offset(index),
                          OCSD_ENTRY_SIZE);
}

const char* type_name(u32 type) {
  static const char* const kNames[] = {"none", "thermal", "board_power", "chip_power"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "unknown";
}

const char* location_name(u32 location) {
  // Indexed by table location, so the order of the names must match the numbers that
  // ocsd_table_location returns: 5 is board_other, 6 the offboard sensor.
  static const char* const kNames[] = {"not_present",          "internal_to_asic",     "local_ambient",
                                       "board_main_connector", "board_rear_connector", "board_other",
                                       "offboard_corvane_sensor"};
  return location < sizeof kNames / sizeof kNames[0] ? kNames[location] : "unknown";
}

// An entry is named by the sensor it describes: the module's board sensor
// (board_other) or its capacitor (offboard_corvane_sensor), whichever entry
// start-up or the system firmware gave it.
const char* entry_name(u32 location) {
  if (location == ocsd_table_location(SENSOR_LOC_ON_BOARD)) return "on_board_temp";
  if (location == ocsd_table_location(SENSOR_LOC_OFF_BOARD)) return "capacitor_temp";
  return "unknown";
}

}  // namespace

// Returns a copy, so changes reach the table only through write_entry. The index is not checked
// here; callers keep it below OCSD_ENTRIES.
ocsd_entry ocsd_read_entry(u32 index) {
  ocsd_entry e;
  vmk_Memcpy(&e, dev_copy.table + entry_offset(index), sizeof e);
  return e;
}

u32 ocsd_entry_checksum_ok(u32 index) {
  ocsd_entry e = ocsd_read_entry(index);
  // Relies on unsigned wrap-around: sum and checksum of an intact entry add up to exactly zero.
  return sum_without_checksum(e) + e.checksum == 0 ? 1 : 0;
}

u32 ocsd_table_location(u32 sensor_location) {
  switch (sensor_location) {
    case SENSOR_LOC_CHIP: return 1;        // internal_to_asic
    case SENSOR_LOC_OFF_BOARD: return 6;   // offboard_corvane_sensor
    case SENSOR_LOC_ON_BOARD: return 5;    // board_other
    case SENSOR_LOC_FOURTH: return 7;
    // Zero equals kLocationFree, which ocsd_create_entry and ocsd_alloc_idx take as "this sensor
    // has no place in the table".
    default: return 0;
  }
}

void ocsd_init(void* host_address, u32 interval) {
  // Without an address ocsd_initialized stays zero, and ocsd_initiate_sampling then starts neither
  // service.
  if (!host_address) return;
  u64 a = reinterpret_cast<uintptr_t>(host_address);
  dev_copy.host_address_low = static_cast<u32>(a);
  dev_copy.host_address_high = static_cast<u32>(a >> 32);
  requested_update_interval = interval;
  // Fetches the whole table, so entries that the host already holds are known before any is added.
  HAL_API_Bridge_HostXfer(OCSD_HOST_READ, dev_copy.table, host_address, OCSD_TABLE_SIZE);
  ocsd_initialized = 1;
}

u32 ocsd_update_interval_sec(void) { return requested_update_interval; }

void ocsd_initiate_sampling(void) {
  // A repeated call while the service runs starts nothing.
  if (!ocsd_initialized || service_meta[SERVICE_OCSD].running) return;
  service_start(SERVICE_OCSD, nullptr, 0);
  service_start(SERVICE_TEMPERATURE_MONITORING, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Entries

void ocsd_create_entry(u32 sensor_location) {
  // Only a sensor registered with the OCSD flag gets an entry, so it has to be registered before
  // the service starts.
  u32 sensor = sensor_lookup(0, sensor_location, SENSOR_FLAG_OCSD, 0);
  u32 location = ocsd_table_location(sensor_location);
  if (sensor == SENSOR_NONE || location == kLocationFree) return;
  {
    // The inner block releases the lock on the returns too, and before the error message at the
    // end is printed.
    OS_global_lock_guard lock;
    for (u32 i = 0; i < OCSD_ENTRIES; ++i) {
      ocsd_entry e = ocsd_read_entry(i);
      // An intact entry for the location is kept as it is, so a second start adds no duplicate.
      // One with a wrong checksum does not count, and a new entry is then made in a free slot.
      if (e.location == location && (e.status & OCSD_STATUS_VALID) && ocsd_entry_checksum_ok(i)) return;
    }
    for (u32 i = 0; i < OCSD_ENTRIES; ++i) {
      ocsd_entry e = ocsd_read_entry(i);
      if (e.location != kLocationFree) continue;
      e.type = kTypeThermal;
      e.location = location;
      e.caution_threshold = sensor_caution_threshold(sensor);
      e.max_continuous = sensor_max_continuous(sensor);
      e.config = 0;
      e.status = OCSD_STATUS_CREATED;
      e.reading = 0;
      e.update_count = 0;
      // Called last because the checksum covers the fields set above.
      write_entry(i, e);
      return;
    }
  }
  sob_error("No room to add sensor %u to OCSD table\n", sensor_location);
}

ocsd_handle* ocsd_alloc_idx(u32 sensor_location) {
  u32 location = ocsd_table_location(sensor_location);
  if (location == kLocationFree) return nullptr;
  // The entry that describes the sensor (the one made or kept by
  // ocsd_create_entry) before any other of the location: one with a wrong
  // checksum was refused and is never written.
  u32 found = OCSD_ENTRIES;
  {
    OS_global_lock_guard lock;
    for (u32 i = 0; i < OCSD_ENTRIES && found == OCSD_ENTRIES; ++i) {
      ocsd_entry e = ocsd_read_entry(i);
      if (e.location == location && (e.status & OCSD_STATUS_VALID) && ocsd_entry_checksum_ok(i)) found = i;
    }
    for (u32 i = 0; i < OCSD_ENTRIES && found == OCSD_ENTRIES; ++i)
      if (ocsd_read_entry(i).location == location) found = i;
  }
  if (found == OCSD_ENTRIES) return nullptr;
  // Allocated after the lock is released. The caller owns the handle and gives it back through
  // ocsd_free_idx.
  auto* h = static_cast<ocsd_handle*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(ocsd_handle)));
  if (!h) return nullptr;
  h->index = found;
  h->reserved = 0;
  h->device = &dev_copy;
  return h;
}

void ocsd_free_idx(ocsd_handle* handle) {
  if (handle) __mem_free(MEM_POOL_LPRAM, handle);
}

void ocsd_set_sensor_value(ocsd_handle* handle, u32 reading, u32 failed) {
  if (!handle) return;
  u32 index = handle->index;
  {
    OS_global_lock_guard lock;
    if (!ocsd_running) return;
    // An index out of range falls through to the alert, which is printed after the lock is
    // released.
    if (index < OCSD_ENTRIES) {
      ocsd_entry e = ocsd_read_entry(index);
      if (!(e.status & OCSD_STATUS_ENABLED)) return;
      // The failed bit follows the latest reading: a good one clears it again. The cast is needed
      // because the operators widen the status to int.
      e.status = static_cast<u16>(failed ? e.status | OCSD_STATUS_FAILED : e.status & ~OCSD_STATUS_FAILED);
      // Counts failed readings too, and the reading is stored in either case.
      ++e.update_count;
      e.reading = reading;
      write_entry(index, e);
      return;
    }
  }
  sob_alert("Invalid OCSD index %u\n", index);
}

// ---------------------------------------------------------------------------
// The service

void ocsd_start(void*) {
  // The capacitor comes first and so takes the lower free slot when both entries are new.
  ocsd_create_entry(SENSOR_LOC_OFF_BOARD);
  ocsd_create_entry(SENSOR_LOC_ON_BOARD);
  // Set after the entries are made, so readings are let through only then.
  ocsd_running = 1;
}

void ocsd_restart(void*) {
  UART_Print("Restarting OCSD\n");
  // Makes no entries; it relies on those of an earlier start.
  ocsd_running = 1;
}

void ocsd_stop(void) {
  UART_Print("Stopping OCSD\n");
  // The entries stay in the host's table with their last readings; only the updates end.
  ocsd_running = 0;
}

void ocsd_print_status(void) {
  if (!host_table()) {
    UART_Print("No OCSD table was located in host memory\n");
    return;
  }
  ocsd_device copy;
  {
    OS_global_lock_guard lock;
    // The copy is taken under the lock and printed without it, so the slow output does not hold
    // the lock and still shows one consistent state.
    copy = dev_copy;
  }
  auto word = [&](u32 offset) {
    u32 v;
    vmk_Memcpy(&v, copy.table + offset, sizeof v);
    return v;
  };
  // Bus and device are the two halves of the word at offset 4 that the entry checksums include:
  // bus at 4, device at 6.
  auto half = [&](u32 offset) {
    u16 v;
    vmk_Memcpy(&v, copy.table + offset, sizeof v);
    return static_cast<u32>(v);
  };
  UART_Print("OCSD Device:\n");
  UART_Print("  version = 0x%X\n", word(0));
  UART_Print("    bus          = %u\n", half(kHeaderBusDevice));
  UART_Print("    device       = %u\n", half(kHeaderBusDevice + 2));
  UART_Print("    capabilities = 0x%08X\n", word(kHeaderCapabilities));
  UART_Print("    checksum     = 0x%08X\n", word(kHeaderChecksum));
  // Free entries are printed as well, with the location "not_present".
  for (u32 i = 0; i < OCSD_ENTRIES; ++i) {
    ocsd_entry e;
    vmk_Memcpy(&e, copy.table + entry_offset(i), sizeof e);
    UART_Print("      OCSD Sensor %s (%u)\n", entry_name(e.location), i);
    UART_Print("        Type              = %s (0x%X)\n", type_name(e.type), e.type);
    UART_Print("        Location          =  %s (0x%X)\n", location_name(e.location), e.location);
    UART_Print("        Caution Threshold =  %u C\n", e.caution_threshold);
    UART_Print("        Max Continuous    =  %u C\n", e.max_continuous);
    UART_Print("        Config            = 0x%X\n", static_cast<u32>(e.config));
    UART_Print("        Status            = 0x%X\n", static_cast<u32>(e.status));
    UART_Print("        Reading           =  %u C\n", e.reading);
    UART_Print("        Update Count      =  %u\n", e.update_count);
    UART_Print("        Checksum          = 0x%08X\n", e.checksum);
  }
}
