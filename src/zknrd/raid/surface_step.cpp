// raid_api slot 7: one surface-scan step over a range of drive blocks. The
// scan makes the unit's redundancy agree with its data: mirrors copy the
// first copy of each position onto the others (or, once the unit's first
// passes are done or a consistency check is pending, compare them and
// repair what differs); parity units write each row's parity again (or
// check it and repair it); RAID 5+1 does both, parity within each half and
// the two halves against each other. Mismatches the write cache does not
// explain are reported, at most ten times a unit.
//
// Runs in the background task.
#include "bkgnd/bkgnd.h"
#include "cache/engine_services.h"
#include "cli/uart.h"
#include "parse/event_log.h"
#include "raid/layout.h"
#include "raid/level_operations.h"
#include "raid/regeneration.h"
#include "ris/ris.h"
#include "ris/vol_state.h"

namespace {

constexpr u8 SRF_CHECK_PENDING = 0x01;
constexpr u8 SRF_INCONSISTENT = 0x02;
constexpr u8 SRF_NO_READ_ERROR_EVENT = 0x10;
constexpr u8 SRF_READ_ERRORS = 0x30;
constexpr u8 SA_NO_REPAIR = 0x01;
constexpr u8 SA_NO_REPAIR_WHEN_CHECKING = 0x02;
constexpr u8 MSCF_REPORT_MIRRORS = 0x10;
constexpr u8 MSCF_NO_PARITY_EVENTS = 0x20;
constexpr u32 INITIAL_PASSES = 99;
constexpr u32 MAX_REPORTS = 10;
constexpr u32 SCAN_DETAIL_READ_ERROR = 1;
constexpr u32 SCAN_DETAIL_INCONSISTENT = 3;
constexpr u32 SCAN_DETAIL_REPAIRED = 5;
constexpr u32 SCAN_EVENT_CODE = 2;

u8 reports[MAX_LOGICAL_UNITS];

u8 mscf() { return global_ris ? global_ris->ctlr.mscf : 0; }
u32 passes(const logical_data* unit) { return unit->surface_words[0]; }

// The range goes as the event's text reads it (and as the rebuild's
// unreadable-block event gives it): the block's high and low words, then
// the count.
void scan_event(u32 unit_number, u32 detail, u64 lba, u32 count) {
  log_event(EVENT_CLASS_LOGICAL_DRIVE, SCAN_EVENT_CODE, detail, unit_number, static_cast<u32>(lba >> 32),
            static_cast<u32>(lba), count, 0);
}

// A read error met by a step on a unit that is otherwise whole. Every one
// of a pass is reported unless the pass began with the unit's errors
// already reported: the unit's own flag is set by the first of them.
void note_read_error(u32 unit_number, logical_data* unit, u64 lba, u32 count) {
  if (unit->volume_state != VOL_STATE_OK) return;
  bool quiet = surface_pass_report_flags(unit_number) & SRF_NO_READ_ERROR_EVENT;
  unit->srf = static_cast<u8>(unit->srf | SRF_READ_ERRORS);
  if (!quiet) scan_event(unit_number, SCAN_DETAIL_READ_ERROR, lba, count);
}

// The logical block of a drive block (its row's first block).
u64 row_lba(const logical_data* unit, u64 block) { return map_physical_block_to_stripe_logical_block(block, unit); }

void report_mirrors(u32 unit_number, logical_data* unit, u64 block, u32 count) {
  u64 lba = row_lba(unit, block);
  if (check_inconsistency_expected_due_to_new_dirt(unit_number, lba, count)) return;
  unit->srf = static_cast<u8>(unit->srf | SRF_INCONSISTENT);
  if (unit_number >= MAX_LOGICAL_UNITS || reports[unit_number] >= MAX_REPORTS || !(mscf() & MSCF_REPORT_MIRRORS)) return;
  bool first = reports[unit_number]++ == 0;
  scan_event(unit_number, SCAN_DETAIL_INCONSISTENT, lba, count);
  sob_alert("Inconsistent mirrored drives, U%02u LBA=0x%llX count=0x%X\n", unit_number,
            static_cast<unsigned long long>(lba), count);
  if (first) sob_alert("Inconsistent mirrors may be normal due to OS page files, delayed writes, etc\n");
}

u32 clip(const logical_data* unit, u64 block, u32 count) {
  u64 end = unit->drive_offset + unit->blocks_per_drive;
  if (block >= end) return 0;
  return end - block < count ? static_cast<u32>(end - block) : count;
}

// The drives of mirror position j's copies (effective drives).
u32 position_copies(const logical_data* unit, u32 j, u8* copies) {
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  u32 n = 0;
  for (u32 i = j; i < listed_drives(unit); i += d) copies[n++] = effective_drive(unit, unit->drive_list[i]);
  return n;
}

// Parity scan of the row holding `block` in every group (for RAID 5+1 in
// both halves).
u32 parity_rows(u32 unit_number, logical_data* unit, u64 block, u32 count) {
  u32 n, p;
  layout_group_shape(unit, &n, &p);
  if (n == 0) return 4;
  u32 df = unit->distribution_factor ? unit->distribution_factor : 1u;
  u64 row = (block - unit->drive_offset) >> layout_log2(df);
  u32 parity = get_parity_drive_index(unit, row);
  u32 groups = unit->fault_tolerance == FT_RAID51 ? 2u : (unit->parity_groups ? unit->parity_groups : 1u);
  u64 row_first = row_lba(unit, block);
  for (u32 g = 0; g < groups; ++g) {
    u32 half_groups = unit->fault_tolerance == FT_RAID51 ? 1u : groups;
    u64 first_lba = row_first + (g % half_groups) * unit->blocks_per_row;
    if (first_lba >= unit->blocks_on_volume) return 0;
    u32 c = clip(unit, block, count);
    u8 target = effective_drive(unit, unit->drive_list[g * n + parity]);
    bool checking = unit->srf & SRF_CHECK_PENDING;
    u32 r;
    if (passes(unit) <= INITIAL_PASSES && !checking) {
      r = generate_or_check_parity(unit_number, target, 255, block, c, unit, WORKER_COPY, WORKER_SURFACE);
    } else {
      r = generate_or_check_parity(unit_number, target, 255, block, c, unit,
                                   checking ? WORKER_COMPARE_FIND : WORKER_COMPARE, WORKER_SURFACE);
      if (r == WORKER_MISMATCH) {
        unit->surface_scan_point = block;
        bool report = checking && unit_number < MAX_LOGICAL_UNITS && reports[unit_number] < MAX_REPORTS;
        if (checking) {
          unit->srf = static_cast<u8>(unit->srf | SRF_INCONSISTENT);
          if (report) {
            ++reports[unit_number];
            if (!(mscf() & MSCF_NO_PARITY_EVENTS)) scan_event(unit_number, SCAN_DETAIL_INCONSISTENT, first_lba, c);
            sob_alert("Inconsistent parity, U%02u LBA=0x%llX count=0x%X\n", unit_number,
                      static_cast<unsigned long long>(first_lba), c);
          }
        }
        bool keep = (unit->sa_ctl & SA_NO_REPAIR) || ((unit->sa_ctl & SA_NO_REPAIR_WHEN_CHECKING) && checking);
        if (!keep) {
          r = generate_or_check_parity(unit_number, target, 255, block, c, unit, WORKER_COPY, WORKER_SURFACE);
          if (r == 0 && checking) {
            if (report && !(mscf() & MSCF_NO_PARITY_EVENTS)) scan_event(unit_number, SCAN_DETAIL_REPAIRED, first_lba, c);
            if (report)
              sob_alert("Parity inconsistency repaired, U%02u LBA=0x%llX count=0x%X\n", unit_number,
                        static_cast<unsigned long long>(first_lba), c);
            ++unit->surface_words[3];
          }
        } else {
          r = 0;
        }
      }
    }
    if (r != 0) {
      if (r & (WORKER_SOURCE_READ_ERROR | WORKER_TARGET_READ_ERROR)) note_read_error(unit_number, unit, first_lba, c);
      return 4;
    }
  }
  return 0;
}

}  // namespace

u32 scan_and_fix_way(u32 position, scan_context* context, u32 mode) {
  logical_data* unit = context->unit;
  u8 copies[RIS_DRIVE_LIST_ENTRIES];
  u32 n = position_copies(unit, position, copies);
  bool repair = mode == 1 && !(unit->sa_ctl & SA_NO_REPAIR);
  u32 differ[RIS_DRIVE_LIST_ENTRIES] = {};
  bool any = false;
  for (u32 i = 1; i < n; ++i) {
    u32 r = copy_or_compare_drives(context->unit_number, copies[i], copies[0], context->block, context->count, unit,
                                   mode, WORKER_SURFACE);
    context->result = r;
    if (r != 0 && r != WORKER_MISMATCH) return r;
    differ[i] = r;
    any = any || r != 0;
  }
  if (!any) return 0;
  u8 source = copies[0];
  if (n > 2) {
    // The copy most others agree with wins; the first copy keeps its place
    // when it agrees with a majority.
    u32 agree_first = 1;
    for (u32 i = 1; i < n; ++i) agree_first += differ[i] == 0;
    if (agree_first * 2 <= n) {
      source = 255;
      for (u32 c = 1; c < n && source == 255; ++c) {
        u32 agree = 1;
        for (u32 i = 0; i < n; ++i)
          if (i != c && copy_or_compare_drives(context->unit_number, copies[i], copies[c], context->block,
                                               context->count, unit, WORKER_COMPARE, WORKER_SURFACE) == 0)
            ++agree;
        if (agree * 2 > n) source = copies[c];
      }
      if (source == 255) return 4;
    }
  }
  if (repair)
    for (u32 i = 0; i < n; ++i)
      if (copies[i] != source)
        copy_or_compare_drives(context->unit_number, copies[i], source, context->block, context->count, unit,
                               WORKER_COPY, WORKER_SURFACE);
  context->result = WORKER_MISMATCH;
  return WORKER_MISMATCH;
}

u32 surface_iteration_raid1(u32 unit_number, u64 block, u32 count) {
  logical_data* unit = get_logical_data(unit_number);
  if (!unit) return 4;
  count = clip(unit, block, count);
  if (count == 0) return 0;
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  for (u32 j = 0; j < d; ++j) {
    scan_context context{unit_number, unit, block, count, 0};
    u32 r;
    if (unit->srf & SRF_CHECK_PENDING) {
      r = scan_and_fix_way(j, &context, WORKER_COMPARE_FIND);
      if (r == WORKER_MISMATCH) {
        report_mirrors(unit_number, unit, block, count);
        r = 0;
      }
    } else if (passes(unit) > INITIAL_PASSES) {
      r = scan_and_fix_way(j, &context, WORKER_COMPARE);
      if (r == WORKER_MISMATCH) {
        unit->surface_scan_point = block;
        r = 0;
      }
    } else {
      u8 copies[RIS_DRIVE_LIST_ENTRIES];
      u32 n = position_copies(unit, j, copies);
      r = 0;
      for (u32 i = 1; i < n && r == 0; ++i)
        r = copy_or_compare_drives(unit_number, copies[i], copies[0], block, count, unit, WORKER_COPY, WORKER_SURFACE);
    }
    if (r == WORKER_SOURCE_READ_ERROR) note_read_error(unit_number, unit, row_lba(unit, block), count);
    if (r != 0) return 4;
  }
  return 0;
}

u32 surface_iteration_parity(u32 unit_number, u64 block, u32 count) {
  logical_data* unit = get_logical_data(unit_number);
  if (!unit) return 4;
  return parity_rows(unit_number, unit, block, count);
}

u32 surface_iteration_raid51(u32 unit_number, u64 block, u32 count) {
  logical_data* unit = get_logical_data(unit_number);
  if (!unit) return 4;
  u32 r = parity_rows(unit_number, unit, block, count);
  if (r > 3) return r;
  count = clip(unit, block, count);
  u32 half = listed_drives(unit) / 2;
  for (u32 j = 0; j < half; ++j) {
    u8 a = unit->spare_map[unit->drive_list[j]];
    u8 b = unit->spare_map[unit->drive_list[j + half]];
    bool checking = unit->srf & SRF_CHECK_PENDING;
    if (passes(unit) <= INITIAL_PASSES && !checking) {
      r = copy_or_compare_drives(unit_number, b, a, block, count, unit, WORKER_COPY, WORKER_SURFACE);
    } else {
      r = copy_or_compare_drives(unit_number, b, a, block, count, unit, checking ? WORKER_COMPARE_FIND : WORKER_COMPARE,
                                 WORKER_SURFACE);
      if (r == WORKER_MISMATCH) {
        unit->surface_scan_point = block;
        if (checking)
          report_mirrors(unit_number, unit, block, count);
        else if (!(unit->sa_ctl & SA_NO_REPAIR))
          r = copy_or_compare_drives(unit_number, b, a, block, count, unit, WORKER_COPY, WORKER_SURFACE);
        if (r == WORKER_MISMATCH) r = 0;
      }
    }
    if (r & (WORKER_SOURCE_READ_ERROR | WORKER_TARGET_READ_ERROR)) note_read_error(unit_number, unit, row_lba(unit, block), count);
    if (r != 0) return 4;
  }
  return 0;
}
