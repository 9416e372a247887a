// The console's break request: long console output (dumps, logs) checks it
// between lines and stops early when the user asked it to.
#pragma once

#include "kernel/types.h"

// Non-zero when the user asked the output in progress to stop. Reading the
// request consumes it: one request stops one piece of output.
[[nodiscard]] int cli_check_break_requested(void);

// Asks the output in progress to stop (the console's break key).
void cli_request_break(void);
