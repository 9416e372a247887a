#include "ris/split_lineage.h"

#include "kernel/vmk.h"

namespace {

constexpr u32 kLineageSerialBytes = 20;

bool lineage_unit_used(const logical_data* ld) { return ld->volume_state != VOL_STATE_UNUSED; }

const u8* lineage_serial_at(const ris_image* image, u32 drive) {
  return drive < RIS_MAX_DRIVES ? image->disk.device[drive].serial_number : nullptr;
}

bool lineage_serial_blank(const u8* serial) {
  for (u32 i = 0; i < kLineageSerialBytes; ++i)
    if (serial[i] != 0 && serial[i] != ' ') return false;
  return true;
}

// Calls `f(serial, state)` for every drive the record lists, members and
// the spares serving them, with the drive's state in the unit.
template <typename F>
void each_lineage_drive(const ris_image* image, const logical_data* ld, F f) {
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    const u8 m = ld->drive_list[i];
    const u8 s = ld->spare_map[m];
    const u8* sm = lineage_serial_at(image, m);
    if (sm && !lineage_serial_blank(sm)) f(sm, ld->unit_drive_state[m]);
    const u8* ss = s != m ? lineage_serial_at(image, s) : nullptr;
    if (ss && !lineage_serial_blank(ss)) f(ss, ld->unit_drive_state[s]);
  }
}

bool lineage_serving(u8 state) { return state == DRIVE_OK || state == DRIVE_REBUILDING; }

// The unit lists the drive with this serial number: in service (it takes
// the unit's writes) when `serving`, in any state otherwise.
bool lineage_lists(const ris_image* image, const logical_data* ld, const u8* serial, bool serving) {
  bool found = false;
  each_lineage_drive(image, ld, [&](const u8* s, u8 state) {
    found = found || ((!serving || lineage_serving(state)) && vmk_Memcmp(s, serial, kLineageSerialBytes) == 0);
  });
  return found;
}

bool lineage_served(const ris_image* image, const logical_data* ld) {
  bool any = false;
  each_lineage_drive(image, ld, [&](const u8*, u8 state) { any = any || lineage_serving(state); });
  return any;
}

const logical_data* lineage_same_unit(const ris_image* image, const logical_data* wanted) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data* ld = &image->array_config.unit[u].current;
    if (lineage_unit_used(ld) && ld->unit_identifier == wanted->unit_identifier &&
        ld->fault_tolerance == wanted->fault_tolerance && ld->blocks_on_volume == wanted->blocks_on_volume)
      return ld;
  }
  return nullptr;
}

// The two records of one unit come from one lineage (they list a drive in
// common, in whatever state) and each is served by drives the other does
// not serve: each life went on without every drive of the other's.
bool went_on_apart(const ris_image* a, const logical_data* la, const ris_image* b, const logical_data* lb) {
  if (!lineage_served(a, la) || !lineage_served(b, lb)) return false;
  bool linked = false, shared = false;
  each_lineage_drive(a, la, [&](const u8* serial, u8 state) {
    linked = linked || lineage_lists(b, lb, serial, false);
    shared = shared || (lineage_serving(state) && lineage_lists(b, lb, serial, true));
  });
  return linked && !shared;
}

}  // namespace

u64 units_split_from(const ris_image* chosen, const ris_image* other) {
  if (!chosen || !other || chosen == other) return 0;
  if (chosen->array_config.configuration_signature != other->array_config.configuration_signature) return 0;
  u64 split = 0;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data* mine = &chosen->array_config.unit[u].current;
    if (!lineage_unit_used(mine) || mine->volume_state == VOL_STATE_FAILED) continue;
    const logical_data* theirs = lineage_same_unit(other, mine);
    // A unit the other life held failed took no writes there.
    if (!theirs || theirs->volume_state == VOL_STATE_FAILED) continue;
    if (went_on_apart(chosen, mine, other, theirs)) split |= 1ull << u;
  }
  return split;
}
