// Background activities and the idle task.
#pragma once

#include "kernel/types.h"

extern u32 Bkgnd_Events;
extern u8 host_background_pause;
extern u8 host_background_paused;

void Bkgnd_Disk_Task(u32 input);
void Idle_Task(u32 input);
void start_bkgnd_disk_task(void);
