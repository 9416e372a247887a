// Stand-in until internal commands reach the drives: the seam through which
// tests give the configuration's drive commands media of their own.
#pragma once

#include "kernel/types.h"

struct internal_command_desc;

// Carries out one command on the test's media and fills the physical
// request's outcome (driver_status, iop_error, iop_scsi_status, sense key);
// returns the driver status.
using reserved_area_media_fn = u8 (*)(internal_command_desc* desc);
extern reserved_area_media_fn standin_reserved_area_media;
