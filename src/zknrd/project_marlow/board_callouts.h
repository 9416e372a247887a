// Services the drive-adapter layer calls out for, and the table of firmware
// services handed to the embedded diagnostics.
#pragma once

#include "kernel/types.h"

void DIAG_Init(u32 install);
void DIAG_Init_after_PAL_Init(void);
