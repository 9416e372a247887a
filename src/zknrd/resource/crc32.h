// The CRC-32 of every checksummed record the firmware keeps on drives and in
// non-volatile memory.
#pragma once

#include "kernel/types.h"

// The reflected CRC-32 (polynomial 0x04C11DB7, initial value and final
// complement all ones) of `length` bytes; 0 for an empty buffer.
[[nodiscard]] u32 crc32(const void* bytes, u32 length);

// Nothing to prepare: the table is built at compile time.
void crc32_init(void);
