// Settings the console's "set" command changes and other subsystems read.
#pragma once

#include "kernel/types.h"

// Drive-failure reports print their sense data on the console (else only
// into the black box).
extern u8 verbose_drive_failure;
