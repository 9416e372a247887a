// Enclosure services.
#pragma once

#include "kernel/types.h"

void encl_init(void);

// Marks a drive inserted (2) or removed (1) in its enclosure's drive-present
// map through SES.
void ses_update_enclosure_drive_presentmap(u32 device, u32 state);
// The first of the first 16 enclosure records that lists the expander among
// its expander slots, or 16 when none does.
u32 enclosure_listing_expander(u32 device);
// What the stand-ins record, and the expander each record lists (tests).
extern u32 standin_presentmap_updates;
extern u16 standin_enclosure_expander[16];
extern u32 standin_phy_service_boxes;  // bit per box
extern u32 standin_phy_test_phy[16];   // phy + 1 per box
// The box and bay of a device in a drive slot (255 and 0 outside a box).
void enclosure_box_and_bay(u32 drive, u8* box, u8* bay);
// SES diagnostic pages of an enclosure processor, read from a firmware task:
// a page's length (bytes 2-3 of its header; 0 when it cannot be read) and
// the page itself. Each returns the driver status (above 3: failed).
u32 ses_page_length(u32 page, u32 device, u32* length);
u32 ses_received_diags_page(u32 page, u32 device, u8* buffer, u32 length);
// The IOM slot of the expander in its box's record (255 when the box does
// not list it), and the marks the phy watch and its console test set there.
u32 enclosure_iom_slot(u32 box, u32 expander);
void enclosure_mark_phy_service(u32 box);
void enclosure_mark_phy_test(u32 box, u32 slot, u32 phy);
// Re-initialises the enclosure records.
void initialize_sas_enclosures(void);
// Recomputes and sets the drives' LEDs now (65535: every drive).
void update_drive_leds(u32 drive);
