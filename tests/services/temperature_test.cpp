// Temperature monitoring: the debounce of readings into reported states
// with their console lines and events, polled here one run at a time with
// the service stopped; the sensors monitored and the period; the sensors
// the list refuses; and the list built anew without losing memory.
#include "hw/board/sensor.h"
#include "services_fixture.h"

namespace {

using servicestest::contains;
using servicestest::ServicesTest;

constexpr u32 kNandSensor = 0;

struct DebounceCase {
  const char* name;
  unsigned start;                  // the reading when monitoring starts
  std::vector<unsigned> readings;  // one poll each
  int change_at;                   // the poll that reports a new state, -1 none
  u32 state;                       // the state reported at the end
  const char* line;                // the change's console line
};

// Normal grade: warning-message threshold 73, failure-message 78.
const DebounceCase kDebounceCases[] = {
    {"climb_by_one_changes_on_the_fifth_repeat", 70, {71, 72, 73, 74, 74, 74, 74, 74, 74}, 7, 1,
     "WARNING: CM - NAND side (top):emc_1053_i near operating threshold (temp=74C, limit=68C/78C/88C)"},
    {"a_steady_climb_reports_only_where_it_stays", 70, {71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 83}, 12, 2,
     "ALERT: CM - NAND side (top):emc_1053_i exceeding maximum operating limits (temp=83C, limit=68C/78C/88C)"},
    {"a_jump_of_four_changes_at_once", 70, {74, 74}, 0, 1, "near operating threshold (temp=74C"},
    {"a_step_of_three_is_debounced", 70, {73, 73, 73, 73, 73, 73, 73}, 5, 1, "near operating threshold (temp=73C"},
    {"alternation_within_three_degrees_never_changes", 72, {73, 72, 73, 72, 73, 72, 73, 72, 73, 72, 73, 72}, -1, 0,
     nullptr},
    {"over_the_limit_at_once", 72, {90}, 0, 2, "exceeding maximum operating limits (temp=90C, limit=68C/78C/88C)"},
    {"falling_below_the_warning_level", 80, {60, 61}, 0, 0,
     "INFO: CM - NAND side (top):emc_1053_i falling below warning level (temp=60C, limit=68C/78C/88C)"},
};

class Monitoring : public ServicesTest {
 protected:
  void SetUp() override {
    boot_full();
    // The background task polls no more: the test does.
    EXPECT_EQ(console("services stop 1"), "services stop 1\n");
  }
  void set_nand(unsigned t) { ASSERT_EQ(run("temp int " + std::to_string(t)), "ok\n"); }
  // Polls until the NAND sensor (the first entry) was polled once.
  void poll_nand() {
    if (temp_data.next_sensor != 0) temperature_monitoring_run();
    ASSERT_EQ(temp_data.next_sensor, 0u);
    temperature_monitoring_run();
  }
  // The temperature events the host has not collected, as (detail, text).
  std::vector<std::pair<unsigned, std::string>> temperature_events() {
    std::vector<std::pair<unsigned, std::string>> out;
    for (int i = 0; i < 64; ++i) {
      std::string e = run("events 1");
      if (contains(e, "no events to report")) break;
      size_t at = e.find("event class=3 subclass=4 detail=");
      if (at == std::string::npos) continue;
      unsigned detail = static_cast<unsigned>(e[at + 32] - '0');
      size_t text = e.find("event text: ");
      out.emplace_back(detail, e.substr(text + 12, e.find('\n', text) - text - 12));
    }
    return out;
  }
};

TEST_F(Monitoring, ReadingsBecomeReportedStatesOnlyWhenTheyHold) {
  temperature_events();  // those of the boot
  std::vector<std::pair<unsigned, std::string>> expected_events;
  for (const DebounceCase& c : kDebounceCases) {
    SCOPED_TRACE(c.name);
    set_nand(c.start);
    uint64_t seq = mark();
    temperature_monitoring_start(nullptr);
    const temp_sensor_entry& e = temp_data.sensors[0];
    ASSERT_EQ(e.sensor_index, kNandSensor);
    u32 reported = e.reported_state;
    if (reported != 0) expected_events.emplace_back(reported == 2 ? 0 : 1, "Temp=" + std::to_string(c.start));
    int changed_at = -1;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      set_nand(c.readings[i]);
      poll_nand();
      if (e.reported_state != reported) {
        EXPECT_EQ(changed_at, -1) << "a second change at poll " << i;
        changed_at = static_cast<int>(i);
        reported = e.reported_state;
        expected_events.emplace_back(reported == 2 ? 0 : reported == 1 ? 1 : 2,
                                     "Temp=" + std::to_string(c.readings[i]));
      }
    }
    EXPECT_EQ(changed_at, c.change_at);
    EXPECT_EQ(e.reported_state, c.state);
    EXPECT_EQ(e.last_reading, c.readings.back());
    if (c.line) {
      EXPECT_EQ(count_since(seq, c.line), 1u);
    }
    // Every reading reached the host table's entry for the module's top side.
    EXPECT_EQ(entry(1).reading, c.readings.back());
    EXPECT_TRUE(entry(1).checksum_ok);
  }

  // The capacitor (location code 2) near its limit: 55 warns, 65 fails.
  uint64_t seq = mark();
  ASSERT_EQ(run("temp cap 60"), "ok\n");
  if (temp_data.next_sensor != 1) temperature_monitoring_run();
  temperature_monitoring_run();
  EXPECT_TRUE(has_since(seq, "WARNING: Capacitor:cache supercap:2 near operating threshold (temp=60C, "
                             "limit=50C/65C/70C)"));

  // Each change's event: class 3 (environment), code 4, the change code (0
  // over the limit, 1 near it, 2 back to normal), the sensor and its
  // location code, the reading and the caution threshold.
  std::vector<std::pair<unsigned, std::string>> events = temperature_events();
  ASSERT_EQ(events.size(), expected_events.size() + 1);
  for (size_t i = 0; i < expected_events.size(); ++i) {
    EXPECT_EQ(events[i].first, expected_events[i].first) << i;
    std::string data = "Sensor=0:3 " + expected_events[i].second;
    if (events[i].first != 2) data += " Limit=78";
    EXPECT_TRUE(contains(events[i].second, data)) << events[i].second;
  }
  EXPECT_EQ(events.back().first, 1u);
  EXPECT_TRUE(contains(events.back().second, "Sensor=2:2 Temp=60 Limit=65")) << events.back().second;

  // A state the monitoring never makes.
  seq = mark();
  temp_change_message(50, kNandSensor, 3);
  EXPECT_TRUE(has_since(seq, "ALERT: CM - NAND side (top):emc_1053_i invalid state change (0x3)"));
}

// The module's component-side sensor monitored as well (flagged "BASE"):
// three sensors, each polled every 999 ticks; then the sensors the list
// refuses, a refused sensor's host-table handle given back.
TEST_F(Monitoring, ThreeSensorsArePolledEvery333TicksAndTheListRefusesDuplicatesAndAFifth) {
  ASSERT_EQ(sensor_set_flags(1, SENSOR_FLAG_BASE), 0u);
  temperature_monitoring_start(nullptr);
  ASSERT_EQ(temp_data.num_temperature_sensors, 3u);
  EXPECT_EQ(temp_monitoring_service_api.period, 333u);
  EXPECT_EQ(temp_data.sensors[0].handle->index, 1u);  // the top side's entry
  EXPECT_EQ(temp_data.sensors[1].sensor_index, 1u);
  EXPECT_EQ(temp_data.sensors[1].handle, nullptr);
  EXPECT_EQ(temp_data.sensors[2].handle->index, 0u);  // the capacitor's entry

  uint64_t seq = mark();
  start_temp_sensor_monitoring(1, nullptr);
  EXPECT_TRUE(has_since(seq, "Attempting to monitor one sensor multiple times"));
  // A second sensor for the top side's host-table entry.
  const u32 thresholds[SENSOR_THRESHOLDS] = {88, 78, 78, 73, 68};
  const u32 extra = sensor_register("extra", SENSOR_TYPE_EMC1053_EXT2, &sensor_meta[0].config, 2, SENSOR_FLAG_OCSD,
                                    thresholds);
  ASSERT_EQ(extra, 3u);
  const u32 live = dmo_count;
  start_temp_sensor_monitoring(extra, ocsd_alloc_idx(2));
  EXPECT_TRUE(has_since(seq, "Attempting to update OCSD reading from multiple sensors"));
  EXPECT_EQ(dmo_count, live) << "the refused handle is given back";
  EXPECT_EQ(temp_data.num_temperature_sensors, 3u);
  start_temp_sensor_monitoring(extra, nullptr);
  EXPECT_EQ(temp_data.num_temperature_sensors, 4u);
  const u32 fifth = sensor_register("fifth", SENSOR_TYPE_EMC1053_EXT2, &sensor_meta[0].config, 3, 0, thresholds);
  ASSERT_EQ(fifth, 4u);
  start_temp_sensor_monitoring(fifth, nullptr);
  EXPECT_TRUE(has_since(seq, "ERROR: Attempting to register too many temperature sensors"));
  EXPECT_EQ(temp_data.num_temperature_sensors, 4u);
  EXPECT_EQ(temp_monitoring_service_api.period, 333u) << "the period is set by the start";

  // A sensor that does not answer at the start stays in the list, normal.
  device_faults(0, 0x9A, [](zksim::I2cFaults& f) { f.absent = true; });
  seq = mark();
  temperature_monitoring_start(nullptr);
  EXPECT_TRUE(has_since(seq, "ERROR: Initial sensor read failed 0 (CM - NAND side (top):emc_1053_i)"));
  EXPECT_EQ(temp_data.sensors[0].sensor_index, kNandSensor);
  EXPECT_EQ(temp_data.sensors[0].reported_state, 0u);
  EXPECT_EQ(temp_data.sensors[0].last_reading, 0u);
}

// The module's service start after both services were stopped starts
// monitoring again: the list is built anew, each sensor once, and the
// host-table handles of the last list are given back.
TEST_F(ServicesTest, ASecondMonitoringStartHoldsEachSensorOnceAndLosesNoMemory) {
  ASSERT_EQ(boot_with(small()), 0);
  cache_module_service_start();
  ASSERT_EQ(temp_data.num_temperature_sensors, 2u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    console("services stop 0");
    console("services stop 1");
    const u32 live = dmo_count;
    uint64_t seq = mark();
    cache_module_service_start();
    EXPECT_EQ(count_since(seq, "Monitoring sensor"), 2u);
    EXPECT_FALSE(has_since(seq, "Attempting"));
    EXPECT_EQ(temp_data.num_temperature_sensors, 2u);
    EXPECT_EQ(temp_data.sensors[0].sensor_index, 0u);
    EXPECT_EQ(temp_data.sensors[1].sensor_index, 2u);
    EXPECT_EQ(temp_data.sensors[0].handle->index, 1u);
    EXPECT_EQ(temp_data.sensors[1].handle->index, 0u);
    EXPECT_EQ(dmo_count, live);
  }
}

}  // namespace

namespace {

using servicestest::ServicesTest;

// The background task's own polling: two sensors in turn every 500 ticks,
// so the module's top side is read every 10 s; a reading that holds near
// the limit is reported after five more polls, one over the limit at once,
// with the limits of the module's grade (here the higher: warning at 83,
// failure at 88).
TEST_F(ServicesTest, PolledEveryTenSecondsAWarningComesAfterAMinuteAndAnAlertAtOnce) {
  zkhost::SimOptions o = full();
  o.machine.cache_spd.emplace_back(186, 0x49);
  ASSERT_EQ(boot_with(o), 0);
  // Firmware time moves only in the commands.
  zkplat::KernelEntry in_kernel;
  uint64_t seq = mark();
  for (const char* line : {"temp int 81", "skip 11", "temp int 83", "skip 45"}) EXPECT_EQ(run(line), "ok\n");
  EXPECT_FALSE(has_since(seq, "near operating threshold"));
  EXPECT_EQ(run("skip 20"), "ok\n");
  EXPECT_EQ(count_since(seq, "WARNING: CM - NAND side (top):emc_1053_i near operating threshold (temp=83C, "
                             "limit=78C/88C/98C)"),
            1u);
  std::string events;
  for (int i = 0; i < 32 && !contains(events, "no events to report"); ++i) events += run("events 1");
  EXPECT_TRUE(contains(events, "event class=3 subclass=4 detail=1")) << events;
  for (const char* line : {"temp int 90", "skip 11"}) EXPECT_EQ(run(line), "ok\n");
  EXPECT_EQ(count_since(seq, "ALERT: CM - NAND side (top):emc_1053_i exceeding maximum operating limits (temp=90C, "
                             "limit=78C/88C/98C)"),
            1u);
}

}  // namespace
