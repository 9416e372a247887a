// The host driver's debug print.
#pragma once

// Formats into a 256-byte buffer and, at level 0, writes "ZkDebugPrint: "
// and the text as one kernel-log line; other levels print nothing.
void ZkDebugPrint(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
