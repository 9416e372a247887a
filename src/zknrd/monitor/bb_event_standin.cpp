// Stand-in until the black box is built: its event ring is not kept; the
// events handed to it are counted and the last one recorded.
#include "monitor/bb_event.h"

u32 standin_bb_event_count;
standin_bb_event standin_bb_last_event;
u32 standin_bb_init_count;

void init_bb_event_data(void) { __atomic_add_fetch(&standin_bb_init_count, 1, __ATOMIC_SEQ_CST); }

void log_bb_event(u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5) {
  standin_bb_last_event = {event_class, subclass, detail, p1, p2, p3, p4, p5};
  __atomic_add_fetch(&standin_bb_event_count, 1, __ATOMIC_SEQ_CST);
}
