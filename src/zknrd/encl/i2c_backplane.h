// The drive carriers and the board's own I2C backplanes: the carriers'
// register files reached over I2C (directly attached drives) or through an
// enclosure processor's pass-through (drives in SES boxes), the backplanes'
// NVRAMs, bay numbering and handles, the I2C boxes built at discovery and
// their drive-present and drive-install maps kept on hot-plug.
#pragma once

#include "kernel/types.h"

// I2C handles of the backplanes: NVRAMs 9 and 10 (connector 1) and 27 and
// 28 (connector 2); carriers in bays 1-8 behind connector 1 on 11-18, behind
// connector 2 on 19-26.
constexpr u32 I2C_BP_NVRAM_A1 = 9, I2C_BP_NVRAM_A2 = 10, I2C_BP_NVRAM_B1 = 27, I2C_BP_NVRAM_B2 = 28;
constexpr u32 I2C_FIRST_CARRIER = 11, I2C_LAST_CARRIER = 26;
constexpr u32 I2C_NO_CARRIER = 255;
// The virtual enclosure device an I2C box names as its IO module's SEP.
constexpr u32 I2C_VIRTUAL_SEP = 29;
// Bytes of a backplane NVRAM image, of a carrier's register block.
constexpr u32 BP_NVRAM_SIZE = 128;
constexpr u32 VC_REGISTER_BLOCK = 16;
// Ticks a newly answering carrier settles before install settling takes it.
constexpr u32 I2C_INSTALL_SETTLE_TICKS = 3001;

// Carrier registers.
enum vc_register : u8 {
  VC_I2C_ADDRESS_REG = 0,
  VC_TYPE_REG = 1,
  VC_FW_VERSION_REG = 2,
  VC_LED_CONTROL_1 = 3,
  VC_CONTROL_REG_2 = 4,
  VC_LED_CONTROL_2 = 5,
  VC_STATUS_REG = 6,
  VC_EEPROM_PAGE_REG = 7,
  VC_BOX_NUMBER_REG = 9,
  VC_WRITE_PROTECT_REG = 11,
  VC_BOOTLOADER_VERSION_REG = 12,
  VC_ONE_SHOT_REG = 13,
};

// The last backplane id read from a backplane NVRAM.
extern u16 i2c_backplane_id;
// Per directly attached drive: when its carrier first answered install
// settling (0: not settling).
extern u32 da_install_transition_time[32];

// 1 for a carrier handle (11-26).
u32 validate_vesta_carrier_handle(u32 handle);
// The bay (1-8) of a carrier handle; 0, with an alert, for another handle.
u32 get_i2c_bay_numbering(u32 handle);
// The handle of a bay of box 0 or 1 with the group id its NVRAM gave (3:
// bays 1-4, 2: bays 5-8); 255 for anything else. Every board carrier is
// reached by the one mapping behind it: bay b of box index x on handle
// 11 + 8x + b - 1.
u32 i2c_box_index_bay_to_handle(u32 box_index, u32 bay, u32 group_id);

// A directly attached drive's box and bay on the board's I2C backplanes as
// the box records give them: false when no I2C box holds its position.
bool i2c_box_and_bay(u32 drive, u8* box, u8* bay);
// Builds the board's I2C boxes (0 and 1) at discovery.
void init_i2c_enclosure(void);
// A directly attached drive was added (2) or removed (1).
void i2c_update_enclosure_drive_presentmap(u32 drive, u32 event);
// Takes in the carriers of a box that answered for long enough. Nothing in
// the running firmware calls it: the drive install check that would is not
// part of this firmware.
void check_i2c_drive_install_state(u32 box_index);

// Carrier access by drive: 1 on success, 0 on failure.
u32 get_vesta_carrier_registers(u32 drive, u8* registers);
u32 vesta_carrier_write_protect(u32 drive, u32 value);
// Reads the drive's carrier registers and keeps its firmware, bootloader and
// carrier type versions in the drive record.
u32 refresh_vesta_carrier_versions(u32 drive);
// Writes the LED registers of the drive's carrier, or of every present
// drive's with 65535, with one of the diagnostics' patterns (1-10; others
// turn the LEDs off).
u32 test_write_led_control(u32 drive, u32 pattern);
// Carrier access by box and bay: the carrier diagnostics' tray-data access
// by box and bay uses the write protection; the register read serves only
// save_vc_tray_data_inst_not_found.
u32 get_vesta_carrier_registers_box_bay(u32 box, u32 bay, u8* registers);
u32 vesta_carrier_write_protect_box_bay(u32 box, u32 bay, u32 value);

// What the tray data and the carrier flash reach a carrier by: the carrier
// handle of a bay of I2C box 0 or 1 (255 when no backplane serves it), the
// SEP of a drive's SES box and of an SES box's active IO module when it
// supports carriers (0 when none), and one pass-through CDB to a SEP (the
// driver status; 3 and above is a failure).
u32 vc_box_bay_handle(u32 box, u32 bay);
u32 vc_drive_sep(u32 drive);
u32 vc_box_sep(u32 box);
u32 vc_pass_through(u32 sep, const u8* cdb, u8* buffer, u32 length);

// A 16-byte register buffer: the PAL_EVENT and ERROR tasks' own, another
// task's from memory pool 1 (null when the pool has none).
u8* allocate_vc_registers(void);
void free_vc_registers(u8* registers);
