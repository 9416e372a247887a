// Stand-ins until the console's queue, stripe-lock and cache printers and its
// device printers are built: each prints nothing.
#include "cli/show_printers.h"

void cli_show_queues(u32, u32) {}
u32 cli_show_stripe_locks(u32) { return 0; }
void cli_show_cache(void) {}
void cli_show_cache_table(int, char**, u32) {}
