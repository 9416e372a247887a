// The "hal" command's handlers for the cache module's chip: "hal reg" reads
// and writes its 32-bit registers, "hal ram" its DDR memory (a scratch area
// for writes, ECC error injection, arming, and a pattern fill and check of
// the whole memory). Debug tools: they bypass the cache and its locks. Both
// refuse unless bit 2 of the MPI control byte allows register access.
#pragma once

#include "kernel/types.h"

void cli_marlow_hal_reg_handler(int count, char** words, int* lengths);
void cli_marlow_hal_ram_handler(int count, char** words, int* lengths);
// Fills the DDR with records {n, 0, 0xFFFFFFFF}, pass after pass, each pass
// starting 4 bytes further (0, 4, 8); returns at a console break.
void ddr_write(void);
// Checks the DDR against the pattern and reports where it breaks.
void ddr_read(void);
