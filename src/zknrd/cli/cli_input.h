// The text console's entry points used outside the console.
#pragma once

#include "kernel/types.h"

// The console poll: takes input and runs a finished line. The lockup calls it
// in an endless loop, so lines then run in lockup context.
void check_for_cli_input(void);

// Hands a line (or several) to the console as if typed; a line runs once its
// CR or LF arrives. 0 accepted; -1 while a previous text is still pending or
// when the length is above 255.
int host_cli_pass_through(const char* text, u32 length);
