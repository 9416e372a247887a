// The sensor framework: a table of up to eight temperature sensors, each
// driven through its driver's operations, with their thresholds, readings
// and flags; lookups by class, location and flags; and the console's
// temperature tables.
//
// Every call comes from a firmware task or the console, without the global
// lock (the drivers' reads are I2C transfers that wait); the table has no
// lock of its own.
#pragma once

#include <cstddef>

#include "kernel/types.h"

constexpr u32 SENSOR_MAX = 8;
constexpr u32 SENSOR_NAME_SIZE = 32;  // "%s:%s:%u", cut to 31 characters
constexpr u32 SENSOR_THRESHOLDS = 5;
constexpr u32 SENSOR_NONE = 0xFFFFFFFFu;

// Lookup wildcards.
constexpr u32 SENSOR_CLASS_ANY = 2;
constexpr u32 SENSOR_LOCATION_ANY = 4;

// Locations, as the host sensor table names them.
enum sensor_location : u32 {
  SENSOR_LOC_CHIP = 0,        // inside the controller chip
  SENSOR_LOC_OFF_BOARD = 1,   // the cache module's capacitor
  SENSOR_LOC_ON_BOARD = 2,    // the cache module's temperature chip
  SENSOR_LOC_FOURTH = 3,
};

enum sensor_flag : u32 {
  SENSOR_FLAG_BASE = 0x01,
  SENSOR_FLAG_OCSD = 0x02,  // reported in the host sensor table
  SENSOR_FLAG_PREF = 0x04,  // the preferred sensor of its class and location
};

// Sensor types sensor_register takes.
enum sensor_type : u32 {
  SENSOR_TYPE_EMC1053_INT = 6,   // the temperature chip's internal diode
  SENSOR_TYPE_EMC1053_EXT1 = 7,  // its external diode 1
  SENSOR_TYPE_EMC1053_EXT2 = 8,  // its external diode 2
  SENSOR_TYPE_SCAP = 10,         // the capacitor, through the backup controller
};

// A sensor's device configuration: the I2C device descriptor the hardware
// layer takes (it finds the device by the address byte) and the register
// base added to every register number of the chip.
struct sensor_device_config {
  u32 kind;
  u8 width;
  u8 address;  // the device's 8-bit bus address
  u8 flags_a;
  u8 flags_b;
  u32 speed;
  u32 size;
  u32 reserved;  // left unset
  u32 register_base;
};
static_assert(sizeof(sensor_device_config) == 24);
static_assert(offsetof(sensor_device_config, address) == 5);

// A driver's operations. read returns 0 or a negative status and leaves
// the reading (degrees Celsius) in *reading on success.
struct sensor_api {
  const char* name;
  u32 sensor_class;
  int (*present)(const sensor_device_config* config);
  int (*start)(const sensor_device_config* config, u32 dead_threshold);
  int (*read)(const sensor_device_config* config, u32* reading);
  void (*print_config)(const sensor_device_config* config);
};

// May adjust a reading before it is kept.
using sensor_read_callback = void (*)(u32 override_value, u32* reading);

struct sensor_record {
  char name[SENSOR_NAME_SIZE];
  u32 type;
  sensor_device_config config;
  u32 location;
  u32 flags;
  u32 maximum;       // highest reading seen
  u32 last_reading;  // last good reading
  u32 override_value;
  u32 dead_threshold;
  u32 caution_threshold;
  u32 failure_message_threshold;
  u32 warning_message_threshold;
  u32 max_continuous;
  const sensor_api* ops;
  sensor_read_callback read_callback;
};

extern sensor_record sensor_meta[SENSOR_MAX];
extern u32 sensor_count;
extern u32 sensor_lib_started;

// The four drivers.
extern const sensor_api emc_1053_int_api;
extern const sensor_api emc_1053_ext1_api;
extern const sensor_api emc_1053_ext2_api;
extern const sensor_api yk_scap_temp_api;

// Registers a sensor whose device answers; thresholds are dead, caution,
// failure-message, warning-message and max continuous. The new index, or
// SENSOR_NONE (an unknown type, a device that does not answer, a full
// table). After sensor_start the sensor is started at once.
u32 sensor_register(const char* name, u32 type, const sensor_device_config* config, u32 location, u32 flags,
                    const u32* thresholds);
// Starts every registered sensor in index order.
void sensor_start(void);
// 0 and the reading, or the driver's negative status (after a console
// line); -1 for an index not registered. The maximum and last reading
// follow good reads only.
int sensor_read(u32 index, u32* reading);
// The first index from `start` whose class (or SENSOR_CLASS_ANY), location
// (or SENSOR_LOCATION_ANY) match and whose flags include `flags`;
// SENSOR_NONE when none does.
u32 sensor_lookup(u32 cls, u32 location, u32 flags, u32 start);
// Reads the first preferred sensor of the class and location: 0, or the
// read's status; -1 when there is none. The reading is 0 unless the read
// succeeded.
int sensor_preferred_read(u32 cls, u32 location, u32* reading);

// A registered sensor's fields; an index not below sensor_count answers 0
// (an empty name).
const char* sensor_name(u32 index);
u32 sensor_dead_threshold(u32 index);
u32 sensor_caution_threshold(u32 index);
u32 sensor_failure_message_threshold(u32 index);
u32 sensor_warning_message_threshold(u32 index);
u32 sensor_max_continuous(u32 index);
u32 sensor_maximum(u32 index);
u32 sensor_last_reading(u32 index);
u32 sensor_flags(u32 index);
u32 sensor_loc(u32 index);
u32 sensor_class(u32 index);
// 0, or SENSOR_NONE for an index not below sensor_count.
u32 sensor_set_flags(u32 index, u32 flags);
u32 sensor_set_location(u32 index, u32 location);
u32 sensor_set_thresholds(u32 index, const u32* thresholds);

// The console: "show temperature [all|INDEX]" and "show temperature_config"
// (the words of the show command).
void cli_sensor_show(int count, char** words, int* lengths);
void cli_sensor_config_show(int count, char** words, int* lengths);
