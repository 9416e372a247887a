// What the controller reports of itself, read as a management tool reads
// it on a booted machine: the identify-controller record, the sampling
// snapshot's controller record, the spare a failed drive gets in its own
// box, the volume identifier's starting words from the cache module's
// serial number, and the BIOS drive map the host's wellness block hands
// over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "bmic/bmic_services.h"
#include "bmic/identify_controller.h"
#include "bmic/nvram_commands.h"
#include "bmic/sampling_layout.h"
#include "bmic/unit_commands.h"
#include "cache/cache_commands.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "hal_marlow/i2c.h"
#include "hw/board/sensor.h"
#include "management_client.h"
#include "ris/volume_id.h"
#include "support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}

class ControllerFacts : public zktest::SimTest {
 protected:
  void boot_machine(bool cache, int drives = 4, bool backplane = false) {
    zkhost::SimOptions o = zktest::memory_machine("ahci", cache);
    // The board's own module: its sensors and its flash-backed controller.
    if (cache) o.machine.cache_memory = zktest::kFullModule;
    o.machine.drives = drives;
    o.machine.i2c_backplane = backplane;
    raidstack_sob_logging = 1;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  Bytes bmic(uint8_t command, size_t in, uint32_t block = 0, Bytes out = {}, uint8_t unit = 0) {
    zkhost::BmicCommand c;
    c.command = command;
    c.unit = unit;
    c.block = block;
    c.out = std::move(out);
    c.in = in;
    zkhost::BmicResult r = zkhost::bmic_command(sim(), c);
    EXPECT_TRUE(r.ok()) << "command 0x" << std::hex << unsigned(command) << " status " << r.command_status;
    r.data.resize(in);
    return r.data;
  }
  Bytes identify_controller() { return bmic(0x11, sizeof(identify_controller_reply)); }
};

constexpr size_t kExpandDisable = 43, kBackground = 102, kHwRevision = 110, kBatteries = 142,
                 kBatteryRevision = 147;
constexpr size_t kSenseCacheBatteries = 40, kSenseCacheRevision = 221;

// With the cache module: its battery and its backup controller's revision,
// as the cache's own status gives them (with a configuration); the board's
// hardware revision from its manufacturing data.
TEST_F(ControllerFacts, IdentifyControllerReportsTheCacheModule) {
  boot_machine(true);
  EXPECT_EQ(run("create 0 0 8M").substr(0, 11), "created U00");
  host_i2c_autorev = 7;  // as the host's manufacturing data would give it
  Bytes id = identify_controller();
  Bytes cache = bmic(0xC1, CACHE_STATUS_BUFFER_SIZE);
  EXPECT_EQ(id[kBatteries], 1);
  EXPECT_EQ(id[kBatteries], le(cache, kSenseCacheBatteries, 2));
  EXPECT_NE(id[kBatteryRevision], 0);
  EXPECT_EQ(id[kBatteryRevision], cache[kSenseCacheRevision]);
  EXPECT_EQ(id[kHwRevision], 7);
}

// Without the module an expand is refused, and the record says why; a new
// redundant unit's first surface pass shows as needed and running.
TEST_F(ControllerFacts, IdentifyControllerReportsTheBackgroundState) {
  boot_machine(false);
  EXPECT_EQ(run("create 5 0,1,2 16M").substr(0, 11), "created U00");
  Bytes id = identify_controller();
  EXPECT_EQ(le(id, kBackground, 2) & 0xC0, 0xC0u) << "surface analysis needed and running";
  EXPECT_NE(run("expand 0 0,1,2,3").find("refused"), std::string::npos);
  id = identify_controller();
  EXPECT_EQ(id[kExpandDisable] & 0x7F, 0x01);
  EXPECT_EQ(id[kBatteries], 0);
}

// The sampling snapshot's controller record takes the temperature of the
// board's preferred sensor, with its caution threshold and maximum.
TEST_F(ControllerFacts, SamplingControllerRecordHasTheTemperature) {
  boot_machine(true);
  console("show temperature");  // every sensor read at least once
  namespace s = sampling;
  Bytes d = bmic(0x1A, 12436, s::kController);
  const size_t c = 8 + 4;
  const u32 sensor = sensor_lookup(0, SENSOR_LOCATION_ANY, SENSOR_FLAG_PREF, 0);
  ASSERT_NE(sensor, SENSOR_NONE);
  EXPECT_NE(d[c + s::ctl::kTemperature], 255);
  EXPECT_NE(d[c + s::ctl::kTemperature], 0);
  EXPECT_EQ(d[c + s::ctl::kTemperature], sensor_last_reading(sensor));
  EXPECT_EQ(d[c + s::ctl::kCaution], sensor_caution_threshold(sensor));
  EXPECT_EQ(d[c + s::ctl::kMaximum], sensor_maximum(sensor));
  EXPECT_NE(run("sampling 0x10000").find("temperature " + std::to_string(sensor_last_reading(sensor)) + "\n"),
            std::string::npos);
}

// A failed member of a box gets the spare in its own box, though a spare
// with a lower number sits in the other box.
TEST_F(ControllerFacts, FailedDriveGetsTheSpareInItsBox) {
  boot_machine(true, 6, true);
  ASSERT_EQ(drive_params[4].box_index, drive_params[5].box_index);
  ASSERT_NE(drive_params[4].box_index, drive_params[3].box_index);
  EXPECT_EQ(run("create 1 0,4 16M").substr(0, 11), "created U00");
  run("spare 0 3,5");
  EXPECT_EQ(run("fail 4"), "failed D004\n");
  std::string v;
  EXPECT_TRUE(zktest::eventually(kernel(), [&] {
    v = run("volumes");
    return v.find(" for D004") != std::string::npos;
  }));
  EXPECT_NE(v.find("spare D005 for D004"), std::string::npos) << v;
}

// The volume identifier starts from the cache module's serial number: the
// same identifier made with the serial blanked differs, and made again with
// it is the same.
TEST_F(ControllerFacts, VolumeIdentifierStartsFromTheModuleSerial) {
  boot_machine(true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cache_module_serial_number())), "ZKCM0A1B2C3D4E5");
  zkplat::KernelEntry in;  // firmware time, and so the timer, stands still
  const u16 counter = local_nvram_id_counter();
  auto make = [&] {
    u8 id[16];
    set_local_nvram_id_counter(counter);
    generate_page83_data(id, 0x12345678);
    return Bytes(id, id + 16);
  };
  const Bytes with = make();
  u8 kept[16];
  std::memcpy(kept, cache_serial_number, 16);
  std::memset(cache_serial_number, ' ', 15);
  const Bytes blank = make();
  std::memcpy(cache_serial_number, kept, 16);
  EXPECT_EQ(make(), with);
  EXPECT_NE(blank, with);
  EXPECT_EQ(Bytes(with.begin(), with.begin() + 6), Bytes(blank.begin(), blank.begin() + 6)) << "the fixed head";
}

// The BIOS drive map of the wellness block's "IV" record gives each unit
// its BIOS drive number; a unit the map leaves out gets 0xFF.
TEST_F(ControllerFacts, WellnessBiosDriveMapNamesTheBootUnit) {
  boot_machine(false);
  EXPECT_EQ(run("create 0 0 8M").substr(0, 11), "created U00");
  EXPECT_EQ(run("create 0 1 8M").substr(0, 11), "created U01");
  const size_t kBiosUnit = 25;
  EXPECT_EQ(bmic(0x10, sizeof(identify_unit_reply), 0, {}, 0)[kBiosUnit], 0) << "no map yet";
  Bytes w(sampling::kWellnessSize, 0);
  std::memcpy(w.data(), "<HW>", 4);
  const uint8_t record[] = {'I', 'V', 10, 0, 0x80, 0x00, 0, 0, 0, 0x40, 0, 0, 0, 0, 0x5A, 0x5A};
  std::memcpy(w.data() + 4, record, sizeof record);
  bmic(0xA5, 0, 0, w);
  EXPECT_TRUE(klog_has("Host: Int13 BIOS unit 0x80 is CISS LUN 0x0000004000000000"));
  EXPECT_EQ(bmic(0x10, sizeof(identify_unit_reply), 0, {}, 0)[kBiosUnit], 0x80);
  EXPECT_EQ(bmic(0x10, sizeof(identify_unit_reply), 0, {}, 1)[kBiosUnit], 0xFF);
}

}  // namespace
