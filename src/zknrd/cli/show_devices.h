// The console's device printers: what the drive-adapter layer discovered
// (devices with their identity and location, their paths and the expander
// chains behind them, the link rates of controller and expander phys, the
// expanders' routing attributes), and the enclosure processors' module
// firmware versions.
//
// They print through UART_Print and change nothing, except that reading an
// enclosure processor's firmware versions sends it one command; that and
// the accelerated-path test are done only where the caller may wait (a
// firmware task, the global lock not held, no lockup).
#pragma once

#include "kernel/types.h"

// "show dev_paths".
void show_pal_device_paths(void);
// "show dev_path_detail <device>" (words 0 and 1 are "show" and the section).
void cli_show_dev_path_detail(int count, char** words);
// The chain of ports and expanders from the controller to one path of a
// device, on one line.
void show_pal_detailed_device_path_info(u32 device, u32 path);
// The device-and-location prefix of the device and link-rate tables.
void print_device_number(u32 device);
// The link rates of every expander phy and controller phy, with totals.
void display_link_rates(void);
// "show phy_info": controller phy rates, expander routing and rates.
void cli_show_phy_info(void);
// "show devices"; also printed when discovery ends (device_info_init).
void display_discovered_device_info(void);

// Reads and prints an enclosure processor's module firmware versions
// (READ BUFFER of its version descriptors).
void get_psoc_firmware_versions(u32 device);
// The two readers of enclosure processors' firmware versions: slot 0 for
// the products of psoc_version_products, slot 1 (the enclosure services'
// page reader) for those of ses_version_products.
extern void (*const get_dev_info_methods[2])(u32 device);
extern const char* const psoc_version_products[6];
extern const char* const ses_version_products[4];

// The 24-bit hash of a SAS address (8 bytes, most significant first).
u32 sas_address_hash(const u8* address);
