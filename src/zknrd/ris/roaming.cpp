// Roaming at load: drives that moved to other positions (MoveDrive), arrays
// that came from another controller (MoveArray), and the final check of the
// result (MoveCleanup); the cache's view of re-merged units and the drive
// type rule of a volume.
//
// Every "where was it" question of a drive move is answered from the image
// as it was loaded (global_ris_copy) through the moves made so far, and
// only the installed image is written: so moves that exchange positions, or
// go round a cycle, give the same result whatever their order.
#include "ris/roaming.h"

#include "cache/cache.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "kernel/vmk.h"
#include "pal/palmgr.h"
#include "raid/stale_members.h"
#include "resource/mem.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_services.h"

ris_image* global_ris_copy;
u32 remerged_units_needing_cache_invalidation[2];
u16 replaced_box_map;

namespace {

// Per installed unit: the signature of the configuration it was merged
// from at this load (0: none) and its number there.
u32 origin_signature[MAX_LOGICAL_UNITS];
u8 origin_unit[MAX_LOGICAL_UNITS];

constexpr u8 kNoPosition = 255;
constexpr u8 kMergedIntoExisting = 255;
constexpr u8 kMovedSpareFlag = 0x01;
constexpr u8 kSpareDriveState = 2;    // unit_drive_state of a spare waiting in a unit  // load record unit flag: the spare bit was set by a move

// One distinct foreign configuration seen on non-voting drives.
struct foreign_group {
  foreign_group* next;
  const ris_image* image;
  u8 merged[MAX_LOGICAL_UNITS];  // 0 not yet, 255 merged into a unit, else the new unit + 1
  u8 position[RIS_MAX_DRIVES];   // foreign drive number -> the drive where it sits now
};
foreign_group* new_array;

// Where each drive position of the loaded image now is (identity until moved).
u8 moved_to[RIS_DRIVE_ENTRIES];

bool used(const logical_data* ld) { return ld && ld->volume_state != VOL_STATE_UNUSED; }

u8 to(u32 d) { return d < RIS_DRIVE_ENTRIES ? moved_to[d] : static_cast<u8>(d); }

// Positions where some moved drive now sits.
bool landed[RIS_DRIVE_ENTRIES];

void note_landings() {
  vmk_Memset(landed, 0, sizeof landed);
  for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d)
    if (moved_to[d] != d) landed[moved_to[d]] = true;
}
bool landed_on(u32 p) { return landed[p]; }

bool listed(const logical_data* ld, u32 d) {
  for (u32 i = 0; i < listed_drives(ld); ++i)
    if (ld->drive_list[i] == d) return true;
  return false;
}

// Some member's replacement-map entry names d (d serves a member).
bool replacement(const logical_data* ld, u32 d) {
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 m = ld->drive_list[i];
    if (ld->spare_map[m] == d && m != d) return true;
  }
  return false;
}

// A unit's mark of a drive that missed writes the unit took: it belongs to
// the drive, and goes with it to the position it takes.
bool stale_at(const logical_data& ld, u32 d) { return (ld.stale_members[d / 8] >> (d % 8)) & 1u; }
void set_stale(logical_data& ld, u32 d, bool stale) {
  const u8 bit = static_cast<u8>(1u << (d % 8));
  ld.stale_members[d / 8] = static_cast<u8>(stale ? ld.stale_members[d / 8] | bit : ld.stale_members[d / 8] & ~bit);
}

// Rewrites one volume record from its loaded form through the moves so far.
void move_record(const logical_data& was, logical_data& now, u32 unit, drive_ris_data* records) {
  for (u32 i = 0; i < listed_drives(&was); ++i) now.drive_list[i] = to(was.drive_list[i]);
  // Positions left by a drive that moved and taken by none: nothing is there.
  for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) {
    if (moved_to[d] == d || landed_on(d)) continue;
    now.unit_drive_state[d] = DRIVE_FAILED;
    now.spare_map[d] = static_cast<u8>(d);
    bitmap_clear(now.spare_bitmap, d);
    bitmap_clear(now.latch_bitmap, d);
    set_stale(now, d, true);
  }
  for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) {
    u8 n = to(d);
    if (n == d) {
      // Not moved: only its replacement may have.
      if (!landed_on(d)) now.spare_map[d] = to(was.spare_map[d]);
      continue;
    }
    now.unit_drive_state[n] = was.unit_drive_state[d];
    now.spare_map[n] = to(was.spare_map[d]);
    bool spare = bitmap_test(was.spare_bitmap, d) || replacement(&was, d);
    if (spare) {
      bitmap_set(now.spare_bitmap, n);
      if (records && n < RIS_MAX_DRIVES && unit < MAX_LOGICAL_UNITS) records[n].unit_flags[unit] |= kMovedSpareFlag;
    } else {
      bitmap_clear(now.spare_bitmap, n);
    }
    if (bitmap_test(was.latch_bitmap, d))
      bitmap_set(now.latch_bitmap, n);
    else
      bitmap_clear(now.latch_bitmap, n);
    set_stale(now, n, stale_at(was, d));
  }
}

void apply_moves(drive_ris_data* records) {
  const ris_array_config& was = global_ris_copy->array_config;
  ris_array_config& now = global_ris->array_config;
  note_landings();
  for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) {
    if (moved_to[d] == d || landed_on(d)) continue;
    now.global_drive_state[d] = DRIVE_FAILED;
    now.drive_failure_reason[d] = 0;
    now.remap_data[d] = 0;
    now.spare_to_member[d] = 0;
    global_ris->disk.erase[d] = 0;
  }
  for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) {
    u8 n = to(d);
    if (n != d) {
      now.global_drive_state[n] = was.global_drive_state[d];
      now.drive_failure_reason[n] = was.drive_failure_reason[d];
      now.remap_data[n] = was.remap_data[d];
      // A drive's erase follows it: left at its old number, an erased
      // member would lose the mark that keeps it out of its volumes, and
      // the drive now there would be taken for erased.
      global_ris->disk.erase[n] = global_ris_copy->disk.erase[d];
      if (d < RIS_MAX_DRIVES && n < RIS_MAX_DRIVES) global_ris->disk.device[n] = global_ris_copy->disk.device[d];
    }
    if (n != d || !landed_on(d)) now.spare_to_member[n] = to(was.spare_to_member[d]);
  }
  now.remap_drive = to(was.remap_drive);
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_unit& lu = was.unit[u];
    if (!used(&lu.current)) continue;
    move_record(lu.current, now.unit[u].current, u, records);
    if (unit_in_expand_list(global_ris_copy, u)) move_record(lu.pre_expand, now.unit[u].pre_expand, u, nullptr);
  }
}

void free_groups() {
  while (new_array) {
    foreign_group* g = new_array;
    new_array = g->next;
    __mem_free(MEM_POOL_LPRAM, g);
  }
}

// The fields by which a foreign unit is recognised as one of the loaded image.
bool same_layout(const logical_data& a, const logical_data& b) {
  if (a.unit_identifier != b.unit_identifier || a.data_dist_mode != b.data_dist_mode ||
      a.drive_count != b.drive_count || a.primary_drive_count != b.primary_drive_count ||
      a.fault_tolerance != b.fault_tolerance || a.drv_cnt_bow != b.drv_cnt_bow ||
      a.parity_dist_mode != b.parity_dist_mode || a.distribution_factor != b.distribution_factor ||
      a.cfg_word0 != b.cfg_word0 || a.blocks_per_row != b.blocks_per_row || a.drive_offset != b.drive_offset ||
      a.blocks_per_drive != b.blocks_per_drive || a.blocks_on_volume != b.blocks_on_volume ||
      a.strip_gap != b.strip_gap)
    return false;
  if (a.data_dist_mode == DIST_STRIPED_GROUPS &&
      (a.parity_groups != b.parity_groups || a.drives_per_group != b.drives_per_group))
    return false;
  return true;
}

bool data_drive_anywhere(u32 d) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (listed(&global_ris->array_config.unit[u].current, d) && used(&global_ris->array_config.unit[u].current))
      return true;
  return false;
}

// Rewrites a record copied from a foreign image to the drives where the
// foreign drives now sit.
void renumber_record(const logical_data& was, logical_data& now, const foreign_group& g, u32 unit,
                     const ris_array_config& foreign) {
  ris_array_config& a = global_ris->array_config;
  auto pos = [&](u32 f) -> u8 { return f < RIS_MAX_DRIVES && g.position[f] != kNoPosition ? g.position[f] : kNoPosition; };
  for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) {
    now.unit_drive_state[d] = DRIVE_FAILED;
    now.spare_map[d] = static_cast<u8>(d);
  }
  vmk_Memset(now.spare_bitmap, 0, sizeof now.spare_bitmap);
  vmk_Memset(now.latch_bitmap, 0, sizeof now.latch_bitmap);
  vmk_Memset(now.stale_members, 0xFF, sizeof now.stale_members);
  for (u32 i = 0; i < listed_drives(&was); ++i) {
    u8 f = was.drive_list[i], n = pos(f);
    now.drive_list[i] = n;
    now.unit_drive_state[n] = was.unit_drive_state[f];
    set_stale(now, n, stale_at(was, f));
    a.global_drive_state[n] = foreign.global_drive_state[f];
    if (drive_parms* p = drive_record(n)) p->array_drive_added = 1;
    u8 r = was.spare_map[f];
    if (r != f && pos(r) != kNoPosition) {
      now.spare_map[n] = pos(r);
      now.unit_drive_state[pos(r)] = was.unit_drive_state[r];
      set_stale(now, pos(r), stale_at(was, r));
      bitmap_set(now.spare_bitmap, pos(r));
    }
  }
  // Spares: one that came along (its drive carries the copy) keeps its
  // place; another takes the drive as far from it as the array's drives
  // moved, when that drive may be a spare of the unit.
  int shift = was.drive_count ? int(pos(was.drive_list[0])) - int(was.drive_list[0]) : 0;
  u64 needed = now.drive_offset + RESERVED_AREA_BLOCKS + now.blocks_per_drive;
  for (u32 s = 0; s < RIS_DRIVE_ENTRIES; ++s) {
    if (!bitmap_test(was.spare_bitmap, s) || replacement(&was, s)) continue;
    u32 t = pos(s);
    if (t == kNoPosition) {
      int shifted = int(s) + shift;
      if (shifted < 0 || shifted >= int(RIS_MAX_DRIVES)) continue;
      t = static_cast<u32>(shifted);
      const drive_parms* p = drive_record(t);
      if (!drive_present(t) || data_drive_anywhere(t) || (configured(t) && !spare_in_array(unit, t)) || !p ||
          p->capacity < needed || !DriveTypeCompatibilityCheck(t, now.drive_type_mix))
        continue;
    }
    bitmap_set(now.spare_bitmap, t);
    now.unit_drive_state[t] = kSpareDriveState;
  }
}

// Takes a foreign unit into unit record `unit` of the installed image.
void take_foreign(const foreign_group& g, u32 fu, u32 unit) {
  const ris_array_config& foreign = g.image->array_config;
  if (foreign.configuration_signature != global_ris->array_config.configuration_signature) {
    origin_signature[unit] = foreign.configuration_signature;
    origin_unit[unit] = static_cast<u8>(fu);
  }
  logical_unit& lu = global_ris->array_config.unit[unit];
  const logical_unit& flu = foreign.unit[fu];
  lu = flu;
  renumber_record(flu.current, lu.current, g, unit, foreign);
  if (unit_in_expand_list(g.image, fu)) renumber_record(flu.pre_expand, lu.pre_expand, g, unit, foreign);
}

// Merges what the group's drives carry; true when the image changed.
bool merge_group(foreign_group& g) {
  bool changed = false;
  ris_array_config& a = global_ris->array_config;
  const ris_array_config& foreign = g.image->array_config;
  for (u32 fu = 0; fu < MAX_LOGICAL_UNITS; ++fu) {
    const logical_data& f = foreign.unit[fu].current;
    if (!used(&f) || g.merged[fu]) continue;
    bool all_here = true;
    for (u32 i = 0; i < listed_drives(&f); ++i)
      all_here = all_here && f.drive_list[i] < RIS_MAX_DRIVES && g.position[f.drive_list[i]] != kNoPosition;
    if (!all_here) continue;
    u32 found = MAX_LOGICAL_UNITS;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS && found == MAX_LOGICAL_UNITS; ++u)
      if (used(&a.unit[u].current) && same_layout(a.unit[u].current, f)) found = u;
    if (found < MAX_LOGICAL_UNITS) {
      g.merged[fu] = kMergedIntoExisting;
      const logical_data& mine = a.unit[found].current;
      bool take;
      if (foreign.configuration_signature != a.configuration_signature) {
        UART_Print("Re-merging previously branched unit %d\n", found);
        remerged_units_needing_cache_invalidation[found / 32] |= 1u << (found % 32);
        take = true;
      } else {
        // A unit the controller failed itself (write-back data it lost, in
        // either forced-failure map) is not brought back by older copies of
        // its drives: they hold the data from before the loss.
        const bool forced = ((global_ris->ctlr.unit_forced_failure[found / 32] |
                              a.forced_failure[found / 32]) >> (found % 32)) & 1u;
        // Nor by a copy that holds it FAILED too: that copy is of a
        // moment the unit had already lost data (a member taken as it
        // stood), and its members' states would bring it back.
        take = (mine.volume_state == VOL_STATE_FAILED && !forced && f.volume_state != VOL_STATE_FAILED) ||
               foreign.update_counter >= a.update_counter + 2;
      }
      if (take) {
        take_foreign(g, fu, found);
        swapped_cables |= SC_VOLUME_ADDED;
        changed = true;
      }
      continue;
    }
    u32 unit = MAX_LOGICAL_UNITS;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS && unit == MAX_LOGICAL_UNITS; ++u)
      if (!used(&a.unit[u].current)) unit = u;
    if (unit == MAX_LOGICAL_UNITS || a.configured_units >= RIS_MAX_CONFIGURED_UNITS ||
        unit >= RIS_MAX_CONFIGURED_UNITS) {
      swapped_cables |= SC_ARRAY_NOT_FITTED;
      continue;
    }
    ++a.configured_units;
    take_foreign(g, fu, unit);
    g.merged[fu] = static_cast<u8>(unit + 1);
    bool cache_on = (g.image->ctlr.cache_flags & 0x01) && !unit_bit(g.image->ctlr.unit_cache_disabled, fu);
    u32& word = global_ris->ctlr.unit_cache_disabled[unit / 32];
    if (cache_on)
      word &= ~(1u << (unit % 32));
    else
      word |= 1u << (unit % 32);
    swapped_cables |= SC_VOLUME_ADDED;
    changed = true;
  }
  return changed;
}

// The configuration cannot stand: a drive listed twice in a unit, a data
// drive that is also a spare (with spares), or two units over the same
// blocks of a drive.
bool inconsistent(bool spares) {
  const ris_array_config& a = global_ris->array_config;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data& x = a.unit[u].current;
    if (!used(&x)) continue;
    for (u32 i = 0; i < listed_drives(&x); ++i) {
      for (u32 j = i + 1; j < listed_drives(&x); ++j)
        if (x.drive_list[i] == x.drive_list[j]) return true;
      if (spares && bitmap_test(x.spare_bitmap, x.drive_list[i])) return true;
    }
    for (u32 v = u + 1; v < MAX_LOGICAL_UNITS; ++v) {
      const logical_data& y = a.unit[v].current;
      if (!used(&y)) continue;
      for (u32 i = 0; spares && i < listed_drives(&x); ++i)
        if (bitmap_test(y.spare_bitmap, x.drive_list[i])) return true;
      for (u32 j = 0; spares && j < listed_drives(&y); ++j)
        if (bitmap_test(x.spare_bitmap, y.drive_list[j])) return true;
      bool overlap = x.drive_offset < y.drive_offset + y.blocks_per_drive &&
                     y.drive_offset < x.drive_offset + x.blocks_per_drive;
      if (!overlap) continue;
      for (u32 i = 0; i < listed_drives(&x); ++i)
        if (listed(&y, x.drive_list[i])) return true;
    }
  }
  return false;
}

// The position has a part in some unit of the image: a member, the drive
// that serves one, or (unless only members count) a spare.
bool has_part_in(const ris_image* image, u32 p, bool members_only = false) {
  const ris_array_config& was = image->array_config;
  auto holds = [p, members_only](const logical_data& ld) {
    if (!used(&ld)) return false;
    if (listed(&ld, p) || replacement(&ld, p)) return true;
    return !members_only && p < RIS_MAX_DRIVES && bitmap_test(ld.spare_bitmap, p);
  };
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    if (holds(was.unit[u].current)) return true;
    if (unit_in_expand_list(image, u) && holds(was.unit[u].pre_expand)) return true;
  }
  return false;
}
bool has_part_in_copy(u32 p) { return has_part_in(global_ris_copy, p); }

constexpr u32 kSerialBytes = 20;

bool blank_serial(const u8* serial) {
  for (u32 i = 0; i < kSerialBytes; ++i)
    if (serial[i] != 0 && serial[i] != ' ') return false;
  return true;
}

bool device_at(u32 p) {
  const drive_parms* f = drive_record(p);
  const PALDeviceInfo_t* e = pal_device(p);
  return (f && (f->drive_present || f->non_disk_device_present)) || (e && e->InUse);
}

// The drive at position p is not the drive the image knows there: it holds
// another configuration's units, or it has another serial number and the
// image knows it as the drive of another position. A board that numbers
// its drives in the order it finds them gives a drive a lower number when
// one before it is away, so a number says nothing of whom the drive is:
// such a drive is neither the member of its position nor a replacement put
// in its place, and that member is away. A drive the image does not know
// is the member's replacement; a voting copy speaks for its drive.
bool stranger_at(const ris_image* was, const drive_ris_data* records, u32 p) {
  if (p >= RIS_MAX_DRIVES || !drive_present(p) || (records && records[p].vote)) return false;
  // A drive that carries a configuration of units of its own belongs to
  // that configuration: taken for a member here, it would be rebuilt over.
  const ris_image* own = records ? records[p].ris : nullptr;
  if (own && own->array_config.configuration_signature != was->array_config.configuration_signature &&
      own->array_config.configured_units)
    return true;
  const ris_device_entry& e = was->disk.device[p];
  const drive_parms* f = drive_record(p);
  // The copies here are older than the controller's last save: the drive
  // that sat here may have held the newer ones (and the only current data
  // of its units), so a drive without a copy that is not known as this
  // position's is no replacement to rebuild from the others.
  if (f && ris_copies_behind_controller && !(records && records[p].ris) &&
      (blank_serial(e.serial_number) || vmk_Memcmp(e.serial_number, f->serial_number, kSerialBytes) != 0))
    return true;
  if (!f || blank_serial(e.serial_number) || vmk_Memcmp(e.serial_number, f->serial_number, kSerialBytes) == 0)
    return false;
  if (blank_serial(f->serial_number)) return false;
  for (u32 q = 0; q < RIS_MAX_DRIVES; ++q)
    if (q != p && vmk_Memcmp(was->disk.device[q].serial_number, f->serial_number, kSerialBytes) == 0) return true;
  return false;
}

// A position for a drive that is not present and whose own position
// another drive now holds: among those placed by search, one that no
// device holds, no drive moved to and no unit knows, the highest (the
// lower ones are the first a search gives to drives found later);
// kNoPosition when there is none.
u32 free_position(void) {
  u32 end = PALMGR.lowest_mgmt_index < RIS_MAX_DRIVES ? PALMGR.lowest_mgmt_index : RIS_MAX_DRIVES;
  for (u32 p = end; p-- > PALMGR.max_da_devices;)
    if (moved_to[p] == p && !landed_on(p) && !device_at(p) && !has_part_in_copy(p)) return p;
  return kNoPosition;
}

// The first move keeps the image as loaded and starts the position map.
void begin_moves() {
  if (global_ris_copy) return;
  global_ris_copy = get_ris_memory();
  vmk_Memcpy(global_ris_copy, global_ris, RIS_IMAGE_SIZE);
  for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) moved_to[d] = static_cast<u8>(d);
  vmk_Memset(global_ris->array_config.rebuild, 0, sizeof global_ris->array_config.rebuild);
  swapped_cables |= SC_MOVED;
}

}  // namespace

u32 MoveReturnedDrives(drive_ris_data* records) {
  if (!global_ris || !records) return 0;
  bool moved = false;
  for (u32 p = 0; p < RIS_MAX_DRIVES; ++p) {
    // Before the first move the image is still as loaded.
    const bool moves = global_ris_copy != nullptr;
    const ris_image* was = moves ? global_ris_copy : global_ris;
    if (moves) {
      note_landings();
      if (moved_to[p] != p) continue;
    }
    // Spares lost this way are the spare reassignment's to find. A member
    // whose position another drive holds (one moved there, or one that only
    // took its number) is looked for too.
    if (!has_part_in(was, p, true)) continue;
    if (device_at(p) && !(moves && landed_on(p)) && !stranger_at(was, records, p)) continue;
    const u8* serial = was->disk.device[p].serial_number;
    if (blank_serial(serial)) continue;
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
      if (d == p || records[d].vote || !drive_present(d)) continue;
      // A drive that carries another configuration's copy has been given
      // to another array since: that array is the foreign merge's.
      const ris_image* own = records[d].ris;
      if (own && own->array_config.configuration_signature != was->array_config.configuration_signature) continue;
      bool own_part = has_part_in(was, d) && !stranger_at(was, records, d);
      bool held = moves ? landed_on(d) || (moved_to[d] == d && own_part) : own_part;
      if (held || vmk_Memcmp(drive_record(d)->serial_number, serial, kSerialBytes) != 0) continue;
      moved = MoveDrive(p, d, records) || moved;
      break;
    }
  }
  return moved ? 1 : 0;
}

u32 MoveDisplacedDrives(drive_ris_data* records) {
  if (!global_ris) return 0;
  if (!global_ris_copy) {
    bool stranger = false;
    for (u32 p = 0; p < RIS_MAX_DRIVES && !stranger; ++p)
      stranger = has_part_in(global_ris, p) && stranger_at(global_ris, records, p);
    if (!stranger) return 0;
    begin_moves();
  }
  bool moved = false;
  for (u32 p = 0; p < RIS_MAX_DRIVES; ++p) {
    note_landings();
    if (moved_to[p] != p || !has_part_in_copy(p)) continue;
    const bool landed = landed_on(p);
    if (!landed && !stranger_at(global_ris_copy, records, p)) continue;
    u32 to_position = free_position();
    if (to_position == kNoPosition) continue;
    if (landed) {
      UART_Print("MoveDrive: another drive holds position D%03u: its drive moves to position D%03u\n", p, to_position);
    } else {
      const ris_device_entry& e = global_ris_copy->disk.device[p];
      UART_Print("MoveDrive: D%03u is not the drive of position D%03u (serial %.20s), which is away: its drive "
                 "moves to position D%03u\n",
                 p, p, reinterpret_cast<const char*>(e.serial_number), to_position);
    }
    moved_to[p] = static_cast<u8>(to_position);
    moved = true;
  }
  if (moved) apply_moves(records);
  return moved ? 1 : 0;
}

u32 MoveDrive(u32 old_position, u32 new_position, drive_ris_data* records) {
  if (!global_ris || old_position >= RIS_MAX_DRIVES || new_position >= RIS_MAX_DRIVES) return 0;
  UART_Print("MoveDrive: D%03u was previously in position D%03u\n", new_position, old_position);
  begin_moves();
  moved_to[old_position] = static_cast<u8>(new_position);
  apply_moves(records);
  return 1;
}

u32 MoveArray(u32 drive, drive_ris_data* records) {
  if (!global_ris || drive >= RIS_MAX_DRIVES) return 0;
  const ris_image* image = records[drive].ris;
  if (!image) return 0;
  if (!image->array_config.configured_units) {
    if (!configured(drive)) drive_was_configured &= ~(1u << drive);
    return 0;
  }
  foreign_group* g = new_array;
  while (g && !consistent(g->image, image)) g = g->next;
  if (!g) {
    g = static_cast<foreign_group*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(foreign_group)));
    if (!g) return 0;
    vmk_Memset(g, 0, sizeof *g);
    vmk_Memset(g->position, kNoPosition, sizeof g->position);
    g->image = image;
    // Kept in arrival order: the first group seen is merged first.
    foreign_group** tail = &new_array;
    while (*tail) tail = &(*tail)->next;
    *tail = g;
  }
  u8 stored = records[drive].stored_drive;
  if (stored < RIS_MAX_DRIVES) g->position[stored] = static_cast<u8>(drive);
  bool changed = false;
  for (foreign_group* p = new_array; p; p = p->next) changed = merge_group(*p) || changed;
  return changed ? 1 : 0;
}

u32 MoveCleanup(void) {
  if (global_ris_copy) {
    __mem_free(MEM_POOL_LPRAM, global_ris_copy);
    global_ris_copy = nullptr;
  }
  free_groups();
  if (!global_ris) return 0;
  if ((swapped_cables & SC_LOAD_REFUSED) || inconsistent(true)) {
    swapped_cables |= SC_DROPPED;
    __mem_free(MEM_POOL_LPRAM, global_ris);
    global_ris = nullptr;
    return 1;
  }
  if (swapped_cables & SC_VOLUME_ADDED) {
    u32 n = 0;
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) n += configured(d) ? 1 : 0;
    global_ris->array_config.configured_drives = static_cast<u8>(n);
  }
  return 0;
}

u32 units_clash_on_a_drive(void) { return global_ris && inconsistent(false) ? 1 : 0; }

u32 volume_added(void) { return swapped_cables & SC_VOLUME_ADDED; }

u32 check_invalidate_cache_for_remerged_units(void) {
  u32 before = DirtyQLength();
  bool dropped = false;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    if (!unit_bit(remerged_units_needing_cache_invalidation, u)) continue;
    UART_Print("Invalidating cache for re-merged unit %d\n", u);
    invalidate_cache_for_volume(u);
    remerged_units_needing_cache_invalidation[u / 32] &= ~(1u << (u % 32));
    dropped = true;
  }
  return dropped && DirtyQLength() < before ? 1 : 0;
}

u32 merged_unit_origin(u32 unit, u32* unit_there) {
  if (unit >= MAX_LOGICAL_UNITS || !origin_signature[unit]) return 0;
  *unit_there = origin_unit[unit];
  return origin_signature[unit];
}

u32 DriveTypeCompatibilityCheck(u32 drive, u32 mix) {
  if (mix > 8) {
    sob_alert("Invalid drive type in logical.\n");
    return 0;
  }
  const drive_parms* p = drive_record(drive);
  bool ssd = p && p->rpm == DRIVE_RPM_NON_ROTATING;
  u8 type = PALDeviceType(drive);
  bool sas = type == PAL_DEVICE_SAS, sata = type == PAL_DEVICE_SATA;
  switch (mix) {
    case 0:
    case 1: return 1;
    case 2: return !ssd && sas;
    case 3: return !ssd && sata;
    case 4: return ssd;
    case 5: return ssd && sas;
    case 6: return ssd && sata;
    case 7: return sas;
    default: return sata;
  }
}
