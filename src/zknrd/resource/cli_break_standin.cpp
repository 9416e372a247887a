// Stand-in until the console is built: a break is requested only through
// cli_request_break, and the next check consumes it.
#include "resource/cli_break.h"

namespace {
u32 break_requested;
}

int cli_check_break_requested(void) { return __atomic_exchange_n(&break_requested, 0u, __ATOMIC_ACQ_REL) ? 1 : 0; }

void cli_request_break(void) { __atomic_store_n(&break_requested, 1u, __ATOMIC_RELEASE); }
