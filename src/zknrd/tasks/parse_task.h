// The PARSE task: the rest of start-up, then host commands.
#pragma once

#include "kernel/types.h"

void Parse_Task(u32 input);
