// The CMPLT task.
#pragma once

#include "kernel/types.h"

void Complete_Task(u32 input);
