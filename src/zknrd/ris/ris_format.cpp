// The configuration image's stored form: the byte-order map, the split of
// the per-drive tables, the acceptance test of a copy read from a drive, the
// empty image and the accessors.
#include "core/wire.h"
#include "ris/ris.h"

#include "cli/uart.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"
#include "resource/crc32.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "ris/ris_services.h"

ris_image* global_ris;
u8 swapped_cables;
u8 more_swapped_cables;
u8 yet_more_swapped_cables;
u32 possibly_kc_drive;
ris_shoff_entry* big_ris_shoff_arr;

namespace {

constexpr u32 kUnitSplitFirst = 304;   // state[128..255] in memory, map[0..127] on disk
constexpr u32 kUnitSplitSecond = 612;  // map[0..127] in memory, state[128..255] on disk
constexpr u32 kUnitSplitBytes = 128;
constexpr const char* kFormatFile = "ris/ris";

u8* bytes(void* p) { return static_cast<u8*>(p); }

struct map_builder {
  ris_shoff_entry* map;
  u32 n;
  void add(u32 offset, u32 count, u32 width) {
    if (n + 1 >= RIS_SHOFF_CAPACITY) return;
    map[n++] = {offset, 0, static_cast<u8>(width), static_cast<u16>(count)};
  }
  // The common head of a section.
  void head(u32 base) {
    add(base + 0x0, 1, 4);
    add(base + 0xC, 2, 2);
    add(base + 0x10, 2, 4);
  }
};

// The big-endian fields of a volume record, in the map's order: the current
// record, and the pre-expand record (which has four 16-bit words of its own
// and keeps the word at 492 as it is).
struct field_run {
  u16 offset;
  u8 count;
  u8 width;
};
constexpr field_run kCurrentRecordFields[] = {
    {0, 1, 2},   {144, 16, 2}, {432, 16, 2}, {464, 6, 2}, {480, 1, 8}, {488, 1, 4}, {492, 1, 2}, {496, 2, 8},
    {512, 1, 4}, {532, 1, 4},  {568, 1, 4},  {604, 1, 2}, {608, 1, 4}, {544, 1, 8}, {552, 4, 4},
};
constexpr field_run kPreExpandRecordFields[] = {
    {0, 1, 2},   {144, 16, 2}, {432, 16, 2}, {464, 6, 2}, {480, 1, 8}, {488, 1, 4}, {496, 2, 8}, {512, 1, 4}, {532, 1, 4},
    {568, 1, 4}, {604, 1, 2},  {608, 1, 4},  {516, 1, 2}, {521, 1, 2}, {525, 1, 2}, {528, 1, 2}, {544, 1, 8}, {552, 4, 4},
};

void swap_bytes(u8* p, u32 width) {
  for (u32 i = 0, j = width - 1; i < j; ++i, --j) {
    u8 t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

void split_record(logical_data* ld) {
  u8* r = bytes(ld);
  u8 tmp[kUnitSplitBytes];
  vmk_Memcpy(tmp, r + kUnitSplitFirst, kUnitSplitBytes);
  vmk_Memcpy(r + kUnitSplitFirst, r + kUnitSplitSecond, kUnitSplitBytes);
  vmk_Memcpy(r + kUnitSplitSecond, tmp, kUnitSplitBytes);
}

const logical_data& unit_record(const ris_image* image, u32 unit) { return image->array_config.unit[unit].current; }

// The extra bounds of a kept, used record: every index the firmware takes
// from it addresses 32-entry drive tables or the 128-entry drive list.
// 0 when sound, else the swapped_cables bits of the refusal.
u8 record_bounds(const logical_data& ld) {
  if (ld.drive_count > RIS_MAX_DRIVES) return SC_DRIVE_POSITION;
  for (u32 i = 0; i < ld.drive_count; ++i) {
    u8 d = ld.drive_list[i];
    if (d >= RIS_MAX_DRIVES || ld.spare_map[d] >= RIS_MAX_DRIVES) return SC_DRIVE_POSITION;
  }
  for (u32 w = 2; w < 16; ++w)
    if (ld.spare_bitmap[w]) return SC_DRIVE_POSITION;
  if (ld.primary_drive_count > ld.drive_count) return SC_UNSUPPORTED;
  if (ld.data_dist_mode == DIST_STRIPED_GROUPS) {
    u32 groups = ld.parity_groups, per_group = ld.drives_per_group;
    if (groups == 0 || per_group == 0 || groups * per_group > ld.drive_count || ld.primary_drive_count > per_group)
      return SC_UNSUPPORTED;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte order and split

u32 build_big_ris_shoff_arr(ris_shoff_entry* map) {
  map_builder b{map, 0};
  b.add(0x24, 1, 2);
  b.add(0x4, 1, 4);
  b.add(0x10, 2, 2);
  b.add(0x14, 2, 4);

  const u32 c = offsetof(ris_image, ctlr);
  b.head(c);
  b.add(c + 0x74, 4, 2);
  b.add(c + 0x84, 3, 4);
  b.add(c + 0x90, 2, 2);
  b.add(c + 0x200, 6, 2);
  b.add(c + 0x274, 2, 4);
  b.add(c + 0x294, 2, 4);
  for (u32 off = 0x210; off <= 0x268; off += 8) b.add(c + off, 2, 4);

  const u32 e = offsetof(ris_image, event_log);
  b.head(e);
  b.add(e + 0x20, 2, 2);
  for (u32 r = 0; r < RIS_EVENT_LOG_ENTRIES; ++r) {
    b.add(e + 0x24 + 44 * r, 3, 2);
    b.add(e + 0x2C + 44 * r, 9, 4);
  }

  const u32 d = offsetof(ris_image, disk);
  b.head(d);
  b.add(d + 0x1C20, 256, 2);
  for (u32 box = 0; box < RIS_BOXES; ++box) b.add(d + 0x1E6A + 24 * box, 1, 2);

  const u32 a = offsetof(ris_image, array_config);
  b.head(a);
  b.add(a + 0x20, 3, 4);
  b.add(a + 0x3B8, 2, 4);
  b.add(a + 0x840, 2, 4);
  b.add(a + 0x438, 256, 2);
  b.add(a + 0x640, 8, 8);
  b.add(a + 0x680, 8, 8);
  b.add(a + 0x6C0, 1, 2);
  for (u32 k = 0; k < RIS_REBUILD_RECORDS; ++k) {
    b.add(a + 0x852 + 64 * k, 1, 2);
    b.add(a + 0x854 + 64 * k, 3, 4);
    b.add(a + 0x864 + 64 * k, 3, 4);
    b.add(a + 0x878 + 64 * k, 2, 8);
  }

  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const u32 base = RIS_UNIT_AREA + RIS_LOGICAL_UNIT_SIZE * u;
    b.add(base + 0x40, 1, 4);
    b.add(base + 0x48, 1, 4);
    for (const field_run& f : kCurrentRecordFields) b.add(base + 0x80 + f.offset, f.count, f.width);
    for (const field_run& f : kPreExpandRecordFields) b.add(base + 0x450 + f.offset, f.count, f.width);
  }
  map[b.n] = {0, 0, 0, 0};
  return b.n;
}

void swap_ris_byte_order(ris_image* image) {
  u8* base = bytes(image);
  for (const ris_shoff_entry* e = big_ris_shoff_arr; e && e->count; ++e)
    for (u32 i = 0; i < e->count; ++i) swap_bytes(base + e->offset + i * e->width, e->width);
}

u32 unit_in_expand_list(const ris_image* image, u32 unit) {
  if (!image || unit >= MAX_LOGICAL_UNITS) return 0;
  const ris_array_config& a = image->array_config;
  u32 n = a.expand_count < MAX_LOGICAL_UNITS ? a.expand_count : MAX_LOGICAL_UNITS;
  for (u32 i = 0; i < n; ++i)
    if (a.expanding_units[i] == unit) return 1;
  return 0;
}

void rearrange_sas_2_ris(ris_image* image) {
  if (image == global_ris) sob_error("Unexpected ris received in rearrange_sas_2_ris!\n");
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_unit& lu = image->array_config.unit[u];
    if (lu.current.volume_state != VOL_STATE_UNUSED) split_record(&lu.current);
  }
  const ris_array_config& a = image->array_config;
  u32 n = a.expand_count < MAX_LOGICAL_UNITS ? a.expand_count : MAX_LOGICAL_UNITS;
  for (u32 i = 0; i < n; ++i) {
    // A unit named twice is split once: the split is its own inverse.
    u32 unit = a.expanding_units[i];
    if (unit >= MAX_LOGICAL_UNITS) continue;
    bool earlier = false;
    for (u32 j = 0; j < i; ++j) earlier = earlier || a.expanding_units[j] == unit;
    if (!earlier) split_record(&image->array_config.unit[unit].pre_expand);
  }
}

// ---------------------------------------------------------------------------
// Acceptance of a copy

u32 ris_valid(ris_image* image, u32 drive, u32 place) {
  const u8* raw = bytes(image);
  if (vmk_Memcmp(image->header.ris_signature, RIS_SIGNATURE, sizeof RIS_SIGNATURE) != 0) return RIS_NOT_VALID;

  u16 version = get_be16(raw + offsetof(ris_header, version));
  if (version < RIS_VERSION_MIN) return RIS_UNSUPPORTED;
  // n-way mirror images are written by this program and read back by it.
  if (version > RIS_VERSION_NWAY) {
    swapped_cables |= SC_UNSUPPORTED;
    return RIS_UNSUPPORTED;
  }

  const ris_array_config& a = image->array_config;
  if (a.configured_units > RIS_MAX_CONFIGURED_UNITS || a.configured_drives > RIS_MAX_DRIVES) return RIS_NOT_VALID;

  for (u32 u = 0; u < RIS_MAX_CONFIGURED_UNITS; ++u) {
    const logical_data& ld = unit_record(image, u);
    if (ld.volume_state == VOL_STATE_UNUSED) continue;
    const u8* r = reinterpret_cast<const u8*>(&ld);
    u16 strip = get_be16(r + offsetof(logical_data, distribution_factor));
    if (ld.fault_tolerance == FT_RAID6 || ld.data_dist_mode == DIST_STRIPED_GROUPS ||
        !valid_distribution_factor(strip, ld.fault_tolerance)) {
      swapped_cables |= SC_UNSUPPORTED;
      return RIS_UNSUPPORTED;
    }
    bool bad = false;
    for (u32 i = 0; i < ld.drive_count && i < RIS_DRIVE_LIST_ENTRIES; ++i) bad = bad || ld.drive_list[i] > 31;
    for (u32 w = 2; w < 16; ++w) bad = bad || get_be16(r + offsetof(logical_data, spare_bitmap) + 2 * w) != 0;
    if (bad) {
      UART_Print("Unsupported RIS on Drive %d\n", static_cast<int>(drive));
      swapped_cables |= SC_DRIVE_POSITION;
      return RIS_UNSUPPORTED;
    }
  }

  u32 size, kept, whole;
  if (version <= RIS_VERSION_OLD_SIZE) {
    size = RIS_OLD_SIZE;
    kept = whole = 32;
  } else {
    kept = static_cast<u8>(a.last_unit_in_use + 1);
    size = get_be32(raw + offsetof(ris_header, size));
    if (size == 0 || size > RIS_FULL_SIZE) size = RIS_FULL_SIZE;
    // A copy without its unit area holds no configuration, and the records
    // it cuts into are not part of it.
    if (size < RIS_UNIT_AREA) return RIS_NOT_VALID;
    whole = (size - RIS_UNIT_AREA) / RIS_LOGICAL_UNIT_SIZE;
    if (kept > whole) kept = whole;
  }

  if (crc32(raw + RIS_CRC_START, size - RIS_CRC_START) != get_be32(raw + offsetof(ris_header, crc)))
    return RIS_NOT_VALID;

  // The last unit in use follows from the records (a save writes none past
  // it): a used record with drives that the copy holds past a smaller value
  // is a unit of the configuration, not one to drop unseen.
  u32 last_used = kept;
  for (u32 u = kept; u < whole && u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data& ld = unit_record(image, u);
    if (ld.volume_state != VOL_STATE_UNUSED && ld.drive_count != 0) last_used = u + 1;
  }
  if (last_used > kept) {
    UART_Print("Drive %d: configuration copy's last unit in use %u taken as %u\n", static_cast<int>(drive),
               static_cast<u32>(a.last_unit_in_use), last_used - 1);
    kept = last_used;
  }

  swap_ris_byte_order(image);
  vmk_Memset(bytes(image) + size, 0, RIS_IMAGE_SIZE - size);
  for (u32 u = kept; u < MAX_LOGICAL_UNITS; ++u) image->array_config.unit[u].current.volume_state = VOL_STATE_UNUSED;
  // So does the count of configured units: a count that differs from the
  // records kept is taken from them, not a reason to give up every unit of
  // a copy whose checksum is right.
  u32 configured = 0;
  for (u32 u = 0; u < RIS_MAX_CONFIGURED_UNITS; ++u)
    if (unit_record(image, u).volume_state != VOL_STATE_UNUSED) ++configured;
  if (configured != a.configured_units) {
    UART_Print("Drive %d: configuration copy's configured unit count %u taken as %u\n", static_cast<int>(drive),
               static_cast<u32>(a.configured_units), configured);
    image->array_config.configured_units = static_cast<u8>(configured);
  }
  // The save writes only the split form; only the old place may hold an
  // unsplit copy, on a drive marked as possibly holding one.
  if (place != RIS_OLD_PLACE || drive >= 32 || !((possibly_kc_drive >> drive) & 1u)) rearrange_sas_2_ris(image);

  // Every index the firmware takes from a kept record or the expand list is
  // bounded before the copy is used.
  if (a.expand_count > MAX_LOGICAL_UNITS) {
    swapped_cables |= SC_UNSUPPORTED;
    return RIS_UNSUPPORTED;
  }
  for (u32 i = 0; i < a.expand_count; ++i) {
    u32 unit = a.expanding_units[i];
    if (unit >= MAX_LOGICAL_UNITS) {
      swapped_cables |= SC_UNSUPPORTED;
      return RIS_UNSUPPORTED;
    }
    // A unit not in use has nothing to expand: its entry goes, whatever
    // its pre-expand record holds.
    if (unit_record(image, unit).volume_state == VOL_STATE_UNUSED) {
      UART_Print("Drive %d: configuration copy's expand list entry of U%02u dropped: the unit is not in use\n",
                 static_cast<int>(drive), unit);
      ris_array_config& list = image->array_config;
      for (u32 j = i; j + 1 < list.expand_count; ++j) list.expanding_units[j] = list.expanding_units[j + 1];
      list.expanding_units[--list.expand_count] = 0;
      --i;
      continue;
    }
    const logical_data& old = image->array_config.unit[unit].pre_expand;
    if (old.volume_state == VOL_STATE_UNUSED) continue;
    if (u8 bits = record_bounds(old)) {
      swapped_cables |= bits;
      return RIS_UNSUPPORTED;
    }
  }
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data& ld = unit_record(image, u);
    if (ld.volume_state == VOL_STATE_UNUSED) continue;
    if (u8 bits = record_bounds(ld)) {
      if (bits == SC_DRIVE_POSITION) UART_Print("Unsupported RIS on Drive %d\n", static_cast<int>(drive));
      swapped_cables |= bits;
      return RIS_UNSUPPORTED;
    }
  }

  ris_controller& c = image->ctlr;
  if (c.raid6_fixup & 0x07) {
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
      logical_data& ld = image->array_config.unit[u].current;
      if (ld.fault_tolerance != FT_RAID6) continue;
      ld.srf = static_cast<u8>((ld.srf & ~0x01) | 0x40);
      ld.surface_scan_point = ld.drive_offset;
    }
    c.raid6_fixup = static_cast<u8>(c.raid6_fixup & ~0x07);
  }
  return RIS_USE;
}

// ---------------------------------------------------------------------------
// The empty image

void init_empty_ris(ris_image* image) {
  vmk_Memset(image, 0, sizeof *image);
  vmk_Memcpy(image->header.ris_signature, RIS_SIGNATURE, sizeof RIS_SIGNATURE);
  // The header is written in the stored byte order only by the save; in
  // memory the version is the host's value.
  image->header.version = RIS_VERSION_BASE;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data& ld = image->array_config.unit[u].current;
    ld.volume_state = VOL_STATE_UNUSED;
    vmk_Memset(ld.unit_drive_state, DRIVE_FAILED, sizeof ld.unit_drive_state);
    for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) ld.spare_map[d] = static_cast<u8>(d);
  }
  image->ctlr.max_drive_queue_depth = 0xFFFF;
  image->ctlr.elevator_sweep_limit = 50;
  image->ctlr.mp_interval = 60;
  image->ctlr.surface_delay = 150;
}

ris_image* get_ris_memory(void) {
  void* p = __mem_alloc(MEM_POOL_LPRAM, 0, RIS_IMAGE_SIZE);
  if (!p) lockup_at(__func__, kFormatFile, __LINE__, LU_RIS_MALLOC_ERROR, 0);
  vmk_Memset(p, 0, RIS_IMAGE_SIZE);
  return static_cast<ris_image*>(p);
}

u16 get_ris_version(const ris_image* image) { return image->header.version; }

// ---------------------------------------------------------------------------
// Accessors

logical_unit* get_logical_unit(u32 unit) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS) return nullptr;
  return &global_ris->array_config.unit[unit];
}

logical_data* get_logical_data(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  if (!lu) return nullptr;
  return expand_pending(unit) ? &lu->pre_expand : &lu->current;
}

u8 get_logical_volume_state(u32 unit) {
  const logical_data* ld = get_logical_data(unit);
  return ld ? ld->volume_state : u8{VOL_STATE_UNUSED};
}

u8* logical_unit_head(u32 unit) { return reinterpret_cast<u8*>(get_logical_unit(unit)); }

u8 controller_rebuild_priority(void) { return global_ris ? global_ris->ctlr.rp : 0; }
u8 controller_drive_cfg_flags(void) { return global_ris ? global_ris->ctlr.drive_cfg_flags : 0; }
u8 controller_cache_cfg_flags(void) { return global_ris ? global_ris->ctlr.cache_cfg_flags : 0; }
u8 configuration_volumes_present(void) { return global_ris && global_ris->array_config.configured_units != 0; }

ris_event_log* ris_event_section(void) { return global_ris ? &global_ris->event_log.log : nullptr; }
