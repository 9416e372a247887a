// The sensor table: registration, start, reads, lookups, the fields by
// index, and the console's temperature tables.
#include "hw/board/sensor.h"

#include "cli/cli.h"
#include "cli/uart.h"
#include "kernel/vmk.h"

// Keeps a fixed table of temperature sensors and reads them through their drivers. Registration
// picks the driver from the type, asks whether the device answers and fills the next record;
// starting then runs over the table in index order. A read goes from the driver through the
// record's optional callback into the maximum and last reading, and then to the caller. Lookups
// give back an index, which the reads and field functions check against sensor_count before they
// touch a record.
sensor_record sensor_meta[SENSOR_MAX];
u32 sensor_count;
u32 sensor_lib_started;

namespace {

// A type without a driver gives null, and sensor_register refuses it before filling a record. That
// is why the other functions call through a registered record's ops without a check.
const sensor_api* driver_of(u32 type) {
  switch (type) {
    case SENSOR_TYPE_EMC1053_INT: return &emc_1053_int_api;
    case SENSOR_TYPE_EMC1053_EXT1: return &emc_1053_ext1_api;
    case SENSOR_TYPE_EMC1053_EXT2: return &emc_1053_ext2_api;
    case SENSOR_TYPE_SCAP: return &yk_scap_temp_api;
    default: return nullptr;
  }
}

// The second test keeps the index inside the array whatever the count says. Loops use this as
// their end test, and SENSOR_NONE fails it like any index past the end.
bool registered(u32 index) { return index < sensor_count && index < SENSOR_MAX; }

// Every flag asked for must be set, and extra ones do not matter: asking for 0x04 matches a record
// with 0x06, asking for 0x06 does not match 0x04, and asking for 0 leaves the flags out of the
// choice.
bool matches(const sensor_record& s, u32 cls, u32 location, u32 flags) {
  return (cls == SENSOR_CLASS_ANY || s.ops->sensor_class == cls) &&
         (location == SENSOR_LOCATION_ANY || s.location == location) && (s.flags & flags) == flags;
}

void start_one(sensor_record& s) { s.ops->start(&s.config, s.dead_threshold); }

}  // namespace

u32 sensor_register(const char* name, u32 type, const sensor_device_config* config, u32 location, u32 flags,
                    const u32* thresholds) {
  const sensor_api* ops = driver_of(type);
  if (!ops) {
    sob_error("Unknown sensor type 0x%X\n", type);
    return SENSOR_NONE;
  }
  if (!ops->present(config)) return SENSOR_NONE;
  if (sensor_count >= SENSOR_MAX) {
    sob_error("Attempted to register too many sensors is: %u shb: %u %s\n", sensor_count, SENSOR_MAX, name);
    return SENSOR_NONE;
  }
  u32 index = sensor_count;
  sensor_record& s = sensor_meta[index];
  // Clears the fields not set below: the maximum, the last reading, the override value and the
  // callback, which sensor_read calls unless it is null.
  vmk_Memset(&s, 0, sizeof s);
  s.type = type;
  s.config = *config;
  s.location = location;
  s.flags = flags;
  s.dead_threshold = thresholds[0];
  s.caution_threshold = thresholds[1];
  s.failure_message_threshold = thresholds[2];
  s.warning_message_threshold = thresholds[3];
  s.max_continuous = thresholds[4];
  s.ops = ops;
  vmk_Snprintf(s.name, sizeof s.name, "%s:%s:%u", name, ops->name, index);
  // Counted only once the record is complete, because an index below the count is open to reads
  // and lookups, and the table has no lock.
  ++sensor_count;
  if (sensor_lib_started) {
    UART_Print("Warning: sensor registered after start phase\n");
    start_one(s);
  }
  return index;
}

void sensor_start(void) {
  for (u32 i = 0; registered(i); ++i) start_one(sensor_meta[i]);
  sensor_lib_started = 1;
}

int sensor_read(u32 index, u32* reading) {
  if (!registered(index)) return -1;
  sensor_record& s = sensor_meta[index];
  // The driver fills a local, so a failed read leaves the caller's reading and the record as they
  // were.
  u32 value = 0;
  int rc = s.ops->read(&s.config, &value);
  if (rc != 0) {
    sob_error("Sensor read failed %s %u\n", s.name, static_cast<u32>(rc));
    return rc;
  }
  // Runs before the value is kept, so the record and the caller see the same adjusted number: 40
  // raised to 45 by the callback counts as 45 in the maximum too.
  if (s.read_callback) s.read_callback(s.override_value, &value);
  if (value > s.maximum) s.maximum = value;
  s.last_reading = value;
  *reading = value;
  return 0;
}

// To walk all matches, pass the last index plus 1 as start, and stop at SENSOR_NONE: adding 1 to
// that wraps to 0 and begins again.
u32 sensor_lookup(u32 cls, u32 location, u32 flags, u32 start) {
  for (u32 i = start; registered(i); ++i)
    if (matches(sensor_meta[i], cls, location, flags)) return i;
  return SENSOR_NONE;
}

int sensor_preferred_read(u32 cls, u32 location, u32* reading) {
  *reading = 0;
  u32 index = sensor_lookup(cls, location, SENSOR_FLAG_PREF, 0);
  if (index == SENSOR_NONE) return -1;
  u32 value = 0;
  int rc = sensor_read(index, &value);
  if (rc == 0) *reading = value;
  return rc;
}

// ---------------------------------------------------------------------------
// Fields by index

const char* sensor_name(u32 index) { return registered(index) ? sensor_meta[index].name : ""; }
u32 sensor_dead_threshold(u32 index) { return registered(index) ? sensor_meta[index].dead_threshold : 0; }
u32 sensor_caution_threshold(u32 index) { return registered(index) ? sensor_meta[index].caution_threshold : 0; }
u32 sensor_failure_message_threshold(u32 index) {
  return registered(index) ? sensor_meta[index].failure_message_threshold : 0;
}
u32 sensor_warning_message_threshold(u32 index) {
  return registered(index) ? sensor_meta[index].warning_message_threshold : 0;
}
u32 sensor_max_continuous(u32 index) { return registered(index) ? sensor_meta[index].max_continuous : 0; }
u32 sensor_maximum(u32 index) { return registered(index) ? sensor_meta[index].maximum : 0; }
u32 sensor_last_reading(u32 index) { return registered(index) ? sensor_meta[index].last_reading : 0; }
u32 sensor_flags(u32 index) { return registered(index) ? sensor_meta[index].flags : 0; }
u32 sensor_loc(u32 index) { return registered(index) ? sensor_meta[index].location : 0; }
u32 sensor_class(u32 index) { return registered(index) ? sensor_meta[index].ops->sensor_class : 0; }

u32 sensor_set_flags(u32 index, u32 flags) {
  if (!registered(index)) return SENSOR_NONE;
  sensor_meta[index].flags = flags;
  return 0;
}

u32 sensor_set_location(u32 index, u32 location) {
  if (!registered(index)) return SENSOR_NONE;
  sensor_meta[index].location = location;
  return 0;
}

// Takes the five values in sensor_register's order. Only the record changes; the driver was handed
// the dead threshold when it was started and is not told here.
u32 sensor_set_thresholds(u32 index, const u32* thresholds) {
  if (!registered(index)) return SENSOR_NONE;
  sensor_record& s = sensor_meta[index];
  s.dead_threshold = thresholds[0];
  s.caution_threshold = thresholds[1];
  s.failure_message_threshold = thresholds[2];
  s.warning_message_threshold = thresholds[3];
  s.max_continuous = thresholds[4];
  return 0;
}

// ---------------------------------------------------------------------------
// Console

namespace {

constexpr const char* kBorder = "+---------------------------------+-------------+------------------+------------+\n";
constexpr const char* kHeader = "|    Sensor (name:type:id)        | Reading (C) |     Override     |    Flags   |\n";
constexpr u32 kFlagText = 80;

// The flag names in bit order, joined by ", ".
void flag_names(u32 flags, char* out) {
  static const char* const kNames[] = {"BASE", "OCSD", "PREF"};
  u32 used = 0;
  out[0] = 0;
  for (u32 bit = 0; bit < 32; ++bit) {
    if (!(flags & (1u << bit))) continue;
    const char* name = bit < 3 ? kNames[bit] : "????";
    int n = vmk_Snprintf(out + used, kFlagText - used, "%s%s", used ? ", " : "", name);
    // Going on only while used stays below 79 keeps the size passed above at 2 or more, so the
    // unsigned subtraction cannot wrap. Flags of 0x05 give "BASE, PREF".
    if (n < 0 || used + static_cast<u32>(n) >= kFlagText - 1) return;  // the text is full
    used += static_cast<u32>(n);
  }
}

// Reads the device afresh instead of showing the last reading, so printing the table also updates
// the sensor's maximum and last reading.
void show_row(u32 index) {
  u32 reading = 0;
  int rc = sensor_read(index, &reading);
  if (rc != 0) {
    UART_Print("Failed reading %s sensor (%u)\n", sensor_name(index), static_cast<u32>(rc));
    return;
  }
  const sensor_record& s = sensor_meta[index];
  char flags[kFlagText];
  flag_names(s.flags, flags);
  UART_Print("| %31s |     %3u     | %12s %3u | %10s |\n%s", s.name, reading, "Unsupported", s.override_value, flags,
             kBorder);
}

}  // namespace

void cli_sensor_show(int count, char** words, int*) {
  bool one = count >= 3 && vmk_Strcmp(words[2], "all") != 0;
  u64 index = one ? aton(words[2]) : 0;
  // Checked at 64 bits before the casts below: 4294967296 cut to 32 bits would be 0 and show the
  // first sensor.
  if (one && index >= SENSOR_MAX) {
    // The table has eight records.
    UART_Print("Invalid sensor specified %llu (MAX %u)\n", static_cast<unsigned long long>(index), SENSOR_MAX - 1);
    return;
  }
  UART_Print("%s", kBorder);
  UART_Print("%s", kHeader);
  UART_Print("%s", kBorder);
  if (one) {
    if (registered(static_cast<u32>(index)))
      show_row(static_cast<u32>(index));
    else
      UART_Print("Failed reading %s sensor (%u)\n", "", SENSOR_NONE);
    return;
  }
  for (u32 i = 0; registered(i); ++i) show_row(i);
}

void cli_sensor_config_show(int, char**, int*) {
  for (u32 i = 0; registered(i); ++i) sensor_meta[i].ops->print_config(&sensor_meta[i].config);
}
