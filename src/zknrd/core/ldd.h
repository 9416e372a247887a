// The per-unit records (`ldd`, one per logical unit 0-63): pending unit
// attentions, the sequential-access marks of the parity mapper and the
// monitoring, and the head and tail of the unit's stripe-wait list.
//
// Zero at load; the fields change under the global lock (the unit
// attentions also from the PARSE task's command handlers, which hold it).
#pragma once

#include "kernel/types.h"

struct physical_request;

struct ldd_record {
  u32 pending_unit_attentions;  // conditions to report on the unit's next command
  u64 last_parity_write_end;    // block after the parity mapper's last write
  u32 read_latency_wraps;
  u32 write_latency_wraps;
  u64 last_read_end;            // block after the last read the monitoring saw
  u64 last_write_end;
  physical_request* stripe_wait_head;  // requests waiting for a stripe lock (next_stripe)
  physical_request* stripe_wait_tail;
};

constexpr u32 LDD_UNITS = 64;
extern ldd_record ldd[LDD_UNITS];
