// Stand-in until the heartbeat is built: it counts seconds, keeps the
// software clock running and beats the CISS heartbeat.
#include "tasks/heartbeat.h"

#include "halapi/ciss.h"
#include "resource/rtc.h"

u32 one_sec_tick;

void heartbeat_task(u32) {
  ++one_sec_tick;
  rtc_tick();
  HAL_API_CISS_Heartbeat();
}
