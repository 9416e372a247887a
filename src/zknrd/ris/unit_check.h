// The check of a unit read from the drives before the load installs it.
//
// A copy whose checksum is good and that every drive agrees on may still
// describe a unit that cannot be served: a drive listed twice, counts that
// do not fit the level, a strip, row or shift out of range, a range past
// the last block number or inside another unit's. Such a unit would read
// and write other data, or crash the mappers; it gets the rules a new unit
// gets from SET_CONFIG instead. A drive too small for the range of a unit
// it serves says nothing about the unit: that drive is failed instead, and
// the unit goes on without it as without any failed member. A range past
// the end of every present drive is the copy's fault, not the drives'.
//
// PARSE task, during the load, with the image installed in global_ris.
#pragma once

#include "kernel/types.h"

struct logical_data;

// Why the unit's record cannot be served (a short text, written into
// `why`), or false when it can. `others` lists the units already taken,
// whose ranges it may not meet on a drive they share.
bool stored_unit_unsound(u32 unit, const logical_data* ld, u64 others, char* why, u32 size);
// The present drives (a bit each) that a used unit's range (current, or
// pre-expand while an expansion waits) runs past the end of, as a listed
// member or as the drive that serves one.
u32 drives_short_of_their_units(void);
// Puts the fields of a sound unit's record (`record`: "current" or
// "pre-expand") that its mapping reads and that follow from its other
// fields back to what they make them, as SET_CONFIG computes them: the
// strip gap (the host bytes a request skips between two strips of one
// member), the mirror count, the single parity group of every listed
// drive, and blocks per drive no fewer than the unit's size takes. A copy
// whose checksum is good may still carry others; each one that differed is
// named in a console line.
void derive_mapping_fields(u32 unit, logical_data* ld, const char* record);
// Takes every used unit of the installed image out that fails the check,
// with one console line each, and leaves its drives' copies alone (no
// save zeroes them for it); the others get derive_mapping_fields. The
// number of units taken out.
u32 drop_unsound_units(void);
