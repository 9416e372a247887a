// Stand-in until the monitor-and-performance data are built: the counters
// the heartbeat and the send path add to are kept per drive for tests to
// read; nothing is sampled or saved, spin-up times are not measured.
#include "monitor/engine_services.h"

u8 mon_perf_after_hotplug_delayed;
u8 mon_perf_after_hotplug;
u32 standin_mp_counters[32][40];
u32 standin_performance_reads;

void mp_add(u32 drive, u32 counter, u32 amount) {
  if (drive >= 32 || counter >= 40) return;
  u32& c = standin_mp_counters[drive][counter];
  c = c + amount < c ? 0xFFFFFFFFu : c + amount;
}
void read_performance_counter(u32) { ++standin_performance_reads; }
void update_start_unit_time(u32) {}
void check_for_orlin_command(void) {}
