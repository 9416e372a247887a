// Stand-in until the drive carriers' services and enclosure status
// monitoring are built: the board's bays are not set up as a backplane, an
// SES box's first status check has nothing to report, and no carrier
// answers through its enclosure.
#include "encl/encl_standins.h"

void init_i2c_enclosure(void) {}
void ses_initial_check_status_page(u32) {}
u32 get_vesta_carrier_registers(u32, u8*) { return 1; }
