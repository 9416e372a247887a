// Tape devices in drive slots, as drive failure and removal see them. Task
// context.
#pragma once

#include "kernel/types.h"

// 1 when the slot holds a tape device (a non-disk device of inquiry type 1).
u32 tape_drive_present(u32 drive);
// Frees the drive's cached tape records and clears its non-disk mark.
void clear_tape_drive_params(u32 drive);
