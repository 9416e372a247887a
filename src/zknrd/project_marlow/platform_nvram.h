// The platform (bootstrap) non-volatile memory as the firmware reads it.
#pragma once

#include "kernel/types.h"

u32 getPlatformId(void);
u8 get_MPI_misc_ctrl(void);
