// The firmware's hot-plug handling, called by the PAL_EVENT task for the
// events it drains (task context, global lock not held).
#pragma once

#include "kernel/types.h"

struct PALEvent;

void hot_plug_init(void);
void handle_device_hot_plug(u32 device);
void handle_device_hot_removal(u32 device, u32 path);
void handle_device_path_hot_removal(PALEvent* event);
void handle_device_redundant_path_add(u32 device);
void handle_device_bae(PALEvent* event);

// What the stand-ins record.
extern u32 standin_hot_plugs;          // bit per device handed to handle_device_hot_plug
extern u32 standin_hot_plug_count;
extern u32 standin_last_hot_plug;
extern u32 standin_hot_removals;
extern u32 standin_last_hot_removal;
extern u32 standin_path_removals;
// Per path removal handled, in order: data word 1 << 16 | the low half of
// data word 0.
extern u32 standin_path_removal_words[1024];
extern u32 standin_redundant_path_adds;
extern u32 standin_bae_events;
