// The table of I2C handles and the devices behind them.
#include "hal_marlow/i2c_table.h"

#include "kernel/vmk.h"

// Holds the fixed description of each I2C handle and turns it into the live records that the
// request code works on. The constant rows are indexed by handle; i2c_reset_device_table copies
// them over i2c_params2 and clears what was learned or set since, namely presence and flash marks.
// It takes no lock, and HAL_API_I2C_Init calls it before the engine is started. i2c_label reads
// the constant rows directly, so labels work even before the records are filled.
i2c_device_record i2c_params2[I2C_HANDLE_COUNT];

// Position and number agree in each entry, so the order must stay. Entry 31 has a null name, which
// code that prints from here has to test for.
const i2c_handle_name i2c_handles[I2C_HANDLE_COUNT] = {
    {0, "reserved"},          {1, "bootstrap"},         {2, "host_nvram"},        {3, "cache_nvram"},
    {4, "spd_info"},          {5, "asic_temp_sensor"},  {6, "board_temp_sensor"}, {7, "local_nvram"},
    {8, "fbwc_registers"},    {9, "hd_NVRAM_A1"},       {10, "hd_NVRAM_A2"},      {11, "hd_bay_1_A"},
    {12, "hd_bay_2_A"},       {13, "hd_bay_3_A"},       {14, "hd_bay_4_A"},       {15, "hd_bay_5_A"},
    {16, "hd_bay_6_A"},       {17, "hd_bay_7_A"},       {18, "hd_bay_8_A"},       {19, "hd_bay_1_B"},
    {20, "hd_bay_2_B"},       {21, "hd_bay_3_B"},       {22, "hd_bay_4_B"},       {23, "hd_bay_5_B"},
    {24, "hd_bay_6_B"},       {25, "hd_bay_7_B"},       {26, "hd_bay_8_B"},       {27, "hd_NVRAM_B1"},
    {28, "hd_NVRAM_B2"},      {29, "ddr_vref_asic"},    {30, "ddr_vref_dram"},    {31, nullptr},
};

namespace {

struct device_row {
  u32 kind;
  u8 bus;
  u8 address;
  u32 size;
  u32 page;
  u8 offset_bytes;
  u8 bay;
  const char* label;
};

constexpr u32 M = I2C_KIND_MEMORY, R = I2C_KIND_REGISTER;
constexpr u8 NB = I2C_BUS_NONE, NX = I2C_NO_BAY;
constexpr const char* kSnA = "SnA:         ";

// A row's position is its handle, so rows can't be reordered or dropped. The bay column picks a
// slot in defer_write, and handles may share one: 11 and 19 are both bay 1 on different buses, so
// while a write for 11 is pending there, one for 19 is refused.
constexpr device_row kRows[I2C_HANDLE_COUNT] = {
    {R, NB, 0x00, 0, 1, 2, NX, "Unknown:     "},     // 0 reserved
    {M, 0, 0xAC, 8192, 32, 2, NX, "Bootstrap:   "},   // 1
    {M, NB, 0x00, 256, 8, 2, NX, "Unknown:     "},    // 2 host memory: no initiator
    {M, 0, 0xA8, 256, 8, 1, NX, "Cache/MFG:   "},     // 3
    {M, 0, 0xAA, 256, 8, 1, NX, "SPD i2c:     "},     // 4
    {R, NB, 0x00, 32, 1, 2, NX, "Unknown:     "},     // 5
    {R, NB, 0x00, 32, 1, 2, NX, "Unknown:     "},     // 6
    {M, 0, 0xA4, 8192, 32, 2, NX, "Local nvram: "},   // 7
    {R, 0, 0xA6, 64, 32, 1, NX, "Flash/PIC:   "},     // 8
    {M, 1, 0xA0, 256, 8, 1, 0, kSnA},                 // 9
    {M, 1, 0xA2, 256, 8, 1, 0, kSnA},                 // 10
    {R, 1, 0xD0, 256, 256, 1, 1, kSnA}, {R, 1, 0xD2, 256, 256, 1, 2, kSnA}, {R, 1, 0xD4, 256, 256, 1, 3, kSnA},
    {R, 1, 0xD6, 256, 256, 1, 4, kSnA}, {R, 1, 0xD8, 256, 256, 1, 5, kSnA}, {R, 1, 0xDA, 256, 256, 1, 6, kSnA},
    {R, 1, 0xDC, 256, 256, 1, 7, kSnA}, {R, 1, 0xDE, 256, 256, 1, 8, kSnA},  // 11-18
    {R, 2, 0xD0, 256, 256, 1, 1, kSnA}, {R, 2, 0xD2, 256, 256, 1, 2, kSnA}, {R, 2, 0xD4, 256, 256, 1, 3, kSnA},
    {R, 2, 0xD6, 256, 256, 1, 4, kSnA}, {R, 2, 0xD8, 256, 256, 1, 5, kSnA}, {R, 2, 0xDA, 256, 256, 1, 6, kSnA},
    {R, 2, 0xDC, 256, 256, 1, 7, kSnA}, {R, 2, 0xDE, 256, 256, 1, 8, kSnA},  // 19-26
    {M, 2, 0xA0, 256, 8, 1, 9, kSnA},                 // 27
    {M, 2, 0xA2, 256, 8, 1, 9, kSnA},                 // 28
    {M, 0, 0x5C, 256, 8, 1, NX, "DDR Pot.:    "},     // 29
    {M, 0, 0x7C, 256, 8, 1, NX, "DDR Pot.:    "},     // 30
    {R, 0, 0x9A, 256, 1, 1, NX, "Cache Sensor:"},     // 31
};

// The serial-presence data may be written only above its first 128 bytes.
constexpr u32 kSpdWriteProtect = 128;

}  // namespace

// An out-of-range handle gets the label of row 0, so the result is never null.
const char* i2c_label(u32 handle) { return handle < I2C_HANDLE_COUNT ? kRows[handle].label : kRows[0].label; }

void i2c_reset_device_table(void) {
  for (u32 h = 0; h < I2C_HANDLE_COUNT; ++h) {
    const device_row& r = kRows[h];
    i2c_device_record& d = i2c_params2[h];
    vmk_Memset(&d, 0, sizeof d);
    d.device_handle = h;
    d.kind = r.kind;
    d.bus = r.bus;
    d.address = r.address;
    d.size = r.size;
    d.write_protect = h == I2C_SPD ? kSpdWriteProtect : 0;
    d.page_size = r.page;
    d.two_offset_bytes = r.offset_bytes == 2;
    // Seven letters and the terminator fill the eight bytes of name exactly.
    vmk_Memcpy(d.name, "Unknown", sizeof "Unknown");
    d.bay_index = r.bay;
  }
}
