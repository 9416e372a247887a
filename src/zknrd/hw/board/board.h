// The board description and the board's services.
#pragma once

#include "kernel/types.h"

void board_api_init(u32 subsystem_id);
// The board's identity as the controller LUN reports it: the vendor
// identification (8 characters), the product identification (16
// characters, the board's model padded with spaces; 16 spaces for a board
// the catalogue does not name), and the controller's serial number (16
// bytes, blank until the host's non-volatile memory names one).
extern const char* board_vendor_id;
extern const char* board_product_id;
extern u8 board_serial_number[16];
void board_init(u32 platform_id);
void board_start(void);
int Timer_Init(void);
u32 board_get_max_da_devices(void);
// The board's minimum and maximum SAS link rates (link-rate codes).
u32 board_get_min_sas_link_rate(void);
u32 board_get_max_sas_link_rate(void);
u32 board_is_blade_mezz(void);
// A cache module of the board's kind can be fitted (every board of the
// family); without it the drive adapter discovers nothing.
u32 board_has_compatible_cache_module(void);
// Non-zero when the board's bays sit on an I2C backplane behind the chipset
// (reached through the cache module's I2C multiplexer).
u32 isI2Cbackplane(void);
// Non-zero when the board carries the host (manufacturing) NVRAM.
u32 board_has_mfc_nvram(void);
void services_init(void);
void sensor_start(void);
void ocsd_init(void* host_address, u32 interval);
void ocsd_initiate_sampling(void);
// The board's lockup hook; called with the first lockup code.
void led_lockup(u32 code);
