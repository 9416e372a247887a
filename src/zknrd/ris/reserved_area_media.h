// Where the configuration's drive commands go: to the drive as internal
// commands, or, while a test gives media of its own, to those media (the
// configuration's own tests run without drives behind an adapter).
#pragma once

#include "kernel/types.h"

struct internal_command_desc;

// Carries out one command on the test's media and fills the physical
// request's outcome (driver_status, iop_error, iop_scsi_status, sense key);
// returns the driver status.
using reserved_area_media_fn = u8 (*)(internal_command_desc* desc);
extern reserved_area_media_fn reserved_area_test_media;
