// The board's services: named pieces of periodic housekeeping in three
// fixed slots, started at start-up, stopped by class around a cache flush
// and restarted after a delay, run at their periods from the background
// task, and listed, stopped, restarted, enabled and disabled from the
// console (a disable bit per service kept in the local NVRAM). Two exist:
// "OCSD", the host sensor table (hw/board/ocsd.h), and "Temperature
// Monitoring", which polls the temperature sensors one at a time.
//
// Slot state changes under the global lock; the operations themselves
// (sensor reads, host-memory writes, console lines) run without it.
#pragma once

#include "kernel/types.h"

// One service's operations; any may be absent.
struct service_api {
  const char* name;
  u32 flags;   // class bits matched by services_stop_all's mask
  u32 period;  // ticks between runs
  void (*start)(void* parameters);
  void (*restart)(void* parameters);  // with the saved start parameters
  void (*stop)(void);
  void (*print_status)(void);
  void (*run)(void);
};

constexpr u32 SERVICE_SLOTS = 3;
constexpr u32 SERVICE_OCSD = 0;
constexpr u32 SERVICE_TEMPERATURE_MONITORING = 1;
constexpr u32 SERVICE_CLASS_OCSD = 1;

struct service_slot {
  service_api* api;  // null: an empty slot
  u32 index;
  u32 disable_bit;   // the service's bit in service_disable_mask
  u32 running;
  u32 last_run;      // tick time
  u32 parameters_saved;
  u32 restart_pending;
  u32 restart_delay;  // ticks
  u32 restart_requested_at;
  void* saved_parameters;  // a copy in general memory, or null
  u32 started;             // the start operation has run
};

extern service_slot service_meta[SERVICE_SLOTS];
extern service_api ocsd_service_api;
extern service_api temp_monitoring_service_api;

// The disable mask: the u32 at byte 1224 of the local NVRAM image.
u32 service_disable_mask(void);

// Registers the "services" console commands. Once, at start-up.
void services_init(void);
// Starts a stopped service unless its disable bit is set, and keeps a copy
// of the parameters (length 0: none) for later restarts.
void service_start(u32 index, const void* parameters, u32 length);
// Stops every running service whose class shares a bit with the mask;
// returns a bit (1 << index) per service stopped.
u32 services_stop_all(u32 mask);
// Restarts the stopped services of the index mask after `milliseconds`
// (at once for 0). A service whose start was skipped (disabled in NVRAM) is
// started then, with its saved parameters, rather than restarted.
void services_restart(u32 mask, u32 milliseconds);
// The background task's call on every pass: due restarts, and each running
// service's run operation at its period.
void services_update(u32 now);
// Stops one service; its bit, or 0 for an index not in use.
u32 service_stop(u32 index);
// 1 when a pending restart has waited more than twice its delay or a running
// service has not run for more than twice its period.
u32 services_update_needed(void);

// The console's handlers (the words after the command's name: the index).
int cli_show_service(int count, char** words, int* lengths);
int cli_service_status(int count, char** words, int* lengths);
int cli_restart_service(int count, char** words, int* lengths);
int cli_stop_service(int count, char** words, int* lengths);
int cli_enable_service(int count, char** words, int* lengths);
int cli_disable_service(int count, char** words, int* lengths);

// ---------------------------------------------------------------------------
// Temperature monitoring

constexpr u32 TEMP_MAX_SENSORS = 4;
constexpr u32 TEMP_REPEATS = 5;  // polls in a new state, within the window, before it is reported
constexpr u32 TEMP_WINDOW = 3;   // degrees: readings closer than this are debounced

enum temp_state : u32 {
  TEMP_STATE_NORMAL = 0,
  TEMP_STATE_NEAR_LIMIT = 1,  // at or above the warning-message threshold
  TEMP_STATE_OVER_LIMIT = 2,  // at or above the failure-message threshold
};

struct ocsd_handle;

struct temp_sensor_entry {
  u32 sensor_index;
  ocsd_handle* handle;  // the host table's entry, or null
  u32 reported_state;
  u32 last_reading;     // degrees Celsius
  u32 candidate_state;
  u32 repeat_count;
};

struct temp_monitoring_data {
  temp_sensor_entry sensors[TEMP_MAX_SENSORS];
  u32 num_temperature_sensors;
  u32 next_sensor;
};
extern temp_monitoring_data temp_data;

// The service's operations: builds the monitored list anew (freeing the
// handles of the last one), and polls the next sensor.
void temperature_monitoring_start(void* parameters);
void temperature_monitoring_run(void);
// Adds one sensor to the list (see the console lines for what it refuses).
void start_temp_sensor_monitoring(u32 sensor_index, ocsd_handle* handle);
// The state of a reading against the sensor's message thresholds.
u32 temp_state_of(u32 sensor_index, u32 reading);
void temp_change_message(u32 reading, u32 sensor_index, u32 state);
