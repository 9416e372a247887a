// The "services" console commands: the disable bits kept in the local NVRAM
// across a restart of the controller, a disabled service left stopped and
// started by its first restart once enabled, a failed NVRAM write, and the
// indexes the commands refuse.
#include "support/temp_dir.h"
#include "services_fixture.h"

namespace {

using servicestest::contains;
using servicestest::ServicesTest;

TEST_F(ServicesTest, ADisabledServiceStaysStoppedAcrossARestartUntilEnabledAndRestarted) {
  zktest::TempDir dir("zk-services");
  zkhost::SimOptions o = small();
  o.machine.data_dir = dir.path();
  earlier_run([&] {
    ASSERT_EQ(boot_with(o), 0);
    cache_module_service_start();
    EXPECT_EQ(console("services disable 1"), "services disable 1\n");
    EXPECT_EQ(run("nvram 7 1224 4"), "02 00 00 00\n");
    EXPECT_TRUE(contains(console("services show"), "1) Temperature Monitoring -- Running (NVRAM Disable)\n"))
        << "disabling does not stop it";
  });

  ASSERT_EQ(boot_with(o), 0);
  cache_module_service_start();
  EXPECT_TRUE(has_since(0, "Skipping start of service 1 Temperature Monitoring, disabled in nvram"));
  EXPECT_EQ(temp_data.num_temperature_sensors, 0u);
  EXPECT_TRUE(contains(console("services show"),
                       "0) OCSD -- Running \n1) Temperature Monitoring -- Stopped (NVRAM Disable)\n"));
  EXPECT_TRUE(contains(console("services restart 1"),
                       "Skipping restart of service 1 Temperature Monitoring, disabled in nvram\n"));
  console("services enable 1");
  EXPECT_EQ(run("nvram 7 1224 4"), "00 00 00 00\n");
  EXPECT_TRUE(contains(console("services show"), "1) Temperature Monitoring -- Stopped \n"))
      << "enabling does not start it";

  // Its first restart is the start it missed: the sensors are monitored.
  console("services restart 1");
  EXPECT_TRUE(contains(console("services show"), "1) Temperature Monitoring -- Running \n"));
  EXPECT_EQ(temp_data.num_temperature_sensors, 2u);
  EXPECT_NE(temp_data.sensors[0].handle, nullptr);
  EXPECT_EQ(temp_monitoring_service_api.period, 500u);
}

TEST_F(ServicesTest, StopRestartAndTheIndexesTheCommandsRefuse) {
  ASSERT_EQ(boot_with(small()), 0);
  cache_module_service_start();
  const std::string list = "0) OCSD -- Running \n1) Temperature Monitoring -- Running \n";
  EXPECT_EQ(console("services show"), "services show\n" + list);

  // Stop and restart from the console; a stopped service is left alone.
  EXPECT_TRUE(contains(console("services stop 0"), "Stopping OCSD\n"));
  EXPECT_FALSE(contains(console("services stop 0"), "Stopping OCSD"));
  EXPECT_TRUE(contains(console("services status 0"), "OCSD is Stopped\nOCSD Device:\n"));
  EXPECT_TRUE(contains(console("services restart 0"), "Restarting OCSD\n"));
  EXPECT_FALSE(contains(console("services restart 0"), "Restarting OCSD")) << "it runs already";
  EXPECT_EQ(console("services status 1"), "services status 1\nTemperature Monitoring is Running\n");

  for (const char* word : {"2", "3", "0x10"}) {
    SCOPED_TRACE(word);
    std::string w = word;
    EXPECT_TRUE(contains(console("services status " + w), "Unsupported service index " + w + "\n" + list));
    for (const char* command : {"stop ", "restart ", "enable ", "disable "})
      EXPECT_EQ(console(std::string("services ") + command + w),
                std::string("services ") + command + w + "\nUnsupported service index " + w + "\n");
  }
  EXPECT_TRUE(contains(console("services status"), "Invalid usage: status requires 1 args"));
  EXPECT_EQ(service_stop(3), 0u);
  EXPECT_EQ(service_stop(2), 0u);
  EXPECT_TRUE(has_since(0, "Attempting to stop unsupported service 3"));
  EXPECT_TRUE(has_since(0, "Attempting to stop unsupported service 2"));
  EXPECT_EQ(console("services show"), "services show\n" + list) << "nothing changed";
  // The services run: a second start says so.
  uint64_t seq = mark();
  service_start(SERVICE_TEMPERATURE_MONITORING, nullptr, 0);
  service_start(7, nullptr, 0);
  EXPECT_TRUE(has_since(seq, "Service Temperature Monitoring (1) already started"));
  EXPECT_TRUE(has_since(seq, "Attempting to start unsupported service index 7"));
}

// The local NVRAM does not take the write: the change is reported and kept
// in the working image.
TEST_F(ServicesTest, AFailedNvramWriteIsReported) {
  ASSERT_EQ(boot_with(small()), 0);
  cache_module_service_start();
  device_faults(0, 0xA4, [](zksim::I2cFaults& f) { f.absent = true; });
  EXPECT_TRUE(contains(console("services disable 0"), "ERROR: Persistant service update"));
  EXPECT_EQ(service_disable_mask(), 1u);
  EXPECT_TRUE(contains(console("services show"), "0) OCSD -- Running (NVRAM Disable)\n"));
}

}  // namespace
