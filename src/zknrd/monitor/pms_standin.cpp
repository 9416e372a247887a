// Stand-in until performance statistics and periodic sampling are built: a
// completed command's latency is summed and counted; there is no fetched
// command and no interval to update.
#include "monitor/pms.h"

#include "halapi/ciss.h"
#include "halapi/hal_timer.h"

pms_record_struct pms_record;
u32 pms_latency_wraps;
periodic_sampling_state ps;

void pms_calculate_cmdlist_latency(listbuff* command) {
  u32 latency = HAL_API_Timer_ReadLPTimer() - command->start_time;
  u32 before = pms_record.command_latency;
  pms_record.command_latency = before + latency;
  if (pms_record.command_latency < before) ++pms_latency_wraps;
  ++pms_record.command_count;
}

void period_sampling_command_complete(void) {}
void periodic_sampling_cfgtable_updated(u32) {}

void pms_calculate_physical_latency(physical_request*) {}
void log_preq(physical_request*, u32) {}
