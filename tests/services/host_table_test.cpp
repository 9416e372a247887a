// The sensor table in host memory as the management processor reads it:
// the entries the controller fills for the cache module's sensors, the
// readings it writes with their checksums, a stop and restart around a
// cache flush, a failing sensor, and each table the system firmware may
// leave (prepared, refused, full, none, too short).
#include "services_fixture.h"

namespace {

using servicestest::contains;
using servicestest::ServicesTest;
using zksim::SensorTable;

constexpr u32 kNandSensor = 0;       // "CM - NAND side (top)", location 2
constexpr u32 kCapacitorSensor = 2;  // "Capacitor", location 1
constexpr uint32_t kBoardOther = 5, kOffboard = 6;

void expect_created(const zksim::SensorEntry& e, uint32_t location, uint32_t caution, uint32_t max) {
  EXPECT_EQ(e.type, 1u);
  EXPECT_EQ(e.location, location);
  EXPECT_EQ(e.caution, caution);
  EXPECT_EQ(e.max_continuous, max);
  EXPECT_EQ(e.config, 0u);
  EXPECT_EQ(e.status, 0x0B);
  EXPECT_TRUE(e.checksum_ok);
}

TEST_F(ServicesTest, BootDescribesTheSensorsAndEveryReadingReachesTheHostWithItsChecksum) {
  boot_full();
  EXPECT_TRUE(contains(console("services show"),
                       "0) OCSD -- Running \n1) Temperature Monitoring -- Running \n"));
  std::string status = console("services status 0");
  for (const char* line : {"OCSD is Running\n", "OCSD Device:\n", "  version = 0x1\n", "    device       = 1\n",
                           "    capabilities = 0x00000001\n",
                           // Each entry is named by the sensor it holds.
                           "      OCSD Sensor capacitor_temp (0)\n        Type              = thermal (0x1)\n"
                           "        Location          =  offboard_corvane_sensor (0x6)\n",
                           "      OCSD Sensor on_board_temp (1)\n        Type              = thermal (0x1)\n"
                           "        Location          =  board_other (0x5)\n", "      OCSD Sensor unknown (2)\n",
                           "        Location          =  not_present (0x0)\n", "        Caution Threshold =  78 C\n"})
    EXPECT_TRUE(contains(status, line)) << line;

  // The capacitor first (location 6), then the module's top side (5); the
  // NAND and capacitor sensors are monitored, every 500 ticks in turn.
  expect_created(entry(0), kOffboard, 65, 50);
  expect_created(entry(1), kBoardOther, 78, 68);
  EXPECT_EQ(entry(2).location, 0u);
  EXPECT_EQ(temp_data.num_temperature_sensors, 2u);
  EXPECT_EQ(temp_data.sensors[0].sensor_index, kNandSensor);
  EXPECT_EQ(temp_data.sensors[1].sensor_index, kCapacitorSensor);
  EXPECT_EQ(temp_monitoring_service_api.period, 500u);

  skip_polls(2);
  zksim::SensorEntry cap = entry(0), nand = entry(1);
  EXPECT_GE(cap.update_count, 2u);
  EXPECT_GE(nand.update_count, 2u);
  EXPECT_EQ(cap.reading, 30u);
  EXPECT_EQ(nand.reading, 35u);
  EXPECT_TRUE(cap.checksum_ok && nand.checksum_ok);
  EXPECT_EQ(run("temp int 60"), "ok\n");
  skip_polls(1);
  EXPECT_EQ(entry(1).reading, 60u);
  EXPECT_GT(entry(1).update_count, nand.update_count);
  EXPECT_TRUE(entry(1).checksum_ok);

  // A sensor that stops answering: reading 0 with the failure bit; the next
  // good reading clears it.
  uint64_t seq = mark();
  EXPECT_EQ(run("i2c-fault 0 0x9a absent"), "ok\n");
  skip_polls(1);
  EXPECT_TRUE(has_since(seq, "ERROR: Failed reading temperature sensor 0 (CM - NAND side (top):emc_1053_i)"));
  EXPECT_EQ(entry(1).status, 0x0F);
  EXPECT_EQ(entry(1).reading, 0u);
  EXPECT_TRUE(entry(1).checksum_ok);
  EXPECT_EQ(temp_data.sensors[0].last_reading, 60u) << "a failed read keeps the last reading";
  EXPECT_EQ(run("i2c-fault 0 0x9a present"), "ok\n");
  skip_polls(1);
  EXPECT_EQ(entry(1).status, 0x0B);
  EXPECT_EQ(entry(1).reading, 60u);
  EXPECT_TRUE(entry(1).checksum_ok);
}

// The cache flush stops the table's service and asks for its restart 60 s
// later: the readings stop reaching the host, the restart comes with the
// first background pass more than 6000 ticks on (the passes are made here
// at the ticks that matter, the tick count wrapping or not), and the counts
// go on.
TEST_F(ServicesTest, ACacheFlushStopsTheReadingsForAMinute) {
  boot_full();
  skip_polls(1);
  service_slot& ocsd = service_meta[SERVICE_OCSD];
  // Firmware time moves only in the commands and skips.
  zkplat::KernelEntry in_kernel;
  // First a request made just before the tick count wraps (while the
  // background task's own passes are still far from it), then one as made.
  for (u32 requested_at : {0xFFFFFFF0u, 0u}) {
    SCOPED_TRACE(requested_at);
    uint64_t seq = mark();
    EXPECT_TRUE(contains(run("cache flush"), "flushed\n"));
    EXPECT_TRUE(has_since(seq, "Stopping OCSD"));
    EXPECT_EQ(ocsd.running, 0u);
    EXPECT_EQ(ocsd.restart_pending, 1u);
    EXPECT_EQ(ocsd.restart_delay, 6000u);
    EXPECT_EQ(service_meta[SERVICE_TEMPERATURE_MONITORING].running, 1u) << "only the OCSD class stops";
    std::vector<uint8_t> frozen = table_bytes();
    skip_polls(1);
    EXPECT_EQ(table_bytes(), frozen) << "no reading is written";
    if (requested_at) ocsd.restart_requested_at = requested_at;
    const u32 at = ocsd.restart_requested_at;

    services_update(at + 6000);
    EXPECT_FALSE(has_since(seq, "Restarting OCSD"));
    EXPECT_EQ(ocsd.running, 0u);
    services_update(at + 6001);
    EXPECT_EQ(count_since(seq, "Restarting OCSD"), 1u);
    EXPECT_EQ(ocsd.running, 1u);
    EXPECT_EQ(ocsd.restart_pending, 0u);
    EXPECT_EQ(ocsd.restart_delay, 0u);
    skip_polls(1);
    zksim::SensorEntry before = zksim::read_sensor_entry(frozen.data(), 1), after = entry(1);
    EXPECT_GT(after.update_count, before.update_count);
    EXPECT_LE(after.update_count, before.update_count + 2) << "the count goes on from where it stood";
    EXPECT_TRUE(after.checksum_ok);
  }
}

struct TableCase {
  const char* name;
  SensorTable table;
};

class PreparedTables : public ServicesTest, public ::testing::WithParamInterface<TableCase> {};

// An entry the system firmware prepared for the module's top side is kept
// as it is when its checksum is right and takes the readings; with a wrong
// checksum it is refused, a free entry is filled, and the readings go to
// the filled one (the refused entry is never written).
TEST_P(PreparedTables, ThePreparedEntryIsKeptOnlyWithAGoodChecksum) {
  const bool good = GetParam().table == SensorTable::Prepared;
  boot_full(GetParam().table);
  const zksim::SensorEntry prepared = entry(0);
  EXPECT_EQ(prepared.checksum_ok, good);
  EXPECT_EQ(prepared.location, kBoardOther);
  expect_created(entry(1), kOffboard, 65, 50);
  const size_t nand = good ? 0 : 2;
  if (!good) expect_created(entry(2), kBoardOther, 78, 68);

  skip_polls(1);
  zksim::SensorEntry first = entry(nand);
  skip_polls(1);
  zksim::SensorEntry second = entry(nand);
  EXPECT_EQ(second.reading, 35u);
  EXPECT_GT(second.update_count, first.update_count);
  EXPECT_NE(second.checksum, first.checksum);
  EXPECT_TRUE(second.checksum_ok);
  // The prepared entry keeps its own type, location, thresholds and status.
  zksim::SensorEntry e0 = entry(0);
  EXPECT_EQ(e0.type, 1u);
  EXPECT_EQ(e0.location, kBoardOther);
  EXPECT_EQ(e0.caution, 80u);
  EXPECT_EQ(e0.max_continuous, 70u);
  EXPECT_EQ(e0.status, 0x0B);
  if (!good) {
    EXPECT_EQ(e0.update_count, 0u);
    EXPECT_EQ(e0.checksum, prepared.checksum);
    EXPECT_FALSE(e0.checksum_ok);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, PreparedTables,
                         ::testing::Values(TableCase{"prepared", SensorTable::Prepared},
                                           TableCase{"bad_checksum", SensorTable::BadSum}),
                         [](const auto& info) { return std::string(info.param.name); });

// A table whose entries all belong to other devices: the sensors go
// undescribed and the table is never written.
TEST_F(ServicesTest, AFullTableLeavesTheSensorsOutAndIsNeverWritten) {
  boot_full(SensorTable::Full);
  std::vector<uint8_t> before = table_bytes();
  EXPECT_EQ(count_since(0, "ERROR: No room to add sensor 1 to OCSD table"), 1u);
  EXPECT_EQ(count_since(0, "ERROR: No room to add sensor 2 to OCSD table"), 1u);
  EXPECT_EQ(temp_data.num_temperature_sensors, 2u) << "the sensors are monitored all the same";
  EXPECT_EQ(temp_data.sensors[0].handle, nullptr);
  EXPECT_EQ(temp_data.sensors[1].handle, nullptr);
  skip_polls(1);
  EXPECT_EQ(table_bytes(), before);
}

// Without a table no service starts. An area shorter than a table (the
// hand-over area of 0x80 bytes) holds none: nothing is read or written
// past its end.
TEST_F(ServicesTest, WithoutAWholeTableNoServiceStarts) {
  for (uint64_t length : {uint64_t{0}, uint64_t{0x80}}) {
    SCOPED_TRACE(length);
    zkhost::SimOptions o = small();
    o.machine.handover.area2_len = length;
    const uint64_t area = o.machine.handover.area2_phys;
    ASSERT_EQ(boot_with(o), 0);
    cache_module_service_start();
    EXPECT_EQ(host_table(), nullptr);
    EXPECT_EQ(ocsd_initialized, 0u);
    EXPECT_TRUE(contains(console("services show"), "0) OCSD -- Stopped \n1) Temperature Monitoring -- Stopped \n"));
    std::string status = console("services status 0");
    EXPECT_TRUE(contains(status, "OCSD is Stopped\nNo OCSD table was located in host memory\n")) << status;
    skip_polls(1);
    const uint8_t* bytes = static_cast<const uint8_t*>(kernel().arena().ptr(area));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + zksim::kSensorTableSize),
              std::vector<uint8_t>(zksim::kSensorTableSize, 0));

    // A restart asked for services that never started says so once, when
    // it comes due, and is not tried again on every pass.
    uint64_t seq = mark();
    services_restart(0x3, 1000);
    skip_ticks(300);
    EXPECT_EQ(count_since(seq, "The service never started so start parameters are unavailable"), 2u);
    skip_ticks(300);
    EXPECT_EQ(count_since(seq, "The service never started so start parameters are unavailable"), 2u);
    EXPECT_EQ(service_meta[SERVICE_OCSD].restart_pending, 0u);
    earlier_run([] {});
  }
}

}  // namespace
