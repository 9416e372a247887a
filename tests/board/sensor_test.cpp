// The cache module's sensors on a machine with the module: what its
// bring-up registers (by the chip's product id, the memory's grade and the
// capacitor), the console's temperature tables, reads that fail, a second
// bring-up, a full table, and the module's description.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bmic/bmic_sense_subsystem.h"
#include "cache/cache.h"
#include "hw/board/board.h"
#include "hw/board/cache_module.h"
#include "hw/board/sensor.h"
#include "project_marlow/board_callouts.h"
#include "support/cache_fixture.h"

namespace {

using zktest::CacheModuleTest;

constexpr const char* kBorder = "+---------------------------------+-------------+------------------+------------+";
constexpr const char* kHeader = "|    Sensor (name:type:id)        | Reading (C) |     Override     |    Flags   |";
constexpr const char* kNand = "CM - NAND side (top):emc_1053_i";
constexpr const char* kComponent = "CM - Component Side (bottom):em";
constexpr const char* kCapacitor = "Capacitor:cache supercap:2";

std::string nand_row(unsigned t) {
  char b[128];
  snprintf(b, sizeof b, "| %31s |     %3u     |  Unsupported   0 | OCSD, PREF |", kNand, t);
  return b;
}
std::string component_row(unsigned t) {
  char b[128];
  snprintf(b, sizeof b, "| %31s |     %3u     |  Unsupported   0 |            |", kComponent, t);
  return b;
}
std::string capacitor_row(unsigned t) {
  char b[128];
  snprintf(b, sizeof b, "| %31s |     %3u     |  Unsupported   0 | OCSD, PREF |", kCapacitor, t);
  return b;
}

struct Thresholds {
  u32 v[SENSOR_THRESHOLDS];
  bool operator==(const Thresholds& o) const { return memcmp(v, o.v, sizeof v) == 0; }
  friend void PrintTo(const Thresholds& t, std::ostream* os) {
    *os << t.v[0] << "/" << t.v[1] << "/" << t.v[2] << "/" << t.v[3] << "/" << t.v[4];
  }
};
Thresholds thresholds_of(u32 i) {
  return {{sensor_dead_threshold(i), sensor_caution_threshold(i), sensor_failure_message_threshold(i),
           sensor_warning_message_threshold(i), sensor_max_continuous(i)}};
}
constexpr Thresholds kHighGrade{{98, 88, 88, 83, 78}};
constexpr Thresholds kNormalGrade{{88, 78, 78, 73, 68}};
constexpr Thresholds kCapacitorLimits{{70, 65, 65, 55, 50}};

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (u32 i = 0; i < sensor_count; ++i) out.push_back(sensor_name(i));
  return out;
}

class CacheSensors : public CacheModuleTest {
 protected:
  // The board's own module: its start-up describes it and registers its
  // sensors.
  void boot_module() {
    zkhost::SimOptions o = zktest::cache_machine();
    o.machine.drives = 1;
    ASSERT_EQ(boot_with(o), 0);
  }
  // The smallest module, which start-up does not take for a cache: the
  // module's service start brings the description and the sensors up.
  void boot_small(zkhost::SimOptions o = zktest::memory_machine("ahci", true)) {
    o.machine.drives = 1;
    ASSERT_EQ(boot_with(o), 0);
    ASSERT_EQ(sensor_count, 0u);
    cache_module_service_start();
  }
  // Changes the module's devices with the I2C engine held.
  void chip(const std::function<void(zksim::TemperatureSensor&)>& f) {
    asic().with_i2c([&](zksim::I2cEngine&) { f(*sim().machine().cache_sensor()); });
  }
  void backup(const std::function<void(zksim::BackupController&)>& f) {
    asic().with_i2c([&](zksim::I2cEngine&) { f(*sim().machine().backup_controller()); });
  }
  void spd(uint32_t offset, uint8_t value) {
    asic().with_i2c([&](zksim::I2cEngine& e) { dynamic_cast<zksim::I2cMemory*>(e.find(0, 0xAA))->data()[offset] = value; });
  }
  // "show temperature [WORD]" as the show command hands it on; the lines of
  // its table (other lines, such as the I2C layer's, left out).
  std::vector<std::string> show(const char* word = nullptr) {
    std::string w0 = "show", w1 = "temperature", w2 = word ? word : "";
    char* words[] = {w0.data(), w1.data(), w2.data()};
    int lengths[] = {4, 11, static_cast<int>(w2.size())};
    uint64_t seq = mark();
    cli_sensor_show(word ? 3 : 2, words, lengths);
    std::vector<std::string> out;
    for (auto& l : lines_since(seq))
      if (l[0] == '+' || l[0] == '|' || l.rfind("Failed reading", 0) == 0 || l.rfind("Invalid sensor", 0) == 0)
        out.push_back(l);
    return out;
  }
  std::vector<std::string> config_show() {
    uint64_t seq = mark();
    cli_sensor_config_show(2, nullptr, nullptr);
    return lines_since(seq);
  }
  // The table's lines after its header, rows and borders alike.
  static std::vector<std::string> table(std::vector<std::string> rows) {
    std::vector<std::string> out{kBorder, kHeader, kBorder};
    for (auto& r : rows) {
      out.push_back(r);
      out.push_back(kBorder);
    }
    return out;
  }
};

TEST_F(CacheSensors, BringUpRegistersTheChipsTwoChannelsAndTheCapacitor) {
  boot_module();
  EXPECT_TRUE(klog_has("Found 512 MiB of cache memory"));
  EXPECT_EQ(cache_module_size_MiB(), 512u);
  EXPECT_EQ(cache_module_size(), 512u * 1024);
  EXPECT_EQ(cache_module_data_width(), 32u);
  EXPECT_EQ(cache_module_transfer_rate(), 800u);
  EXPECT_NE(cm_mem_info.flags & 0x02, 0u);
  EXPECT_EQ(cache_module_grade(), 0u);
  EXPECT_EQ(cache_module_scap_temp_present(), 1u);

  ASSERT_EQ(names(), (std::vector<std::string>{kNand, kComponent, kCapacitor}));
  EXPECT_EQ(strlen(sensor_name(0)), 31u) << "\"CM - NAND side (top):emc_1053_int:0\" cut to 31 characters";
  EXPECT_EQ(sensor_meta[0].type, 6u);
  EXPECT_EQ(sensor_meta[1].type, 7u);
  EXPECT_EQ(sensor_meta[2].type, 10u);
  EXPECT_EQ(sensor_loc(0), 2u);
  EXPECT_EQ(sensor_loc(1), 2u);
  EXPECT_EQ(sensor_loc(2), 1u);
  EXPECT_EQ(sensor_flags(0), 6u);
  EXPECT_EQ(sensor_flags(1), 0u);
  EXPECT_EQ(sensor_flags(2), 6u);
  EXPECT_EQ(thresholds_of(0), kNormalGrade);
  EXPECT_EQ(thresholds_of(1), kNormalGrade);
  EXPECT_EQ(thresholds_of(2), kCapacitorLimits);
  EXPECT_EQ(sensor_meta[0].config.address, 0x9A);
  EXPECT_EQ(sensor_meta[2].config.address, 0xA6);
  EXPECT_EQ(sensor_meta[2].config.register_base, 6u);
  EXPECT_EQ(sensor_lib_started, 1u);
  chip([](zksim::TemperatureSensor& c) { EXPECT_EQ(c.reg(zksim::TemperatureSensor::kConfig1), 0x47); });

  // The table; a reading follows the chip's next conversion.
  EXPECT_EQ(show(), table({nand_row(35), component_row(35), capacitor_row(30)}));
  EXPECT_EQ(show("all"), table({nand_row(35), component_row(35), capacitor_row(30)}));
  chip([](zksim::TemperatureSensor& c) {
    c.set_temperature(zksim::TemperatureSensor::Internal, 41);
    c.set_temperature(zksim::TemperatureSensor::External1, 0x80);  // no reading: 0 degrees
  });
  EXPECT_EQ(show(), table({nand_row(41), component_row(0), capacitor_row(30)}));
  chip([](zksim::TemperatureSensor& c) { c.set_temperature(zksim::TemperatureSensor::Internal, 37); });
  EXPECT_EQ(show("0"), table({nand_row(37)}));
  EXPECT_EQ(sensor_maximum(0), 41u);
  EXPECT_EQ(sensor_last_reading(0), 37u);

  // An index past the sensors reads nothing; one past the table is refused.
  std::vector<std::string> seven{kBorder, kHeader, kBorder, "Failed reading  sensor (4294967295)"};
  EXPECT_EQ(show("7"), seven);
  EXPECT_EQ(show("8"), std::vector<std::string>{"Invalid sensor specified 8 (MAX 7)"});

  // The subsystem information: the preferred sensors' low bytes at
  // locations 2 and 1, and the module memory's width and rate.
  std::vector<u8> reply(BMIC_SUBSYSTEM_INFO_LENGTH);
  build_subsystem_info(reply.data());
  EXPECT_EQ(reply[1221], 37);
  EXPECT_EQ(reply[1222], 30);
  EXPECT_EQ(reply[1256] | reply[1257] << 8, 32);
  EXPECT_EQ(reply[1258] | reply[1259] << 8, 800);
}

TEST_F(CacheSensors, LookupsMatchClassLocationAndEveryFlagAsked) {
  boot_small();
  ASSERT_EQ(sensor_count, 3u);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(sensor_lookup(SENSOR_CLASS_ANY, SENSOR_LOCATION_ANY, 0, i), i);
  EXPECT_EQ(sensor_lookup(SENSOR_CLASS_ANY, SENSOR_LOCATION_ANY, 0, 3), SENSOR_NONE);
  EXPECT_EQ(sensor_lookup(0, 2, SENSOR_FLAG_PREF, 0), 0u);
  EXPECT_EQ(sensor_lookup(0, 2, SENSOR_FLAG_PREF, 1), SENSOR_NONE);
  EXPECT_EQ(sensor_lookup(0, 1, SENSOR_FLAG_PREF, 0), 2u);
  EXPECT_EQ(sensor_lookup(SENSOR_CLASS_ANY, SENSOR_LOCATION_ANY, SENSOR_FLAG_OCSD | SENSOR_FLAG_PREF, 1), 2u);
  EXPECT_EQ(sensor_lookup(0, 2, SENSOR_FLAG_BASE, 0), SENSOR_NONE);
  EXPECT_EQ(sensor_lookup(1, SENSOR_LOCATION_ANY, 0, 0), SENSOR_NONE) << "every driver is of class 0";

  chip([](zksim::TemperatureSensor& c) { c.set_temperature(zksim::TemperatureSensor::Internal, 45); });
  backup([](zksim::BackupController& b) { b.set_capacitor_temperature(33); });
  u32 reading = 0;
  EXPECT_EQ(sensor_preferred_read(0, 2, &reading), 0);
  EXPECT_EQ(reading, 45u);
  EXPECT_EQ(sensor_preferred_read(0, 1, &reading), 0);
  EXPECT_EQ(reading, 33u);
  EXPECT_EQ(sensor_preferred_read(0, 0, &reading), -1);
  EXPECT_EQ(reading, 0u);

  // The changes by index.
  const u32 t[SENSOR_THRESHOLDS] = {9, 8, 7, 6, 5};
  EXPECT_EQ(sensor_set_thresholds(1, t), 0u);
  EXPECT_EQ(thresholds_of(1), (Thresholds{{9, 8, 7, 6, 5}}));
  EXPECT_EQ(sensor_set_location(1, 3), 0u);
  EXPECT_EQ(sensor_set_flags(1, SENSOR_FLAG_PREF | 0x10), 0u);
  EXPECT_EQ(sensor_lookup(0, 3, SENSOR_FLAG_PREF, 0), 1u);
  EXPECT_EQ(sensor_set_flags(3, 1), SENSOR_NONE);
  // Flag bits the table does not name show as "????".
  EXPECT_EQ(show("1")[3], "| " + std::string(kComponent) + " |      35     |  Unsupported   0 | PREF, ???? |");
}

// A sensor that stops answering fails its row and keeps its readings; the
// row comes back with the device.
TEST_F(CacheSensors, AReadThatFailsTakesTheRowsPlaceUntilTheDeviceAnswers) {
  boot_small();
  ASSERT_EQ(show(), table({nand_row(35), component_row(35), capacitor_row(30)}));
  device_faults(0, 0x9A, [](zksim::I2cFaults& f) { f.absent = true; });
  uint64_t seq = mark();
  std::vector<std::string> lines = show();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), (std::vector<std::string>{kBorder, kHeader, kBorder}));
  EXPECT_TRUE(has_since(seq, "ERROR: Sensor read failed " + std::string(kNand) + " 4294967295"));
  EXPECT_TRUE(has_since(seq, "Failed reading " + std::string(kNand) + " sensor (4294967295)"));
  EXPECT_TRUE(has_since(seq, "Failed reading " + std::string(kComponent) + " sensor (4294967295)"));
  EXPECT_EQ(count_since(seq, "| CM - "), 0u);
  EXPECT_EQ(lines.end()[-2], capacitor_row(30));
  EXPECT_EQ(sensor_maximum(0), 35u);
  EXPECT_EQ(sensor_last_reading(0), 35u);
  std::vector<std::string> config = config_show();
  EXPECT_EQ(count_since(seq, "Configuration read failed 4294967295"), 2u);

  device_faults(0, 0x9A, [](zksim::I2cFaults& f) { f.absent = false; });
  EXPECT_EQ(show(), table({nand_row(35), component_row(35), capacitor_row(30)}));
  seq = mark();
  config = config_show();
  EXPECT_EQ(count_since(seq, "Status 0x00 Config 1 0x47 Config 2 0x06"), 2u);
  const std::vector<std::string> history{"Supercap temperature history",   "  Supercap over temp       = 0",
                                         "  Peak temperature         = 41", "  Average in past day      = 31",
                                         "  Average in past week     = 30", "  Average in past year     = 29",
                                         "  Average in past 3 years  = 28"};
  ASSERT_GE(config.size(), history.size());
  EXPECT_EQ(std::vector<std::string>(config.end() - 7, config.end()), history);

  // The backup controller gone: the capacitor's row fails, and its history
  // is printed after an alert, with what could not be read as 0.
  device_faults(0, 0xA6, [](zksim::I2cFaults& f) { f.absent = true; });
  seq = mark();
  lines = show();
  EXPECT_TRUE(has_since(seq, "ERROR: Sensor read failed " + std::string(kCapacitor) + " 4294967295"));
  EXPECT_EQ(lines.back(), "Failed reading " + std::string(kCapacitor) + " sensor (4294967295)");
  config = config_show();
  auto alert = std::find(config.begin(), config.end(), "ALERT: One or more supercap register reads failed");
  ASSERT_NE(alert, config.end());
  EXPECT_EQ(alert[1], "Supercap temperature history");
  EXPECT_EQ(config.back(), "  Average in past 3 years  = 0");
  device_faults(0, 0xA6, [](zksim::I2cFaults& f) { f.absent = false; });

  // A temperature register that says "no reading" is no temperature.
  backup([](zksim::BackupController& b) { b.set_capacitor_temperature(254); });
  seq = mark();
  EXPECT_EQ(show("2").back(), "Failed reading " + std::string(kCapacitor) + " sensor (4294967295)");
  EXPECT_EQ(sensor_last_reading(2), 30u);
  backup([](zksim::BackupController& b) { b.set_capacitor_temperature(29); });
  EXPECT_EQ(show("2"), table({capacitor_row(29)}));
}

// While the backup controller is known to be failed and in its boot loader,
// its registers are not asked for at all.
TEST_F(CacheSensors, RegisterReadsAreRefusedAtOnceWhileTheBackupControllerIsInItsBootLoader) {
  boot_small();
  auto reads = [&] {
    return asic().with_i2c([&](zksim::I2cEngine&) { return sim().machine().backup_controller()->read_transactions(); });
  };
  u8 b = 0;
  EXPECT_EQ(kest_read_reg(KEST_REG_CAP_TEMP, &b, 1), 0u);
  EXPECT_EQ(b, 30);
  fbwc_flash_data[FBWC_CACHING_UNSAFE] = 1;
  fbwc_flash_data[FBWC_CONTROLLER_STATE] = 0x02;
  uint64_t before = reads();
  EXPECT_EQ(kest_read_reg(KEST_REG_CAP_TEMP, &b, 1), 0xFFFFFFFFu);
  EXPECT_EQ(yk_cap_present(), 0u);
  EXPECT_EQ(reads(), before);
  fbwc_flash_data[FBWC_CONTROLLER_STATE] = 0x01;  // not in its boot loader: asked
  EXPECT_EQ(kest_read_reg(KEST_REG_CAP_TEMP, &b, 1), 0u);
  EXPECT_GT(reads(), before);
  fbwc_flash_data[FBWC_CACHING_UNSAFE] = 0;
  fbwc_flash_data[FBWC_CONTROLLER_STATE] = 0;
  // A controller that does not answer: all ones after the attempts.
  device_faults(0, 0xA6, [](zksim::I2cFaults& f) { f.absent = true; });
  EXPECT_EQ(kest_read_reg(KEST_REG_STATUS, &b, 1), 0xFFFFFFFFu);
  EXPECT_EQ(kest_write_reg(30, &b, 1), 0xFFFFFFFFu);
  device_faults(0, 0xA6, [](zksim::I2cFaults& f) { f.absent = false; });
}

// The bring-up again (the module's service started anew) registers nothing
// new, also when a sensor lost its preferred flag; the table takes eight
// sensors and refuses a ninth.
TEST_F(CacheSensors, ASecondBringUpRegistersNothingAndANinthSensorIsRefused) {
  boot_small();
  ASSERT_EQ(sensor_count, 3u);
  uint64_t seq = mark();
  cache_module_service_start();
  EXPECT_EQ(names(), (std::vector<std::string>{kNand, kComponent, kCapacitor}));
  EXPECT_TRUE(has_since(seq, "Found 0 MiB of cache memory")) << "the small module's memory is no cache region";
  EXPECT_EQ(cache_module_size(), 0u);
  EXPECT_EQ(cache_module_data_width(), 0u);
  EXPECT_FALSE(has_since(seq, "Warning: sensor registered after start phase"));
  sensor_set_flags(0, 0);
  sensor_set_flags(2, SENSOR_FLAG_OCSD);
  board_start();
  EXPECT_EQ(sensor_count, 3u) << "each channel once per location, preferred or not";

  // Other locations take the chip's channels again: registered after the
  // start phase, each is started at once.
  chip([](zksim::TemperatureSensor& c) { c.set_temperature(zksim::TemperatureSensor::Internal, 50); });
  seq = mark();
  cache_module_start(0, 3);
  cache_module_start(0, 0);
  EXPECT_EQ(sensor_count, 7u);
  EXPECT_EQ(count_since(seq, "Warning: sensor registered after start phase"), 4u);
  EXPECT_STREQ(sensor_name(3), "CM - NAND side (top):emc_1053_i");
  EXPECT_EQ(sensor_flags(3), 0u);
  EXPECT_STREQ(sensor_name(6), "CM - Component Side (bottom):em");
  u32 reading = 0;
  EXPECT_EQ(sensor_read(3, &reading), 0);
  EXPECT_EQ(reading, 50u);

  const sensor_device_config chip_config = sensor_meta[0].config;
  const u32 t[SENSOR_THRESHOLDS] = {1, 2, 3, 4, 5};
  EXPECT_EQ(sensor_register("Diode 2", SENSOR_TYPE_EMC1053_EXT2, &chip_config, 3, 0, t), 7u);
  EXPECT_STREQ(sensor_name(7), "Diode 2:emc_1053_ext2:7");
  seq = mark();
  EXPECT_EQ(sensor_register("Ninth", SENSOR_TYPE_EMC1053_EXT2, &chip_config, 3, 0, t), SENSOR_NONE);
  EXPECT_TRUE(has_since(seq, "ERROR: Attempted to register too many sensors is: 8 shb: 8 Ninth"));
  // A device that does not answer is refused silently, full table or not.
  sensor_device_config nobody = chip_config;
  nobody.address = 0x90;
  seq = mark();
  EXPECT_EQ(sensor_register("Nobody", SENSOR_TYPE_EMC1053_INT, &nobody, 3, 0, t), SENSOR_NONE);
  EXPECT_EQ(count_since(seq, "sensor"), 0u);
  EXPECT_EQ(sensor_count, 8u);

  // An unsupported module type leaves the description without operations.
  seq = mark();
  cache_module_init(1);
  EXPECT_TRUE(has_since(seq, "ERROR: Unsupported cache module 0x1"));
  EXPECT_EQ(cache_module_grade(), 0u);
  EXPECT_EQ(cache_module_scap_temp_present(), 0u);
  sensor_count = 0;
  cache_module_start(1, 2);
  EXPECT_EQ(sensor_count, 0u);
}

// What the bring-up registers follows the module: the chip's product id,
// the memory's grade, the capacitor and its reading. Each case runs the
// bring-up again over an empty table.
TEST_F(CacheSensors, WhatIsRegisteredFollowsTheChipTheGradeAndTheCapacitor) {
  zkhost::SimOptions o = zktest::memory_machine("ahci", true);
  o.machine.cache_spd = {{186, 'I'}};
  boot_small(o);
  EXPECT_EQ(thresholds_of(0), kHighGrade) << "the higher grade from power-on";
  EXPECT_EQ(thresholds_of(1), kHighGrade);
  EXPECT_EQ(thresholds_of(2), kCapacitorLimits);

  struct Case {
    const char* name;
    uint8_t grade;         // SPD byte 186
    uint8_t product;       // the chip's product id
    bool capacitor;        // attached
    uint8_t capacitor_t;   // its temperature register
    std::vector<std::string> sensors;
    Thresholds chip_limits;
    const char* warning;
  };
  const Case cases[] = {
      {"higher grade", 'I', 0x3C, true, 30, {kNand, kComponent, kCapacitor}, kHighGrade, nullptr},
      {"other grade", 'H', 0x3F, true, 30, {kNand, kComponent, kCapacitor}, kNormalGrade, nullptr},
      {"unsupported chip", 'I', 0x40, true, 30, {"Capacitor:cache supercap:0"}, {},
       "WARNING: Unsupported EMC 1053 revision.  Product ID: 0x40"},
      {"older chip", 'I', 0x3B, true, 30, {"Capacitor:cache supercap:0"}, {},
       "WARNING: Unsupported EMC 1053 revision.  Product ID: 0x3B"},
      {"no capacitor", 0, 0x3D, false, 30, {kNand, kComponent}, kNormalGrade, nullptr},
      {"capacitor without a reading", 0, 0x3D, true, 254, {kNand, kComponent}, kNormalGrade, nullptr},
      {"capacitor at 0", 0, 0x3D, true, 0, {kNand, kComponent}, kNormalGrade, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spd(186, c.grade);
    chip([&](zksim::TemperatureSensor& s) { s.set_product_id(c.product); });
    backup([&](zksim::BackupController& b) {
      b.set_capacitor(c.capacitor ? zksim::BackupController::Capacitor::Charged
                                  : zksim::BackupController::Capacitor::Absent);
      b.set_capacitor_temperature(c.capacitor_t);
    });
    sensor_count = 0;
    sensor_lib_started = 0;
    uint64_t seq = mark();
    cache_module_service_start();
    EXPECT_EQ(names(), c.sensors);
    EXPECT_EQ(sensor_lib_started, 1u);
    EXPECT_EQ(yk_cap_present(), c.capacitor ? 1u : 0u);
    if (c.sensors.size() >= 2) {
      EXPECT_EQ(thresholds_of(0), c.chip_limits);
      EXPECT_EQ(thresholds_of(1), c.chip_limits);
    }
    if (c.warning) {
      EXPECT_EQ(count_since(seq, c.warning), 2u) << "once for each channel";
    } else {
      EXPECT_FALSE(has_since(seq, "Unsupported EMC 1053"));
    }
  }
}

}  // namespace
