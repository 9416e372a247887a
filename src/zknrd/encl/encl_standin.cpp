// Stand-in until enclosure services are built: no enclosures.
#include "encl/encl.h"

void encl_init(void) {}
void initialize_sas_enclosures(void) {}
void update_drive_leds(u32) {}
