// The one-second heartbeat.
#pragma once

#include "kernel/types.h"

extern u32 one_sec_tick;
void heartbeat_task(u32 input);
