// Enclosure services: the box records' discovery and the operations on
// them the rest of the firmware calls.
#pragma once

#include "kernel/types.h"

// Takes the LED request (led_physical) from the pool (start-up).
void encl_init(void);
// The physical request reserved for LED and SGPIO commands.
struct physical_request;
extern physical_request* led_physical;

// Marks a drive inserted (2) or removed (1) in its enclosure's drive-present
// map through SES.
void ses_update_enclosure_drive_presentmap(u32 device, u32 state);
// The first of the 16 boxes that lists the expander among its expanders,
// or 16 when none does.
u32 enclosure_listing_expander(u32 device);
// The box and bay of a device on a phy of a box's expander (255 and 0
// outside a box).
void enclosure_box_and_bay(u32 drive, u8* box, u8* bay);
// The IO module whose expander chain holds the expander (255 when the box
// does not list it), and the phy watch's marks in the box record: link
// errors on the box's expanders (flag 0x0080), and the console's phy test
// of an IOM's expander (its IOM error bit, flag 0x0080 and the expander's
// link record: byte 4 bit 0, the phy in byte 5).
u32 enclosure_iom_slot(u32 box, u32 expander);
void enclosure_mark_phy_service(u32 box);
void enclosure_mark_phy_test(u32 box, u32 slot, u32 expander, u32 phy);

// Discovery of every box (start-up, rediscovery, hardware re-initialisation).
void initialize_sas_enclosures(void);
// Takes a SEP into a box as an IO module: 0, or 1 on failure.
u32 ses_initialize(u32 box, u32 sep);
// Builds a box without management around an expander: 0, or 1 when its
// box id is above 15.
u32 initialize_encl_without_mgmt(u32 expander);
// Rebuilds both IO modules' expander chains.
void update_io_module_exp_info(u32 box);
// Gives every drive behind the box's expanders its box and bay.
void ses_update_drive_bay_info(u32 box, u32 unused);
// Claims an IO module slot (0, 1, or 2 = any): its index, or 2 when none.
u32 get_io_module(u32 box, u32 index);
u32 get_io_module_index(u32 box, u32 sep);
u32 get_io_module_index_of_exp(u32 box, u32 expander);
void set_active_sep(u32 box, u32 iom);
// Enclosure error of a type (0-3; bit 7: once per box and type).
void SetEnclError(u32 line, u32 box, u32 type, const char* format, ...) __attribute__((format(printf, 4, 5)));
extern const char* const EnclErrors[5];
extern u8 EnclErrorMap[16][4];
// The enclosure products known to this firmware (flag 0x8000 clear).
extern const char* const known_enclosure_products[6];

// Recomputes and sets the drives' LEDs now (65535: every drive).
void update_drive_leds(u32 drive);
