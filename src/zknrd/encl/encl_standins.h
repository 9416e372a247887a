// Stand-ins until the drive carriers' services and enclosure status
// monitoring are built: what discovery calls of them.
#pragma once

#include "kernel/types.h"

// The board's own bays as an I2C backplane with drive carriers.
void init_i2c_enclosure(void);
// The first check of an SES box's status page.
void ses_initial_check_status_page(u32 box);
// A carrier's register block read through its enclosure: 0, or 1 when it
// could not be read.
u32 get_vesta_carrier_registers(u32 drive, u8* registers);
