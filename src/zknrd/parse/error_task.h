// Drive error recovery on the ERROR task.
#pragma once

#include "kernel/types.h"

extern u32 Recover_Events;
void error_handling_init(void);
void Error_Task(u32 input);
