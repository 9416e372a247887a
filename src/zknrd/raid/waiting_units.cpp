// Units that lose a member while another unit waits for its drives (see
// the header).
#include "raid/waiting_units.h"

#include "cli/uart.h"
#include "os/os.h"
#include "raid/raid_api.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/vol_state.h"
#include "tasks/io_path.h"

namespace {

// Units whose lost member is not on the drives' copies; valid only while
// the wait lasts.
u64 unrecorded_units;

bool takes_no_io(u8 state) {
  return state == VOL_STATE_FAILED || state == VOL_STATE_UNUSED || state == VOL_STATE_WRONG_REPLACE ||
         state == VOL_STATE_LOOSE_CABLE;
}

// The state the unit's drive states give, without touching the unit.
u8 state_from_drives(const logical_data* ld) {
  if (ld->fault_tolerance >= RAID_API_ROWS || !raid_api[ld->fault_tolerance].unit_state) return ld->volume_state;
  logical_data copy = *ld;
  u8 latch = 0;
  return raid_api[ld->fault_tolerance].unit_state(&copy, &latch);
}

}  // namespace

void note_member_lost_while_units_wait(u32 drive, u64 units) {
  if (!abnormal_volume_state || !ris_load_complete) return;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    if (!((units >> u) & 1u)) continue;
    bool failed = false;
    {
      OS_global_lock_guard g;
      logical_unit* lu = get_logical_unit(u);
      logical_data* ld = lu ? &lu->current : nullptr;
      if (!ld || takes_no_io(ld->volume_state)) continue;
      failed = state_from_drives(ld) == VOL_STATE_FAILED;
      if (!failed) __atomic_fetch_or(&unrecorded_units, 1ull << u, __ATOMIC_SEQ_CST);
    }
    if (failed) {
      UART_Print("U%02u lost D%03u while another volume waits: it has failed\n", u, drive);
      change_volume_state(u, VOL_STATE_FAILED);
    } else {
      UART_Print("U%02u lost D%03u while another volume waits: its writes are refused until the volumes are accepted\n",
                 u, drive);
    }
  }
}

bool unit_loss_unrecorded(u32 unit) {
  if (!abnormal_volume_state) {
    // The wait ended (accepted, or a new configuration): the loss is
    // recorded with the state the host accepted.
    if (__atomic_load_n(&unrecorded_units, __ATOMIC_RELAXED)) __atomic_store_n(&unrecorded_units, 0, __ATOMIC_SEQ_CST);
    return false;
  }
  return unit < MAX_LOGICAL_UNITS && ((__atomic_load_n(&unrecorded_units, __ATOMIC_RELAXED) >> unit) & 1u);
}

bool member_loss_save_held(void) { return __atomic_load_n(&IoPathVars.driver_disabled, __ATOMIC_RELAXED) != 0; }
