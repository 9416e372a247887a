// The host driver's debug print and diagnostic dumps.
#pragma once

#include "kernel/types.h"

struct zknrd_command_block;

// Formats into a 256-byte buffer and, at level 0, writes "ZkDebugPrint: "
// and the text as one kernel-log line; other levels print nothing.
void ZkDebugPrint(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Dumps at most 256 bytes: as 32-bit words when the length is a multiple of
// 4, else as bytes.
void debug_dump_memory_dwords(const char* label, const void* address, u32 length);

// Diagnostic dumps of a command block and of an empty list (not called on
// any road).
void print_scsi_cmd_and_error(const zknrd_command_block* c);
void print_scsi_sg_list(void);
