// The serial console's keyboard as the module sees it.
#pragma once

#include <cstddef>

// 1 when a key waits, else 0.
int vmk_SerialKbHit(void);
// The next key (0-255), or -1 when none waits.
int vmk_SerialGetChar(void);
// Types bytes at the keyboard, as a terminal on the serial port would.
void vmk_SerialType(const char* bytes, size_t length);
