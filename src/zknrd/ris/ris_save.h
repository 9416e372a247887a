// Saving the configuration: the only writer of the image to the drives. It
// stamps the version, writes the copy at reserved block 2048 of every
// member, zeroes the copies of drives that no longer belong, fails drives
// that cannot be written (but gives up, failing none, when a drive's
// adapter cannot reach it), and mirrors the configuration signature and the
// unit identifiers into the local NVRAM.
//
// Runs in the PARSE, ERROR, FLUSH, BKGND and IDLE tasks, without the global
// lock (it waits for the drives). Elsewhere (the PAL_EVENT and CMPLT tasks,
// outside any task, or under the global lock) it only marks the save as
// needed; save_ris_if_needed runs such a save at the next pass that can.
#pragma once

#include "kernel/types.h"
#include "ris/event_section.h"

extern u8 save_ris_busy;
extern u8 save_ris_again;
// Set by the first save_ris call: until then last_save_ris_time names no
// save. A tick count of 0 cannot say so, since time may stand at 0 while
// the machine has been busy since the tick started.
extern u8 save_ris_done;
// How often this start's saves moved the update counter: what it was as
// loaded is the counter less these.
extern u32 ris_counter_moves_this_start;

void save_ris(void);
void save_ris_if_needed(void);
// Saves the calling task asked for (its own, or another task's it waited
// for) that gave up because a member's adapter could not reach it: nothing
// of that save was written, the save stays needed, and the command that
// asked for it reports the failure.
u32 save_ris_failures_of_caller(void);
// Counts, for the calling task, a save or read of other records on the
// drives (their monitoring data) that gave up the same way.
void note_unreachable_drive(void);
// The drive is listed only by units whose new layout the installed copy
// says its members may not hold yet (a save cut before it reached them),
// in service there: at load it is taken as it stands.
bool ris_member_of_fresh_layouts_only(u32 drive);
// The highest version the installed image's features ask for.
u16 ris_version_needed(void);
