/*
 * Compares a drive's serial number with the one the configuration holds for its position, and
 * keeps the verdicts on inserted drives in a 32-bit word until they are taken or forgotten.
 */
#include "ris/replacement_identity.h"

#include "core/drive_params.h"
#include "kernel/vmk.h"
#include "ris/ris.h"

namespace {

constexpr u32 kSerialBytes = 20;
u32 inserted_strangers;

// Zeros, spaces or a mix of both count as no serial number.
bool blank(const u8* serial) {
  for (u32 i = 0; i < kSerialBytes; ++i)
    if (serial[i] != 0 && serial[i] != ' ') return false;
  return true;
}

}  // namespace

bool drive_is_positions_own(u32 drive) {
  if (!global_ris || drive >= RIS_MAX_DRIVES) return true;
  const u8* known = global_ris->disk.device[drive].serial_number;
  const u8* here = drive_serial_number(drive);
  if (blank(known) || blank(here)) return true;
  return vmk_Memcmp(known, here, kSerialBytes) == 0;
}

void mark_holds_no_unit_data(logical_data* unit, u32 drive) {
  if (!unit || drive >= RIS_DRIVE_ENTRIES) return;
  // Drive 10 sets bit 2 of byte 1.
  unit->stale_members[drive / 8] = static_cast<u8>(unit->stale_members[drive / 8] | (1u << (drive % 8)));
}

void note_inserted_drive(u32 drive) {
  if (drive >= 32) return;
  // A later insertion judged to be the position's own withdraws an earlier note.
  if (drive_is_positions_own(drive))
    inserted_strangers &= ~(1u << drive);
  else
    inserted_strangers |= 1u << drive;
}

bool take_inserted_stranger(u32 drive) {
  if (drive >= 32) return false;
  bool stranger = (inserted_strangers >> drive) & 1u;
  inserted_strangers &= ~(1u << drive);
  return stranger;
}

void forget_inserted_drives(void) { inserted_strangers = 0; }
