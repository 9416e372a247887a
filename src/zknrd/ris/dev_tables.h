// The configuration's device and box tables: which device sat in each drive
// slot and which enclosures were attached, kept so that moved drives and
// boxes are recognised at the next load. Callers hold the global lock or run
// in the PARSE task.
#pragma once

#include "kernel/types.h"

// Rebuilds a slot's device entry (32: every slot); an absent drive that the
// configuration still uses keeps its entry.
void update_dev_tbl_in_ris(u32 drive);
// Clears the entry's present bits.
void clear_dev_entry_in_ris(u32 drive);
// Rebuilds a box entry from its enclosure record (16: every box).
void update_box_tbl_in_ris(u32 box);
void clear_box_entry_in_ris(u32 box);
