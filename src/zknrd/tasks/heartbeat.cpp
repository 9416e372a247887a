// Stand-in until the heartbeat is built: it counts seconds and keeps the
// software clock running.
#include "tasks/heartbeat.h"

#include "resource/rtc.h"

u32 one_sec_tick;

void heartbeat_task(u32) {
  ++one_sec_tick;
  rtc_tick();
}
