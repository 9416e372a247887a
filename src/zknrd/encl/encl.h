// Enclosure services.
#pragma once

#include "kernel/types.h"

void encl_init(void);

// Re-initialises the enclosure records.
void initialize_sas_enclosures(void);
// Recomputes and sets the drives' LEDs now (65535: every drive).
void update_drive_leds(u32 drive);
