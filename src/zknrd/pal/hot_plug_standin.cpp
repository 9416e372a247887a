// Stand-in until the firmware's hot-plug handling is built: events reach it
// and are counted; drives are neither spun up nor identified, and nothing is
// failed, logged or saved.
#include "pal/hot_plug.h"

#include "pal/palmgr.h"

u32 standin_hot_plugs;
u32 standin_hot_plug_count;
u32 standin_last_hot_plug;
u32 standin_hot_removals;
u32 standin_last_hot_removal;
u32 standin_path_removals;
u32 standin_path_removal_words[1024];
u32 standin_redundant_path_adds;
u32 standin_bae_events;

namespace {
void count(u32* c) { __atomic_add_fetch(c, 1, __ATOMIC_SEQ_CST); }
}  // namespace

void hot_plug_init(void) {}
void handle_device_hot_plug(u32 device) {
  standin_last_hot_plug = device;
  if (device < 32) __atomic_or_fetch(&standin_hot_plugs, 1u << device, __ATOMIC_SEQ_CST);
  count(&standin_hot_plug_count);
}
void handle_device_hot_removal(u32 device, u32) {
  standin_last_hot_removal = device;
  count(&standin_hot_removals);
}
void handle_device_path_hot_removal(PALEvent* event) {
  u32 n = __atomic_fetch_add(&standin_path_removals, 1, __ATOMIC_SEQ_CST);
  standin_path_removal_words[n % 1024] = event->Data[1] << 16 | (event->Data[0] & 0xFFFF);
}
void handle_device_redundant_path_add(u32) { count(&standin_redundant_path_adds); }
void handle_device_bae(PALEvent*) { count(&standin_bae_events); }
