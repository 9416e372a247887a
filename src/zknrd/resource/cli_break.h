// The console's break request: long console output (dumps, logs) checks it
// between items and stops early when the user asked it to.
#pragma once

#include "kernel/types.h"

// Non-zero when output is to stop: a key other than a line end, XON or XOFF
// was typed at the serial console (XOFF pauses output for at most 3 seconds),
// or output was stopped so since the running line was parsed. Otherwise
// yields (one tick without the global lock) and returns 0.
[[nodiscard]] int cli_check_break_requested(void);

// Types a key at the serial console, which the next check takes as a break.
void cli_request_break(void);
