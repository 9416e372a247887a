// The backplane's I2C devices on the SAS adapter's own buses, reached by the
// firmware's I2C table through the adapter (the Toolbox ISTWI tool): found
// at start, read through the controller's I2C pass-through command, with a
// device that refuses its address retried, then given up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "hal_marlow/i2c_api.h"
#include "pal_sas/lsi_shim.h"
#include "i2c/i2c_device.h"
#include "machine/machine.h"
#include "management_client.h"
#include "sas/sas_ioc.h"
#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "zkplat/threads.h"

namespace {

class SasBackplaneI2c : public zktest::SimTest {
 protected:
  void SetUp() override { start({}); }
  // Boots with the backplane's devices listed in page 8 as the list says:
  // those named with an offset width of 0.
  void start(std::vector<std::pair<uint8_t, uint8_t>> no_offset) {
    raidstack_sob_logging = 1;
    zkhost::SimOptions o = zktest::memory_machine("sas", true);
    o.machine.drives = 1;
    o.machine.drive_size = 32ull << 20;
    o.machine.sas.i2c_no_offset = std::move(no_offset);
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  zksim::I2cDevice* device(uint8_t bus, uint8_t address) { return sim().machine().i2c_device(bus, address); }
  zksim::SasIoc& ioc() { return *sim().machine().sas(); }

  // A bus reset as the firmware's I2C layer makes it, from a firmware task
  // (the background task's process list): its result.
  int reset_bus(u32 bus, u32 hold_ms) {
    reset_result = -1;
    {
      zkplat::KernelEntry entry;
      EXPECT_EQ(bkgnd_process_schedule(reset_in_task, u64{bus} << 32 | hold_ms), 0u);
    }
    EXPECT_TRUE(zktest::eventually(kernel(), [] { return reset_result.load() >= 0; }));
    return reset_result.load();
  }
  static inline std::atomic<int> reset_result{-1};
  static s32 reset_in_task(u64 v) {
    reset_result = HAL_API_I2C_Reset_Bus(static_cast<u32>(v >> 32), static_cast<u32>(v));
    return 0;
  }

  // Controller command 0x46 on backplane memory device 4 (handle 9, or 10
  // when 9 does not answer): `length` bytes from offset 0.
  zkhost::BmicResult read_backplane(size_t length, std::vector<std::string>* lines) {
    zkhost::BmicCommand c;
    c.command = 0x46;
    c.block = 4u << 24;
    c.in = length;
    zkhost::BmicResult r;
    *lines = zkhost::firmware_lines_during(sim(), [&] { r = zkhost::bmic_command(sim(), c); });
    return r;
  }
  static bool said(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(SasBackplaneI2c, DiscoveryFindsBothSides) {
  EXPECT_TRUE(klog_has("20 total i2c devices were discovered on PAL i2c bus"));
  size_t listed = 0;
  for (const auto& l : kernel().klog().tail(100000))
    if (l.find("SnA:") != std::string::npos && l.find("Hdl=") != std::string::npos) ++listed;
  EXPECT_EQ(listed, 20u);
  // The lower bus's first memory as handle 9, the higher bus's as 27.
  EXPECT_TRUE(klog_has("Hdl= 09. Addr= 0xa0. V= 01-02."));
  EXPECT_TRUE(klog_has("Hdl= 27. Addr= 0xa0. V= 01-03."));
}

// A device that refuses its address (ISTWI status 1) is asked again, at
// most twice: two refusals still read, a third gives up.
TEST_F(SasBackplaneI2c, ARefusedAddressIsRetriedTwice) {
  zksim::I2cDevice* a1 = device(zksim::SasIoc::kI2cBusLow, 0xA0);
  zksim::I2cDevice* a2 = device(zksim::SasIoc::kI2cBusLow, 0xA2);
  ASSERT_TRUE(a1 && a2);
  a1->faults().nak_address = 2;
  std::vector<std::string> lines;
  zkhost::BmicResult r = read_backplane(2, &lines);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data, (std::vector<uint8_t>{1, zksim::SasIoc::kI2cBusLow}));
  EXPECT_EQ(a1->faults().nak_address, 0);

  // Both memories refuse three times: the probe of the first and the read
  // of its alternative each give up.
  a1->faults().nak_address = 3;
  a2->faults().nak_address = 3;
  r = read_backplane(2, &lines);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(said(lines, "Unable to read from dev_id 4"));
  EXPECT_EQ(a1->faults().nak_address, 0);
  EXPECT_EQ(a2->faults().nak_address, 0);
}

// The adapter's device parameters from page 8, by device index; the map
// holds indices 0-31 only. A transfer of more than 1,024 bytes is refused
// before anything is sent.
TEST_F(SasBackplaneI2c, DeviceParametersAndLimits) {
  i2c_device_params p{};
  ASSERT_EQ(LSI_shim_I2CGetDeviceParams(9, &p), 0);
  EXPECT_EQ(p.type, 2);  // a memory
  EXPECT_EQ(p.bus, 4);
  EXPECT_EQ(p.address, 0xA0);
  EXPECT_EQ(p.size, 256u);  // size code 2
  EXPECT_EQ(p.page_size, 8u);
  ASSERT_EQ(LSI_shim_I2CGetDeviceParams(26, &p), 0);
  EXPECT_EQ(p.type, 1);  // a carrier controller on the higher bus
  EXPECT_EQ(p.bus, 5);
  EXPECT_EQ(p.address, 0xDE);
  EXPECT_EQ(LSI_shim_I2CGetDeviceParams(32, &p), 1);
  EXPECT_EQ(LSI_shim_I2CGetDeviceParams(0, &p), 1);  // unmapped

  uint64_t requests = sim().machine().sas()->status().requests;
  std::vector<uint8_t> big(1025);
  EXPECT_EQ(LSI_shim_I2CRead(9, big.data(), 0, 1025), 0);
  EXPECT_EQ(LSI_shim_I2CWrite(9, big.data(), 0, 0), 0);
  EXPECT_EQ(sim().machine().sas()->status().requests, requests);
}

// A reset of bus 4 or 5 sets the bus's GPIO (IO Unit page 3), holds it
// the time asked, clears it, and so frees a bus a device held; bus 3 has
// no reset line. The zknrd-sim commands reach the adapter's buses.
TEST_F(SasBackplaneI2c, ABusResetPulsesItsGpioAndFreesAHeldBus) {
  EXPECT_EQ(run("i2c-bus 2 stuck"), "ok\n");
  EXPECT_EQ(run("i2c-bus 4 stuck"), "error: no adapter I2C bus 4 (a SAS board's buses are 2 and 3)\n");
  std::vector<std::string> lines;
  EXPECT_FALSE(read_backplane(2, &lines).ok()) << "nothing answers on a held bus";
  const size_t before = ioc().gpio_log().size();
  // Start-up reset both buses once (the backplanes' discovery).
  const uint64_t low = ioc().i2c_bus_resets(zksim::SasIoc::kI2cBusLow);
  const uint64_t high = ioc().i2c_bus_resets(zksim::SasIoc::kI2cBusHigh);
  EXPECT_EQ(reset_bus(3, 500), 0);
  EXPECT_EQ(ioc().gpio_log().size(), before) << "no line for bus 3";
  EXPECT_TRUE(ioc().i2c_stuck(zksim::SasIoc::kI2cBusLow));

  EXPECT_EQ(reset_bus(4, 500), 0);
  std::vector<std::string> log = ioc().gpio_log();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before], "gpio 1 on");
  EXPECT_EQ(log[before + 1], "gpio 1 off");
  std::vector<int64_t> at = ioc().gpio_log_times();
  // Held the time asked, to the timer's microsecond.
  EXPECT_GE(at[before + 1] - at[before], 499'999'000);
  EXPECT_EQ(ioc().i2c_bus_resets(zksim::SasIoc::kI2cBusLow), low + 1);
  EXPECT_EQ(ioc().i2c_bus_resets(zksim::SasIoc::kI2cBusHigh), high);
  EXPECT_FALSE(ioc().i2c_stuck(zksim::SasIoc::kI2cBusLow));
  const std::string machine = run("machine");
  EXPECT_NE(machine.find("ioc i2c_bus 2 resets " + std::to_string(low + 1) + " held no\n"), std::string::npos)
      << machine;
  EXPECT_NE(machine.find("ioc gpio 1 on\nioc gpio 1 off\n"), std::string::npos);
  zkhost::BmicResult r = read_backplane(2, &lines);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data, (std::vector<uint8_t>{1, zksim::SasIoc::kI2cBusLow}));

  // A device fault on an adapter bus through the same command as on the
  // module's buses: the memory refuses three times, then reads again.
  EXPECT_EQ(run("i2c-fault 2 0xa0 nak 3"), "ok\n");
  EXPECT_EQ(device(zksim::SasIoc::kI2cBusLow, 0xA0)->faults().nak_address, 3);
  EXPECT_EQ(run("i2c-fault 3 0x10 absent"), "error: no I2C device there\n");
  EXPECT_EQ(run("i2c-fault 3 0xa2 cycle 0"), "ok\n");
  EXPECT_EQ(device(zksim::SasIoc::kI2cBusHigh, 0xA2)->faults().write_cycle, 0);
  EXPECT_EQ(run("i2c-fault 2 0xa0 present"), "ok\n");
  EXPECT_EQ(device(zksim::SasIoc::kI2cBusLow, 0xA0)->faults().nak_address, 0);
}

// A memory that page 8 lists with an offset width of 0 cannot be addressed
// at an offset: it is refused without a transfer, and the backplane's
// other memory answers for it.
class SasBackplaneNoOffset : public SasBackplaneI2c {
 protected:
  void SetUp() override { start({{zksim::SasIoc::kI2cBusLow, 0xA0}}); }
};

TEST_F(SasBackplaneNoOffset, IsRefusedAndTheOtherMemoryAnswers) {
  EXPECT_TRUE(klog_has("PAL Shim I2C bad Mfg. Page 8 offset for index 9"));
  zksim::I2cDevice* refused = device(zksim::SasIoc::kI2cBusLow, 0xA0);
  zksim::I2cDevice* other = device(zksim::SasIoc::kI2cBusLow, 0xA2);
  ASSERT_TRUE(refused && other);
  const uint64_t reads = other->read_transactions();
  std::vector<std::string> lines;
  zkhost::BmicResult r = read_backplane(2, &lines);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.data, (std::vector<uint8_t>{1, zksim::SasIoc::kI2cBusLow}));
  EXPECT_TRUE(said(lines, "PAL Shim I2C bad Mfg. Page 8 offset for index 9"));
  EXPECT_EQ(refused->read_transactions(), 0u);
  EXPECT_GT(other->read_transactions(), reads);
}

}  // namespace
