// The configuration console dump: the installed configuration in a fixed
// text form, after every load, after a unit's state changes to anything but
// OK, and on the console's request. The labels are the short names of the
// image's fields.
#include "bkgnd/expand_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "os/os.h"
#include "raid/raid_api.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "tasks/io_path.h"

namespace {

// Writes the configuration to the console as text, either for one unit or for all units with a
// controller summary in front. print_ris holds the global lock throughout and calls print_unit,
// which prints the current record and, during an expansion, the pre-expand record marked (OLD).
// Each record becomes a heading, its drives, its spares and its settings. Array letters come from
// unit_to_array, so update_unit_to_array must have run for the configuration being printed.
const char* enabled(bool on) { return on ? "enabled" : "disabled"; }

bool predictive_logged(u32 drive) {
  const drive_parms* p = drive_record(drive);
  return p && p->predictive_failure_logged;
}

// The drive list, one item per listed drive, grouped by parity group when
// the unit has several.
void print_drives(u32 unit, const logical_data* ld) {
  const u32 n = listed_drives(ld);
  UART_Print("  U%02u from %u drives:", unit, static_cast<u32>(ld->drive_count));
  const u32 per_group = ld->drives_per_group;
  // The test for zero also protects the modulo below. Six healthy drives in groups of three print
  // as {D000 D001 D002},{D003 D004 D005}.
  const bool groups = ld->parity_groups > 1 && per_group != 0;
  for (u32 i = 0; i < n; ++i) {
    if (groups && i == 0) {
      UART_Print(" {");
    } else if (groups && i % per_group == 0) {
      UART_Print("},{");
    } else {
      UART_Print(" ");
    }
    const u32 d = ld->drive_list[i];
    // States are indexed by drive number, not by position in the list; spare_map below is too.
    switch (ld->unit_drive_state[d]) {
      case DRIVE_FAILED:
        UART_Print(" D%03u[F]", d);
        break;
      case DRIVE_REBUILDING:
        UART_Print(" D%03u[R]", d);
        break;
      case DRIVE_WRONG_REPLACE:
        UART_Print(" D%03u[WR]", d);
        break;
      default:
        UART_Print("D%03u", d);
        if (predictive_logged(d)) UART_Print("[PF]");
        break;
    }
    // A member mapped to itself has no replacement. Healthy drive 2 with spare_map[2] = 7 prints
    // as D002[S=D007].
    if (ld->spare_map[d] != d) UART_Print("[S=D%03u]", static_cast<u32>(ld->spare_map[d]));
  }
  UART_Print(groups ? "}\n" : "\n");
}

void print_spares(u32 unit, const logical_data* ld) {
  // A zero status suppresses the line even if the bitmap has bits set.
  if (!ld->spare_status) return;
  UART_Print("  U%02u spare status = 0x%X; spare drives:", unit, static_cast<u32>(ld->spare_status));
  for (u32 s = 0; s < RIS_DRIVE_ENTRIES; ++s) {
    if (!bitmap_test(ld->spare_bitmap, s)) continue;
    UART_Print(" D%03u", s);
    // The bitmap can name drives beyond the drive table; the index test comes first, so those
    // print as [F] without a lookup.
    if (s >= RIS_MAX_DRIVES || !drive_present(s)) {
      UART_Print("[F]");
    } else if (predictive_logged(s)) {
      UART_Print("[PF]");
    }
  }
  UART_Print("\n");
}

void print_record(u32 unit, const logical_data* ld, bool old) {
  if (ld->volume_state == VOL_STATE_UNUSED) return;
  // The state reported with encryption taken into account can differ from the stored one. The
  // stored state is then printed with ** after it, and the reported one follows on the last line.
  const u8 reported = encryption_pseudo_unit_state(ld);
  const bool differs = reported != ld->volume_state;
  UART_Print("Array %c Unit U%02u%s: RAID %s\n", 'A' + unit_to_array[unit], unit, old ? "(OLD)" : "",
             raid_level_ascii(ld));
  print_drives(unit, ld);
  print_spares(unit, ld);
  // Shown as enabled only when the controller's cache bit is set and the unit is not in the
  // disabled set.
  const bool cache = (global_ris->ctlr.cache_flags & 0x01) && !unit_bit(global_ris->ctlr.unit_cache_disabled, unit);
  // Strip size is in 512-byte sectors, so 256 prints as 128 KiB. Two parity groups with a
  // primary_drive_count of 3 give datadrives=6. The (EXP) and (MEx) marks and the second accel
  // value are looked up by unit number, so an (OLD) record shows the same ones as the current
  // record.
  UART_Print("  stripsize=%u (%u KiB) volstate=%s%s%s%s datadrives=%u paritygroups=%u cache=%s accel=%s/%s\n",
             static_cast<u32>(ld->distribution_factor), static_cast<u32>(ld->distribution_factor) / 2,
             volume_state_ascii(ld->volume_state), expand_pending(unit) ? "(EXP)" : "", sldd[unit][0] ? "(MEx)" : "",
             differs ? "**" : "", static_cast<u32>(ld->parity_groups) * ld->primary_drive_count,
             static_cast<u32>(ld->parity_groups), enabled(cache), enabled(ld->more_unit_flags & UNIT_FLAG_RAID_OFFLOAD),
             enabled(vol_accel_io_path_enabled[unit] != 0));
  // A GiB is 2^21 blocks of 512 bytes: 0x1000000 blocks print as 8 GiB, and fractions are dropped.
  UART_Print("  offset=0x%llX logical_blocks=0x%llX (%u GiB)\n", static_cast<unsigned long long>(ld->drive_offset),
             static_cast<unsigned long long>(ld->blocks_on_volume), static_cast<u32>(ld->blocks_on_volume >> 21));
  // bsf is the physical block size in bytes: a shift of 3 gives 4096. The mask keeps the shift
  // below the width of the 32-bit value, where a larger one would be undefined.
  UART_Print("  uf=0x%X srf=0x%X dt=%u pdm=%u psf=%u bd=0x%X naz=0x%X nwz=0x%X bsf=%u muf=0x%X\n",
             static_cast<u32>(ld->unit_flags), static_cast<u32>(ld->srf), static_cast<u32>(ld->drive_type_mix),
             static_cast<u32>(ld->parity_dist_mode), static_cast<u32>(ld->parity_shift_factor),
             static_cast<u32>(ld->bios_flags), static_cast<u32>(ld->no_acc_yet_zones_read),
             static_cast<u32>(ld->no_acc_yet_zones_write), 512u << (ld->physical_block_shift & 31),
             static_cast<u32>(ld->more_unit_flags));
  if (differs || (ld->uef & 0x01)) {
    const bool encryption = IoPathVars.encryption != 0;
    UART_Print("  %s iee=%u, uef=0x%X **%s\n", encryption ? "encryption_enabled," : "", encryption ? 1u : 0u,
               static_cast<u32>(ld->uef), differs ? volume_state_ascii(reported) : "");
  }
}

void print_unit(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  if (!lu) return;
  print_record(unit, &lu->current, false);
  // The old record comes second and reuses the unit number, so (OLD) is what tells the two
  // headings apart.
  if (expand_pending(unit)) print_record(unit, &lu->pre_expand, true);
}

}  // namespace

void print_ris(u32 unit) {
  // One holder of the lock prints at a time, so no other text falls inside
  // a line built from several prints.
  OS_global_lock_guard lock;
  // Tested under the lock, and before the controller fields are read through it.
  if (!global_ris) {
    UART_Print("global_ris=NULL\n");
    return;
  }
  if (unit == RIS_ANY_UNIT) {
    const ris_controller& c = global_ris->ctlr;
    UART_Print("\n***** Configured logical drives (count=%u) *****\n",
               static_cast<u32>(global_ris->array_config.configured_units));
    UART_Print("ccf=0x%02X mccf=0x%08X mscf=0x%02X mocf=0x%08X dcf=0x%02X xp=%u rp=%u std=%u\n",
               static_cast<u32>(c.cache_cfg_flags), c.mccf, static_cast<u32>(c.mscf), c.mocf,
               static_cast<u32>(c.drive_cfg_flags), static_cast<u32>(c.xp), static_cast<u32>(c.rp), c.surface_delay);
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) print_unit(u);
  } else if (unit < MAX_LOGICAL_UNITS) {
    // A number above 64 matches neither branch and prints just the closing lines.
    print_unit(unit);
  }
  if (abnormal_volume_state) UART_Print("abnormal_volume_state=TRUE\n");
  UART_Print("\n");
}

void print_ris_all(void) { print_ris(RIS_ANY_UNIT); }
