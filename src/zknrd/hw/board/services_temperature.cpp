// The "Temperature Monitoring" service: the monitored sensors, polled one
// per run, their readings debounced into states with console lines and
// events, and every reading passed to the host sensor table.
//
// The list changes under the global lock; sensor reads (I2C transfers that
// wait) are made without it, and a poll whose list was built anew meanwhile
// drops its reading.
#include "bmic/wellness_commands.h"
#include "cli/uart.h"
#include "halapi/hal_api.h"
#include "hw/board/ocsd.h"
#include "hw/board/sensor.h"
#include "hw/board/services.h"
#include "os/os.h"
#include "parse/event_log.h"

// The list lives in entries 0 to num_temperature_sensors - 1, and next_sensor is the entry the
// next run polls. It starts out empty, so a run before the start operation finds nothing to do.
temp_monitoring_data temp_data;

// The period of 0 holds only until temperature_monitoring_start has counted the sensors and set
// the real one. Class flags of 0 share no bit with a mask, so a stop by class passes this service
// over.
service_api temp_monitoring_service_api = {"Temperature Monitoring", 0, 0, temperature_monitoring_start, nullptr,
                                           nullptr, nullptr, temperature_monitoring_run};

namespace {

constexpr u32 kPollTicks = 1000;  // every sensor about every 10 seconds
constexpr u32 kEventSubclassTemperature = 4;

// Bumped whenever the list is built anew.
u32 temp_list_generation;

// The event's change code for the new state.
u32 change_code(u32 state) {
  // The codes run opposite to the states: state 2 (over) gives 0, state 1 gives 1, state 0
  // (normal) gives 2.
  switch (state) {
    case TEMP_STATE_OVER_LIMIT: return 0;
    case TEMP_STATE_NEAR_LIMIT: return 1;
    default: return 2;
  }
}

u32 location_code(u32 sensor_location) {
  switch (sensor_location) {
    case SENSOR_LOC_OFF_BOARD: return 2;
    case SENSOR_LOC_ON_BOARD: return 3;
    default: return 1;
  }
}

// The line and the event of a reported change.
void report_change(u32 sensor_index, u32 reading, u32 state) {
  temp_change_message(reading, sensor_index, state);
  log_event(EVENT_CLASS_ENVIRONMENT, kEventSubclassTemperature, change_code(state), host_pci_slot, sensor_index,
            location_code(sensor_loc(sensor_index)), reading, sensor_caution_threshold(sensor_index));
}

}  // namespace

u32 temp_state_of(u32 sensor_index, u32 reading) {
  // The failure threshold is tested first because a reading above it normally passes the warning
  // threshold too. With thresholds of 70 and 80, 69 is normal, 70 is near and 80 is over.
  if (reading >= sensor_failure_message_threshold(sensor_index)) return TEMP_STATE_OVER_LIMIT;
  if (reading >= sensor_warning_message_threshold(sensor_index)) return TEMP_STATE_NEAR_LIMIT;
  return TEMP_STATE_NORMAL;
}

void temp_change_message(u32 reading, u32 sensor_index, u32 state) {
  const char* name = sensor_name(sensor_index);
  // These limits are only printed; the state was chosen from the separate message thresholds.
  u32 max = sensor_max_continuous(sensor_index), caution = sensor_caution_threshold(sensor_index),
      dead = sensor_dead_threshold(sensor_index);
  switch (state) {
    case TEMP_STATE_NEAR_LIMIT:
      sob_warning("%s near operating threshold (temp=%uC, limit=%uC/%uC/%uC)\n", name, reading, max, caution, dead);
      break;
    case TEMP_STATE_NORMAL:
      sob_info("%s falling below warning level (temp=%uC, limit=%uC/%uC/%uC)\n", name, reading, max, caution, dead);
      break;
    case TEMP_STATE_OVER_LIMIT:
      sob_alert("%s exceeding maximum operating limits (temp=%uC, limit=%uC/%uC/%uC)\n", name, reading, max, caution,
                dead);
      break;
    default:
      sob_alert("%s invalid state change (0x%X)\n", name, state);
      break;
  }
}

void start_temp_sensor_monitoring(u32 sensor_index, ocsd_handle* handle) {
  u32 at = TEMP_MAX_SENSORS, generation = 0;
  const char* refused = nullptr;
  bool full = false;
  {
    // The checks and the taking of a slot share one lock hold, so two callers cannot get the same
    // slot or both add one sensor.
    OS_global_lock_guard lock;
    temp_monitoring_data& d = temp_data;
    full = d.num_temperature_sensors >= TEMP_MAX_SENSORS;
    if (full) {
      refused = "Attempting to register too many temperature sensors\n";
    } else {
      // Two null handles do not clash, so several sensors may go without a host table entry.
      for (u32 i = 0; i < d.num_temperature_sensors && !refused; ++i) {
        const temp_sensor_entry& e = d.sensors[i];
        if (e.sensor_index == sensor_index)
          refused = "Attempting to monitor one sensor multiple times\n";
        else if (handle && e.handle && e.handle->index == handle->index)
          refused = "Attempting to update OCSD reading from multiple sensors\n";
      }
    }
    if (!refused) {
      // The slot is taken before the first reading, which must wait without the lock. The
      // generation tells afterwards whether the slot is still this sensor's.
      at = d.num_temperature_sensors++;
      d.sensors[at] = {sensor_index, handle, TEMP_STATE_NORMAL, 0, TEMP_STATE_NORMAL, 0};
      generation = temp_list_generation;
    }
  }
  if (refused) {
    // The entry is not kept: nor is its handle.
    ocsd_free_idx(handle);
    if (full)
      sob_error("%s", refused);
    else
      UART_Print("%s", refused);
    return;
  }
  UART_Print("Monitoring sensor %s\n", sensor_name(sensor_index));
  u32 reading = 0;
  // On failure the entry stays listed as normal with reading 0, and later runs still poll it. A
  // first good reading of 45 is then outside the window of 0, so its state is taken at once.
  if (sensor_read(sensor_index, &reading) != 0) {
    sob_error("Initial sensor read failed %u (%s)\n", sensor_index, sensor_name(sensor_index));
    return;
  }
  u32 state = temp_state_of(sensor_index, reading);
  {
    OS_global_lock_guard lock;
    // After a rebuild this index may belong to another sensor, and the rebuild has taken over the
    // old handle.
    if (generation != temp_list_generation) return;
    temp_sensor_entry& e = temp_data.sensors[at];
    e.last_reading = reading;
    e.reported_state = e.candidate_state = state;
    e.repeat_count = TEMP_REPEATS;
  }
  if (state != TEMP_STATE_NORMAL) report_change(sensor_index, reading, state);
}

void temperature_monitoring_start(void*) {
  // The list is built anew: the handles of the last one are given back.
  ocsd_handle* old[TEMP_MAX_SENSORS] = {};
  u32 old_count;
  {
    OS_global_lock_guard lock;
    old_count = temp_data.num_temperature_sensors;
    for (u32 i = 0; i < old_count; ++i) old[i] = temp_data.sensors[i].handle;
    temp_data = {};
    // From here, a poll or first reading begun on the old list sees a different generation and
    // leaves the new entries alone.
    ++temp_list_generation;
  }
  for (u32 i = 0; i < old_count; ++i) ocsd_free_idx(old[i]);

  // Each lookup resumes just past the last sensor found, until SENSOR_NONE.
  for (u32 i = sensor_lookup(0, SENSOR_LOCATION_ANY, 0, 0); i != SENSOR_NONE;
       i = sensor_lookup(0, SENSOR_LOCATION_ANY, 0, i + 1)) {
    u32 flags = sensor_flags(i);
    // The OCSD flag wins when both are set; a sensor with neither flag is not monitored.
    if (flags & SENSOR_FLAG_OCSD)
      start_temp_sensor_monitoring(i, ocsd_alloc_idx(sensor_loc(i)));
    else if (flags & SENSOR_FLAG_BASE)
      start_temp_sensor_monitoring(i, nullptr);
  }
  u32 n = temp_data.num_temperature_sensors;
  // One sensor is polled per run, so the period shrinks as the list grows: 4 sensors give 250
  // ticks, and each comes round every 1000. An empty list leaves the period as it was and avoids
  // dividing by zero.
  if (n) temp_monitoring_service_api.period = kPollTicks / n;
}

void temperature_monitoring_run(void) {
  if (!cache_board_present) return;
  u32 at, sensor, generation;
  {
    OS_global_lock_guard lock;
    temp_monitoring_data& d = temp_data;
    if (d.num_temperature_sensors == 0) return;
    // Round robin: with 3 sensors the index goes 0, 1, 2, 0. It moves on before the read, so a
    // failing sensor does not hold up the others.
    at = d.next_sensor < d.num_temperature_sensors ? d.next_sensor : 0;
    d.next_sensor = at + 1 < d.num_temperature_sensors ? at + 1 : 0;
    sensor = d.sensors[at].sensor_index;
    generation = temp_list_generation;
  }
  u32 r = 0;
  if (sensor_read(sensor, &r) != 0) {
    sob_error("Failed reading temperature sensor %u (%s)\n", sensor, sensor_name(sensor));
    OS_global_lock_guard lock;
    // Only the host table hears of the failure; the last reading and the debounce counters stay as
    // they were.
    if (generation == temp_list_generation) ocsd_set_sensor_value(temp_data.sensors[at].handle, 0, 1);
    return;
  }
  u32 s = temp_state_of(sensor, r);
  bool change = false;
  {
    OS_global_lock_guard lock;
    if (generation != temp_list_generation) return;
    temp_sensor_entry& e = temp_data.sensors[at];
    u32 p = e.last_reading;
    // Both sides add, since an unsigned difference would wrap when the temperature falls. The
    // window includes its edge: after 50, 53 is debounced and 54 is not.
    if (p + TEMP_WINDOW >= r && p <= r + TEMP_WINDOW) {
      // The poll that first shows a new state sets the count to 0, and the next five raise it to
      // 5, so the sixth such poll reports. Any other state in between restarts the count.
      if (s != e.candidate_state) {
        e.candidate_state = s;
        e.repeat_count = 0;
      } else if (s != e.reported_state && ++e.repeat_count >= TEMP_REPEATS) {
        change = true;
      }
    } else {
      // A jump beyond the window is believed at once: 50 to 60 reports on this poll if the state
      // differs.
      e.candidate_state = s;
      e.repeat_count = 0;
      change = s != e.reported_state;
    }
    if (change) e.reported_state = s;
    // The lock and the matching generation keep a rebuild from freeing the handle during this
    // call.
    ocsd_set_sensor_value(e.handle, r, 0);
    e.last_reading = r;
  }
  if (change) report_change(sensor, r, s);
}
