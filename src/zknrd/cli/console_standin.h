// Stand-in until the text console is built: the console's run of the text
// the host just handed in through host_cli_pass_through (the proc entry's
// write), on the writer's thread. Goes when the console's own poll runs
// handed-in lines.
#pragma once

#include "kernel/types.h"

// Runs the lines of text (length bytes, as handed to host_cli_pass_through)
// as the console does, and lets the console input take them.
void host_cli_run_pass_through(const char* text, u32 length);
