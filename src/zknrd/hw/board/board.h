// The board description and the board's services.
#pragma once

#include "kernel/types.h"

// Fills the board description from the controller's PCI subsystem id (the
// board id); first of the board's start-up calls.
void board_api_init(u32 subsystem_id);
// Stores the platform id, sets up the connector tables from the board's
// map and registers the "hw board" console commands. Called before
// board_api_init it stops the firmware (lockup 227).
void board_init(u32 platform_id);
// Runs the board's start operation: the cache module's start.
void board_start(void);
// Starts the hardware timer; start-up goes on when it fails.
int Timer_Init(void);

// The board's identity as the controller LUN reports it: the vendor
// identification (8 characters) and the product identification (16
// characters, blank-padded); neither is terminated. board_name is the
// product identification.
const char* board_vendor_id(void);
const char* board_product_id(void);
const char* board_name(void);
// The controller's serial number (16 bytes, blank until the host's
// non-volatile memory names one).
extern u8 board_serial_number[16];

u32 board_get_max_da_devices(void);
// The board's minimum and maximum SAS link rates (link-rate codes).
u32 board_get_min_sas_link_rate(void);
u32 board_get_max_sas_link_rate(void);
u32 board_is_blade_mezz(void);
u32 board_is_in_storage_blade(void);
u32 board_is_embedded(void);
// A cache module of the board's kind can be fitted (every board of the
// family); without it the drive adapter discovers nothing.
u32 board_has_compatible_cache_module(void);
// Non-zero when the board carries the host (manufacturing) NVRAM.
u32 board_has_mfc_nvram(void);
u32 board_supports_encryption(void);
u32 board_supports_AVS(void);
u32 board_supports_rtc_sram(void);
// 1 when the map names connectors of a second domain.
u32 board_is_dual_domain_capable(void);
// The board's 100-byte phy-to-connector map (see board_info.h).
const u8* board_get_phy_to_connector_map(void);
u32 board_get_state(void);
void board_set_state(u32 state);
// 1 when the board has no check of its power-up image, else the check's answer.
u32 board_has_valid_pu_image(void);
// 1: the board's own bays always sit on I2C backplanes with drive carriers
// (encl/i2c_backplane.cpp).
u32 isI2Cbackplane(void);

void services_init(void);
// Starts every registered sensor (hw/board/sensor.h).
void sensor_start(void);
void ocsd_init(void* host_address, u32 interval);
void ocsd_initiate_sampling(void);
// The board's lockup hook; called with the first lockup code.
void led_lockup(u32 code);
