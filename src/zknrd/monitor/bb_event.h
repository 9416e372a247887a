// The black box's ring of controller events.
#pragma once

#include "kernel/types.h"

// Allocates the black box's event ring (called by init_event_notifier).
void init_bb_event_data(void);
// Copies an event to the black box (called by log_event for every event
// that may be saved).
void log_bb_event(u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5);

// What the stand-in records, for tests.
struct standin_bb_event {
  u32 event_class, subclass, detail;
  u64 p1, p2;
  u32 p3, p4, p5;
};
extern u32 standin_bb_event_count;
extern standin_bb_event standin_bb_last_event;
extern u32 standin_bb_init_count;
