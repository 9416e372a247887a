// Which copy of mirrored data a read goes to.
#include "raid/mirror_balance.h"

#include "core/drive_params.h"
#include "os/os.h"
#include "raid/drive_queue.h"
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "ris/ris.h"
#include "tasks/io_path.h"

// By drive: the block just after the last balanced read, so a read starting there continues it.
u64 last_r1_read_block[BALANCE_DRIVES];
u32 lba_list[BALANCE_DRIVES][BALANCE_RING];
u32 cur_idx[BALANCE_DRIVES];
// A running sum of the drive's ring entries, not a quotient; note_balanced_read keeps it in step
// with lba_list.
u32 r1_average_lba[BALANCE_DRIVES];
u32 r1_last_accessed[BALANCE_DRIVES];

namespace {

constexpr u32 kSequentialSlack = 4;  // a sequential copy keeps reads unless this much busier
constexpr u32 kNearSlack = 2;        // copies this close to the least load compete by position

bool any_state() { return (IoPathVars.diags_options & DIAGS_ANY_DRIVE_STATE) != 0; }

// Load and history belong to the drive returned by effective_drive, while usability is tested on
// the listed member.
u32 copy_drive(const logical_data* unit, u32 position) { return effective_drive(unit, unit->drive_list[position]); }

bool copy_usable(const logical_data* unit, u32 position) {
  return any_state() || member_usable(unit, unit->drive_list[position]);
}

// The copy the diagnostic options force, when it may be read.
bool forced_copy(const logical_data* unit, u32 j, u32* chosen) {
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  u32 options = IoPathVars.diags_options;
  u32 wanted;
  // The first-copy option wins when both are set.
  if (options & DIAGS_READ_FIRST_COPY)
    wanted = j;
  else if (options & DIAGS_READ_SECOND_COPY)
    wanted = j + d;
  else
    return false;
  // A forced copy that does not exist or cannot be read falls back to normal balancing.
  if (wanted >= unit->drive_count || !copy_usable(unit, wanted)) return false;
  *chosen = wanted;
  return true;
}

u32 distance(u32 a, u32 b) { return a > b ? a - b : b - a; }

}  // namespace

u32 balance_load(u8 drive) {
  if (drive >= PDD_DRIVES) return 0;
  u32 load = __atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED) + pdd[drive].queued;
  // Ranks such a drive as busier: a load of 0 counts as 8 and 3 as 32.
  if (drive_params && drive_params[drive].rpm == 1) load = load * 8 + 8;
  return load;
}

void note_balanced_read(u8 drive, u64 block) {
  if (drive >= BALANCE_DRIVES) return;
  OS_global_lock_guard g;
  u32 slot = cur_idx[drive] % BALANCE_RING;
  u32 value = static_cast<u32>(block) >> 5;
  // The old entry must be subtracted before it is overwritten below. Unsigned wrap is harmless:
  // replacing 10 by 4 lowers the sum by 6.
  r1_average_lba[drive] += value - lba_list[drive][slot];
  lba_list[drive][slot] = value;
  cur_idx[drive] = (slot + 1) % BALANCE_RING;
}

// Returns a position in drive_list, not a drive number. The copies of position j lie d apart. A
// first pass finds the least load and a sequential copy; only without a sequential one does a
// second pass compare positions. The choice is then recorded for later reads, even when it was
// forced.
u32 hdd_load_balance(u32 j, u64 block, u32 count, logical_data* unit) {
  u32 chosen;
  if (!forced_copy(unit, j, &chosen)) {
    // Never zero, since the loops over the copies step by it.
    u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
    u32 least = ~0u;
    u32 least_position = j;
    u32 sequential = LAYOUT_NOT_FOUND;
    bool any = false;
    for (u32 c = j; c < unit->drive_count; c += d) {
      if (!copy_usable(unit, c)) continue;
      u32 load = balance_load(static_cast<u8>(copy_drive(unit, c)));
      // On equal load the later copy wins.
      if (load <= least) {
        least = load;
        least_position = c;
      }
      if (last_r1_read_block[copy_drive(unit, c) % BALANCE_DRIVES] == block) sequential = c;
      any = true;
    }
    if (!any) {
      // With no readable copy the first position is still returned, so the caller always gets a
      // valid index to work with.
      chosen = j;
    } else if (sequential != LAYOUT_NOT_FOUND) {
      u32 load = balance_load(static_cast<u8>(copy_drive(unit, sequential)));
      // With a least load of 3, a sequential copy keeps the read up to a load of 7 and loses it at
      // 8.
      chosen = load > least + kSequentialSlack ? least_position : sequential;
    } else {
      // Stands if no copy passes the test below, which can happen because loads are read again and
      // may have risen.
      chosen = least_position;
      u32 best = ~0u;
      u32 at = static_cast<u32>(block);
      for (u32 c = j; c < unit->drive_count; c += d) {
        if (!copy_usable(unit, c)) continue;
        u32 drive = copy_drive(unit, c) % BALANCE_DRIVES;
        // With a least load of 3, copies at 3 and 4 compete and one at 5 is left out.
        if (balance_load(static_cast<u8>(drive)) >= least + kNearSlack) continue;
        u32 gap = distance(r1_average_lba[drive], at);
        if (gap < best) {
          best = gap;
          chosen = c;
        }
      }
    }
  }
  u8 drive = static_cast<u8>(copy_drive(unit, chosen));
  if (drive < BALANCE_DRIVES) {
    last_r1_read_block[drive] = block + count;
    note_balanced_read(drive, block);
  }
  return chosen;
}

// Rotates by moving a mark from drive to drive. With d = 2, 4 drives and 2 usable copies,
// successive calls for j = 0 return 0, 2, 0. A forced copy leaves the marks alone.
u32 rr_load_balance(u32 j, logical_data* unit) {
  u32 chosen;
  if (forced_copy(unit, j, &chosen)) return chosen;
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  u32 copies = unit->mirror_count ? unit->mirror_count : 1u;
  auto mark_of = [&](u32 c) -> u32& { return r1_last_accessed[copy_drive(unit, c) % BALANCE_DRIVES]; };
  u32 marked = LAYOUT_NOT_FOUND;
  for (u32 c = j; c < unit->drive_count; c += d)
    if (mark_of(c)) {
      marked = c;
      break;
    }
  if (marked == LAYOUT_NOT_FOUND) {
    mark_of(j) = 1;
    return j;
  }
  mark_of(marked) = 0;
  chosen = marked;
  if (copies > 1) {
    u32 c = marked;
    // Tries each other copy once, wrapping back to j. If none is usable, the marked copy is chosen
    // again.
    for (u32 tried = 0; tried + 1 < copies; ++tried) {
      c += d;
      if (c >= unit->drive_count) c = j;
      if (copy_usable(unit, c)) {
        chosen = c;
        break;
      }
    }
  }
  mark_of(chosen) = 1;
  return chosen;
}
