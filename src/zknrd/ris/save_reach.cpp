#include "ris/save_reach.h"

#include "core/drive_params.h"
#include "raid/reset_recovery.h"
#include "ris/ris.h"

u32 ris_save_blocked_by(void) {
  if (!global_ris) return RIS_MAX_DRIVES;
  // The drives save_ris asks first: every present drive but one spun down
  // over a copy already zeroed.
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    const drive_parms* f = drive_record(d);
    if (!drive_present(d) || (f && f->isDriveSpunDown && f->risHasZeros)) continue;
    if (drive_unreachable(d)) return d;
  }
  return RIS_MAX_DRIVES;
}
