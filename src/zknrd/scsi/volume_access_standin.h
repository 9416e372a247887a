// Stand-in until the configuration image is built: the volume records that
// get_logical_data answers from, filled by tests.
#pragma once

#include "scsi/volume_access.h"

extern logical_data standin_logical_data[MAX_LOGICAL_UNITS];
// 0: no configuration is loaded and get_logical_data answers null.
extern u8 standin_configuration_loaded;
