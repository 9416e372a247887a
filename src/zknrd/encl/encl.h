// Enclosure services.
#pragma once

void encl_init(void);

#include "kernel/types.h"

// Marks a drive inserted (2) or removed (1) in its enclosure's drive-present
// map through SES.
void ses_update_enclosure_drive_presentmap(u32 device, u32 state);
// The first of the first 16 enclosure records that lists the expander among
// its expander slots, or 16 when none does.
u32 enclosure_listing_expander(u32 device);
// What the stand-ins record, and the expander each record lists (tests).
extern u32 standin_presentmap_updates;
extern u16 standin_enclosure_expander[16];
