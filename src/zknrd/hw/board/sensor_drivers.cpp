// The sensor drivers: the three channels of the cache module's EMC1053
// temperature chip, and the capacitor's temperature as the module's backup
// controller reports it.
#include "cli/uart.h"
#include "hal_marlow/i2c_api.h"
#include "hw/board/cache_module.h"
#include "hw/board/sensor.h"

namespace {

// ---------------------------------------------------------------------------
// EMC1053: one-byte registers, numbered from the configuration's base.

constexpr u32 kEmcInternal = 0, kEmcExternal1 = 1, kEmcExternal2 = 248;
constexpr u32 kEmcStatus = 2, kEmcConfig1 = 3, kEmcConfig2 = 4;
constexpr u32 kEmcConfigWrite = 9, kEmcOneShot = 15;
constexpr u32 kEmcProductId = 237, kEmcMaker = 254;
constexpr u8 kEmcMakerId = 0x5D;
constexpr u8 kEmcFirstProduct = 0x3C, kEmcLastProduct = 0x3F;
constexpr u8 kEmcStartConfig = 0x47;
constexpr u8 kEmcNoReading = 0x80;

// The I2C layer takes the device as plain bytes and finds the address at offset 5, so the fields
// of sensor_device_config must keep their order and sizes.
const u8* descriptor(const sensor_device_config* c) { return reinterpret_cast<const u8*>(c); }

// 0 and the byte, or the transfer's negative status.
int emc_read(const sensor_device_config* c, u32 reg, u8* value) {
  int n = HAL_API_I2C_Direct_Read(descriptor(c), c->register_base + reg, 1, value);
  // One byte was asked for, so only a count of 1 is success. A negative status passes through, and
  // a count of 0 becomes -1, so that callers can test for 0 alone.
  return n == 1 ? 0 : (n < 0 ? n : -1);
}

int emc_write(const sensor_device_config* c, u32 reg, u8 value) {
  int n = HAL_API_I2C_Direct_Write(descriptor(c), c->register_base + reg, 1, &value);
  return n == 1 ? 0 : (n < 0 ? n : -1);
}

// A one-shot conversion, then the channel's byte; a byte with bit 7 set
// reads 0 degrees.
int emc_channel(const sensor_device_config* c, u32 reg, u32* reading) {
  emc_write(c, kEmcOneShot, 0);
  // A byte of 0x2D gives 45 degrees. 0x85 has bit 7 set and gives 0, still with status 0, so
  // sensor_read keeps that 0 as the last reading.
  u8 b = 0;
  int rc = emc_read(c, reg, &b);
  if (rc != 0) return rc;
  *reading = (b & kEmcNoReading) ? 0 : b;
  return 0;
}

// The read operation has no channel parameter, so each channel needs a function of its own that
// fixes the register.
int emc_1053i_read(const sensor_device_config* c, u32* reading) { return emc_channel(c, kEmcInternal, reading); }
int emc_1053e1_read(const sensor_device_config* c, u32* reading) { return emc_channel(c, kEmcExternal1, reading); }
int emc_1053e2_read(const sensor_device_config* c, u32* reading) { return emc_channel(c, kEmcExternal2, reading); }

// Answers 1 for present and 0 for not, unlike the other operations, where 0 is success. A wrong or
// unreadable maker byte is passed over silently; the right maker with a product outside 0x3C to
// 0x3F gets a warning.
int emc_1053_present(const sensor_device_config* c) {
  u8 maker = 0, product = 0;
  if (emc_read(c, kEmcMaker, &maker) != 0 || maker != kEmcMakerId) return 0;
  if (emc_read(c, kEmcProductId, &product) != 0) return 0;
  if (product < kEmcFirstProduct || product > kEmcLastProduct) {
    sob_warning("Unsupported EMC 1053 revision.  Product ID: 0x%X\n", product);
    return 0;
  }
  return 1;
}

// The dead threshold is not used. All three channels write the same byte, so starting a second
// channel of the same chip repeats the setting and does not change it.
int start_emc_1053(const sensor_device_config* c, u32) { return emc_write(c, kEmcConfigWrite, kEmcStartConfig); }

void emc_1053_print_config(const sensor_device_config* c) {
  u8 v[3] = {};
  const u32 regs[3] = {kEmcStatus, kEmcConfig1, kEmcConfig2};
  int failed = 0;
  for (u32 i = 0; i < 3; ++i) {
    int rc = emc_read(c, regs[i], &v[i]);
    // Keeps the first failure but still tries the other registers. One failure replaces the whole
    // line, so the zeros v starts with are not printed as register values.
    if (rc != 0 && failed == 0) failed = rc;
  }
  if (failed != 0)
    UART_Print("EMC 1053 (%p) Configuration read failed %u\n", static_cast<const void*>(c), static_cast<u32>(failed));
  else
    UART_Print("EMC 1053 (%p) Status 0x%02X Config 1 0x%02X Config 2 0x%02X\n", static_cast<const void*>(c), v[0],
               v[1], v[2]);
}

// ---------------------------------------------------------------------------
// The capacitor's temperature: registers of the backup controller.

bool cap_reading_valid(u8 t) { return t != 0 && t != 254 && t != 255; }

// Without a capacitor the temperature register is not read at all. A value that means no reading
// also counts as not present, and sensor_register then adds no record.
int yk_cap_temp_present(const sensor_device_config*) {
  u8 status = 0, t = 0;
  if (kest_read_reg(KEST_REG_STATUS, &status, 1) != 0 || (status & KEST_STATUS_NO_CAP)) return 0;
  if (kest_read_reg(KEST_REG_CAP_TEMP, &t, 1) != 0) return 0;
  return cap_reading_valid(t) ? 1 : 0;
}

// There is nothing to set up, but the operation must exist, because start_one calls it without a
// null check.
int yk_cap_temp_start(const sensor_device_config*, u32) { return 0; }

// A register value that means "no reading" is no temperature: the read fails.
int yk_cap_temp_read(const sensor_device_config*, u32* reading) {
  // Values 0, 254 and 255 fail with -1, so sensor_read keeps the earlier last reading, where an
  // EMC1053 channel would answer 0 degrees.
  u8 t = 0;
  if (kest_read_reg(KEST_REG_CAP_TEMP, &t, 1) != 0 || !cap_reading_valid(t)) return -1;
  *reading = t;
  return 0;
}

void yk_cap_temp_print_config(const sensor_device_config*) {
  // A register that fails to read prints as 0, since the lines below follow even after the alert.
  // They use h[0] to h[5], so KEST_TEMP_HISTORY_REGS must be at least 6.
  u8 h[KEST_TEMP_HISTORY_REGS] = {};
  bool failed = false;
  for (u32 i = 0; i < KEST_TEMP_HISTORY_REGS; ++i)
    if (kest_read_reg(KEST_REG_TEMP_HISTORY + i, &h[i], 1) != 0) failed = true;
  if (failed) sob_alert("One or more supercap register reads failed\n");
  UART_Print("Supercap temperature history\n");
  UART_Print("  Supercap over temp       = %u\n", h[0]);
  UART_Print("  Peak temperature         = %u\n", h[1]);
  UART_Print("  Average in past day      = %u\n", h[2]);
  UART_Print("  Average in past week     = %u\n", h[3]);
  UART_Print("  Average in past year     = %u\n", h[4]);
  UART_Print("  Average in past 3 years  = %u\n", h[5]);
}

}  // namespace

// The three chip tables differ only in name and read function. The values are positional and must
// follow the field order of sensor_api.
const sensor_api emc_1053_int_api = {"emc_1053_int",          0, emc_1053_present, start_emc_1053,
                                     emc_1053i_read,          emc_1053_print_config};
const sensor_api emc_1053_ext1_api = {"emc_1053_ext1",        0, emc_1053_present, start_emc_1053,
                                      emc_1053e1_read,        emc_1053_print_config};
const sensor_api emc_1053_ext2_api = {"emc_1053_ext2",        0, emc_1053_present, start_emc_1053,
                                      emc_1053e2_read,        emc_1053_print_config};
const sensor_api yk_scap_temp_api = {"cache supercap",  0, yk_cap_temp_present, yk_cap_temp_start, yk_cap_temp_read,
                                     yk_cap_temp_print_config};
