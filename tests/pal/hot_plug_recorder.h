// The drive-adapter layer's tests look at what its event task hands to the
// hot-plug handling, not at what that handling does (its own tests do):
// these handlers take the real ones' place and record each call.
#pragma once

#include "pal/hot_plug.h"
#include "pal/palmgr.h"

inline u32 standin_hot_plugs;  // bit per device handed to the plug handler
inline u32 standin_hot_plug_count;
inline u32 standin_last_hot_plug;
inline u32 standin_hot_removals;
inline u32 standin_last_hot_removal;
inline u32 standin_path_removals;
// Per path removal handled, in order: data word 1 << 16 | the low half of
// data word 0.
inline u32 standin_path_removal_words[1024];
inline u32 standin_redundant_path_adds;
inline u32 standin_bae_events;

namespace hot_plug_recorder {
inline void count(u32* c) { __atomic_add_fetch(c, 1, __ATOMIC_SEQ_CST); }
inline void plug(u32 device) {
  standin_last_hot_plug = device;
  if (device < 32) __atomic_or_fetch(&standin_hot_plugs, 1u << device, __ATOMIC_SEQ_CST);
  count(&standin_hot_plug_count);
}
inline void removal(u32 device, u32) {
  standin_last_hot_removal = device;
  count(&standin_hot_removals);
}
inline void path_removal(PALEvent* event) {
  u32 n = __atomic_fetch_add(&standin_path_removals, 1, __ATOMIC_SEQ_CST);
  standin_path_removal_words[n % 1024] = event->Data[1] << 16 | (event->Data[0] & 0xFFFF);
}
inline void redundant_path_add(u32) { count(&standin_redundant_path_adds); }
inline void bae(PALEvent*) { count(&standin_bae_events); }

// Puts the recorders in the handlers' place and clears what they recorded.
inline void install() {
  standin_hot_plugs = standin_hot_plug_count = standin_last_hot_plug = 0;
  standin_hot_removals = standin_last_hot_removal = standin_path_removals = 0;
  standin_redundant_path_adds = standin_bae_events = 0;
  hot_plug_handlers = {plug, removal, path_removal, redundant_path_add, bae};
}
}  // namespace hot_plug_recorder
