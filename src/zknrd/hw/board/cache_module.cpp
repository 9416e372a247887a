// The cache module's description: its operations and memory size, the
// backup controller's registers and the module's sensors.
#include "hw/board/cache_module.h"

#include "cache/cache.h"
#include "cli/uart.h"
#include "hal_marlow/i2c_api.h"
#include "hw/board/sensor.h"
#include "kernel/vmk.h"

// Describes the fitted cache module by a record of operations and a saved copy of its memory
// region's information. cache_module_init picks the operations by module type and finds the
// memory; it has to run before cache_module_start, which does nothing while the record is empty.
// The start registers the module's temperature sensors and then the capacitor's. Status reads go
// to the backup controller over I2C and are retried when they fail.
cache_module_record cm;
hal_mem_info cm_mem_info;

namespace {

constexpr u32 kAttempts = 3;
constexpr u32 kCacheMemoryFlag = 0x02;
constexpr u32 kControllerInBootLoader = 0x02;  // bit of the controller-state byte

// The first region marked as cache memory; false when none can be found.
bool find_cache_region(hal_mem_info* out) {
  u32 count = 0;
  hal_mem_info r;
  // This first call is made for the count; the record it returns is read again in the loop.
  if (HAL_API_RAM_GetMemInfo(0, &count, &r) != 0) return false;
  for (u32 i = 0; i < count; ++i) {
    // A single failed read ends the search as "not found", even if regions remain.
    if (HAL_API_RAM_GetMemInfo(i, &count, &r) != 0) return false;
    if (r.flags & kCacheMemoryFlag) {
      *out = r;
      return true;
    }
  }
  return false;
}

// No sensor of this type sits at the location yet.
bool type_free(u32 type, u32 location) {
  // The second bound keeps the index inside sensor_meta whatever the count says.
  for (u32 i = 0; i < sensor_count && i < SENSOR_MAX; ++i)
    if (sensor_meta[i].type == type && sensor_meta[i].location == location) return false;
  return true;
}

bool preferred_free(u32 location) { return sensor_lookup(0, location, SENSOR_FLAG_PREF, 0) == SENSOR_NONE; }

}  // namespace

int cache_module_init(u32 type) {
  if (type == 0) {
    kest_init(&cm);
  } else {
    sob_error("Unsupported cache module 0x%X\n", type);
    // Clearing the operations matters when an earlier call with type 0 had set them; the memory
    // search below runs for either type.
    cm.start = nullptr;
    cm.cap_present = nullptr;
    cm.cap_temp_sensor_present = nullptr;
    cm.grade = nullptr;
  }
  hal_mem_info r;
  const bool found = find_cache_region(&r);
  // KiB to MiB, rounded down: 1048576 KiB gives 1024. `r` is used only after a successful search.
  u32 size = found ? r.size_kib >> 10 : 0;
  cm.cache_size = size;
  UART_Print("Found %u MiB of cache memory\n", size);
  // Zeroed first, so that the size, width and rate queries answer 0 when no region was found.
  vmk_Memset(&cm_mem_info, 0, sizeof cm_mem_info);
  if (found) cm_mem_info = r;
  return 0;
}

void kest_init(cache_module_record* record) {
  record->start = kest_start;
  record->cap_present = yk_cap_present;
  record->cap_temp_sensor_present = yk_cap_temp_sensor_present;
  record->grade = kest_grade;
}

void cache_module_start(u32 flags, u32 location) {
  if (cm.start) cm.start(flags, location);
}
u32 cache_module_scap_temp_present(void) { return cm.cap_temp_sensor_present ? cm.cap_temp_sensor_present() : 0; }
u32 cache_module_grade(void) { return cm.grade ? cm.grade() : 0; }
u32 cache_module_size_MiB(void) { return cm.cache_size; }
u32 cache_module_size(void) { return cm_mem_info.size_kib; }
u16 cache_module_data_width(void) { return cm_mem_info.width; }
u16 cache_module_transfer_rate(void) { return cm_mem_info.speed; }

// ---------------------------------------------------------------------------
// The module's sensors

void kest_start(u32 flags, u32 location) {
  // Each channel once per location, also when the preferred flag was taken
  // from it (or never given).
  if (preferred_free(location)) {
    // Both channels of the chip share this configuration and differ only in the sensor type they
    // are registered under.
    sensor_device_config config{};
    config.kind = 1;
    config.width = 4;
    config.address = 0x9A;
    config.flags_a = 1;
    config.flags_b = 1;
    config.speed = 1000;
    config.size = 255;
    config.register_base = 0;
    static const u32 kHigh[SENSOR_THRESHOLDS] = {98, 88, 88, 83, 78};
    static const u32 kNormal[SENSOR_THRESHOLDS] = {88, 78, 78, 73, 68};
    // The grade is read once for both channels. A failed read counts as the normal grade and so
    // picks the lower limits, each 10 degrees below the high ones (88 instead of 98).
    const u32* thresholds = kest_grade() ? kHigh : kNormal;
    if (type_free(SENSOR_TYPE_EMC1053_INT, location))
      sensor_register("CM - NAND side (top)", SENSOR_TYPE_EMC1053_INT, &config, location,
                      flags ? SENSOR_FLAG_OCSD | SENSOR_FLAG_PREF : 0, thresholds);
    // Registered without flags whatever the caller passed, so only the top side can become the
    // preferred sensor.
    if (type_free(SENSOR_TYPE_EMC1053_EXT1, location))
      sensor_register("CM - Component Side (bottom)", SENSOR_TYPE_EMC1053_EXT1, &config, location, 0, thresholds);
  }
  // Stands outside the check above: the capacitor has a location of its own and makes its own test
  // for being registered already.
  yk_cap_start();
}

void yk_cap_start(void) {
  if (!preferred_free(SENSOR_LOC_OFF_BOARD) || !type_free(SENSOR_TYPE_SCAP, SENSOR_LOC_OFF_BOARD)) return;
  sensor_device_config config{};
  config.kind = 1;
  config.width = 4;
  config.address = 0xA6;
  config.flags_a = 1;
  config.flags_b = 1;
  config.speed = 1000;
  config.size = 1;
  config.register_base = KEST_REG_CAP_TEMP;
  static const u32 kThresholds[SENSOR_THRESHOLDS] = {70, 65, 65, 55, 50};
  sensor_register("Capacitor", SENSOR_TYPE_SCAP, &config, SENSOR_LOC_OFF_BOARD, SENSOR_FLAG_OCSD | SENSOR_FLAG_PREF,
                  kThresholds);
}

u32 kest_grade(void) {
  u8 b = 0;
  // Both conditions must hold, one byte read and the right value; a failed read gives 0.
  return HAL_API_I2C_Read(I2C_SPD, &b, CACHE_SPD_GRADE, 1) == 1 && b == CACHE_SPD_HIGH_GRADE ? 1 : 0;
}

u32 yk_cap_present(void) {
  u8 status = 0;
  // A controller that cannot be read is reported as having no capacitor.
  if (kest_read_reg(KEST_REG_STATUS, &status, 1) != 0) return 0;
  // The bit means absence, so the answer is inverted: status 0x20 gives 0, status 0x00 gives 1.
  return (status & KEST_STATUS_NO_CAP) ? 0 : 1;
}

u32 yk_cap_temp_sensor_present(void) { return yk_scap_temp_api.present(nullptr) ? 1 : 0; }

// ---------------------------------------------------------------------------
// The backup controller's registers

u32 kest_read_reg(u32 reg, u8* buffer, u32 length) {
  // Both the flag and the state bit must be set; either alone lets the read go ahead.
  if (fbwc_flash_data[FBWC_CACHING_UNSAFE] && (fbwc_flash_data[FBWC_CONTROLLER_STATE] & kControllerInBootLoader))
    return 0xFFFFFFFFu;
  // A short transfer counts as a failure and the whole length is read again. After three failures
  // the buffer's content must not be used.
  for (u32 attempt = 0; attempt < kAttempts; ++attempt)
    if (HAL_API_I2C_Read(I2C_FBWC_REGISTERS, buffer, reg, length) == static_cast<int>(length)) return 0;
  return 0xFFFFFFFFu;
}

// Has no boot-loader test, unlike the read. Each retry sends all the bytes again.
u32 kest_write_reg(u32 reg, const u8* buffer, u32 length) {
  for (u32 attempt = 0; attempt < kAttempts; ++attempt)
    if (HAL_API_I2C_Write(I2C_FBWC_REGISTERS, buffer, reg, length) == static_cast<int>(length)) return 0;
  return 0xFFFFFFFFu;
}
