// Settings the console's "set" command changes and other subsystems read.
#pragma once

#include "kernel/types.h"

// Drive-failure reports print their sense data on the console (else only
// into the black box).
extern u8 verbose_drive_failure;
// Drives the console's "send_cdb" test sends to per RAID 5 and RAID 6 unit
// (24 each until changed).
extern u8 cli_send_cdb_drv_r5_count;
extern u8 cli_send_cdb_drv_r6_count;
