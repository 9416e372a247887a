// The module's load and unload entries.
#pragma once

extern int heap_initial;
extern int heap_max;

int init_module(void);
void cleanup_module(void);
