// The start-up of the I/O core: drive records, drive queues, stripe locks
// and reset recovery, once during bring-up before the tasks start.
#pragma once

void init_core(void);
