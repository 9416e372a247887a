// The console's "test" command and the two of its operations used alone.
#pragma once

#include "kernel/types.h"

struct internal_command_desc;

// The command's keywords in order; also its help list.
constexpr u32 TEST_ARGS = 43;
extern const char* const test_args[TEST_ARGS];

// "test alloc" (alloc_flag 1) and "test free" (0): words 2 and 3 are the
// type and the quantity or address. "free" takes back only what "alloc"
// handed out and has not taken back.
void cli_test_alloc_free(u32 alloc_flag, int count, char** words, int* lengths);
// Reads one 512-byte block of a drive with the descriptor's drive and block
// (READ(16) above 32 bits), prints `bytes` of it as 32-bit words (on the
// label's line up to 16 bytes) and returns its first word; 0 on failure.
// Firmware task, may wait.
u32 cli_read_physical_block(const char* label, internal_command_desc* descriptor, u32 bytes);
