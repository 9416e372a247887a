// The CMPLT task.
#pragma once

#include "kernel/types.h"

void Complete_Task(u32 input);
// Hands a pool-0 block to the CMPLT task to free (for code outside the tasks).
void queue_free_lpram(void* block);
