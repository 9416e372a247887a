// The layout map of a unit (controller command 0xC8) and the console's
// layout reports.
#include "raid/layout_map.h"

#include "cli/uart.h"
#include "core/host_copy.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "raid/layout.h"
#include "raid/raid_api.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "scsi/emulation_services.h"

namespace {

// Builds a table that tells the host which drive holds each data and parity strip of a unit, and
// prints such tables and single reverse lookups on the console. The builder fills a header with
// the geometry, then appends entries map by map, row by row, with data before parity; the printer
// depends on that order to label them. The host command builds into a temporary buffer, copies out
// no more than was asked for, and frees it.
constexpr u32 kCopyToHost = 0x1;

// Appends entries and counts them. Once the table is full, further ones are dropped silently, so
// count holds what was really written.
struct map_builder {
  const logical_data* unit;
  raid_layout_map_entry* entries;
  u32 count;
  void add(u32 list_position) {
    if (count >= RAID_LAYOUT_MAP_MAX_ENTRIES) return;
    u8 named = list_position < sizeof unit->drive_list ? unit->drive_list[list_position] : LAYOUT_NO_DRIVE;
    // The entry names the drive that spare_map gives for the member, so an active spare appears in
    // place of the listed drive.
    u8 drive = unit->spare_map[named];
    entries[count].handle = static_cast<u32>(pal_path_handle(drive, PAL_API_GetDevicePath(drive)));
    entries[count].reserved = 0;
    ++count;
  }
};

// The counts of a level's map: data and parity entries per row, rows, maps.
bool map_counts(const logical_data* unit, u32* data, u32* parity, u32* rows, u32* maps) {
  *data = unit->primary_drive_count;
  *parity = 0;
  *rows = 1;
  *maps = 1;
  // The values set above stand for levels with one row and one map. Rotating parity needs a row
  // for each parity position: with 4 data drives, 1 parity drive and 5 drives per group, a map has
  // 5 rows of 5 entries.
  switch (unit->fault_tolerance) {
    case FT_RAID0:
    case FT_RAID4:
      return true;
    case FT_RAID1:
      *maps = 2;
      return true;
    case FT_RAID5:
    case FT_RAID6:
      *parity = unit->parity_drives_per_group;
      *rows = unit->drives_per_group;
      *maps = unit->parity_groups;
      return true;
    case FT_RAID51:
      *parity = 1;
      *rows = unit->primary_drive_count + 1u;
      *maps = 2;
      return true;
    case FT_NWAY:
      *maps = unit->mirror_count;
      return true;
    default:
      *data = 0;
      *maps = *rows = 0;
      return false;
  }
}

}  // namespace

u32 build_raid_layout_map(u32 unit_number, u8* map) {
  // Only the header is cleared; bytes after the last entry keep their old contents, so users must
  // stop at the returned size.
  vmk_Memset(map, 0, sizeof(raid_layout_map_header));
  const logical_data* unit = unit_number < MAX_LOGICAL_UNITS ? get_logical_data(unit_number) : nullptr;
  if (!unit || unit->volume_state == VOL_STATE_UNUSED) return sizeof(raid_layout_map_header);

  auto* h = reinterpret_cast<raid_layout_map_header*>(map);
  h->logical_block_size = 512;
  h->logical_block_count = unit->blocks_on_volume;
  h->physical_block_shift = unit->physical_block_shift;
  h->physical_rotation_shift = unit->parity_shift_factor;
  h->strip_size = unit->distribution_factor;
  put_le64(h->disk_starting_block, unit->drive_offset);
  put_le64(h->disk_block_count, unit->blocks_per_drive);
  h->flags = unit->uef & 0x01;

  u32 data, parity, rows, maps;
  // An unsupported level still returns the geometry filled in above, with struct_size 64 and zero
  // counts. A missing unit differs in that its struct_size stays 0.
  if (!map_counts(unit, &data, &parity, &rows, &maps)) {
    UART_Print("FAILED: CISS get_raid_layout_map unsupported fault tolerance mode (%d)\n", unit->fault_tolerance);
    h->struct_size = sizeof(raid_layout_map_header);
    return h->struct_size;
  }
  h->data_disks_per_row = static_cast<u16>(data);
  h->parity_disks_per_row = static_cast<u16>(parity);
  h->row_count = static_cast<u16>(rows);
  h->map_count = static_cast<u16>(maps);

  map_builder b{unit, reinterpret_cast<raid_layout_map_entry*>(map + sizeof(raid_layout_map_header)), 0};
  switch (unit->fault_tolerance) {
    case FT_RAID4:
    case FT_RAID5:
    case FT_RAID6:
    case FT_RAID51: {
      // A RAID 5+1 unit is laid out within one copy, the second copy being
      // the first mirrored: its maps are the two copies.
      u32 stride = unit->fault_tolerance == FT_RAID51 ? unit->drive_count / 2u : unit->drives_per_group;
      // Each map starts stride positions further along drive_list. For a RAID 5+1 unit of 10
      // drives the stride is 5, so the second map covers positions 5 to 9.
      for (u32 m = 0; m < maps; ++m)
        for (u32 r = 0; r < rows; ++r) {
          // The shift picks the first stripe row of each rotation step: with a factor of 4, map
          // rows 0, 1 and 2 look up stripe rows 0, 16 and 32. Widening r first keeps the shift in
          // 64 bits.
          u32 p = get_parity_drive_index(unit, static_cast<u64>(r) << unit->parity_shift_factor);
          for (u32 i = 0; i < data; ++i) b.add(m * stride + data_drive_index(unit, i, p));
          for (u32 k = 0; k < parity; ++k) b.add(m * stride + next_parity_drive_index(unit, p, k));
        }
      break;
    }
    default:
      // These levels have one row per map and no parity entries, so list order is already map
      // order: with 3 data drives and 2 maps, positions 0 to 2 form the first map and 3 to 5 the
      // second.
      for (u32 j = 0; j < data * maps; ++j) b.add(j);
      break;
  }
  // The size comes from the entries written, not from the header's counts, so it stays right if
  // the table filled up. 25 entries give 64 + 25 * 8 = 264 bytes.
  h->struct_size = static_cast<u32>(sizeof(raid_layout_map_header) + b.count * sizeof(raid_layout_map_entry));
  return h->struct_size;
}

u32 bmic_get_raid_layout_map(logical_request* request) {
  // Sized for the largest map, because the builder is not told the buffer's length and relies on
  // its own entry cap.
  auto* map = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, RAID_LAYOUT_MAP_MAX_BYTES));
  u32 size = build_raid_layout_map(request->unit, map);
  // A host asking for less than the full map gets its leading bytes; a count of 0 skips the copy.
  u32 bytes = request->count < size ? request->count : size;
  if (bytes) MEM_SGHostCopy(request, reinterpret_cast<uintptr_t>(map), bytes, 0, kCopyToHost, nullptr);
  __mem_free(MEM_POOL_LPRAM, map);
  return 1;
}

void print_layout_info(const u8* map) {
  const auto* h = reinterpret_cast<const raid_layout_map_header*>(map);
  UART_Print("RAID Layout Map\n");
  UART_Print("   struct size             = 0x%x\n", h->struct_size);
  UART_Print("   logical block size      = 0x%x\n", h->logical_block_size);
  // Only the low 32 bits are printed here and for the two disk block values below, so larger
  // numbers appear cut.
  UART_Print("   logical block count     = 0x%x\n", static_cast<u32>(h->logical_block_count));
  UART_Print("   physical block shift    = 0x%x\n", h->physical_block_shift);
  UART_Print("   physical rotation shift = 0x%x\n", h->physical_rotation_shift);
  UART_Print("   strip size              = 0x%x\n", h->strip_size);
  UART_Print("   disk starting block     = 0x%x\n", static_cast<u32>(get_le64(h->disk_starting_block)));
  UART_Print("   disk block count        = 0x%x\n", static_cast<u32>(get_le64(h->disk_block_count)));
  UART_Print("   data disks per row      = 0x%x\n", h->data_disks_per_row);
  UART_Print("   parity disks per row    = 0x%x\n", h->parity_disks_per_row);
  UART_Print("   row count               = 0x%x\n", h->row_count);
  UART_Print("   map count               = 0x%x\n", h->map_count);
  UART_Print("   disk info                     \n");
  const auto* e = reinterpret_cast<const raid_layout_map_entry*>(map + sizeof(raid_layout_map_header));
  // A struct_size of 264 allows 25 entries. For the zeroed header of a missing unit the
  // subtraction wraps, but its map_count of 0 means no entry is read.
  u32 shown = 0, limit = (h->struct_size - static_cast<u32>(sizeof *h)) / static_cast<u32>(sizeof *e);
  for (u32 m = 0; m < h->map_count; ++m) {
    UART_Print("      map %d\n", static_cast<int>(m));
    for (u32 r = 0; r < h->row_count; ++r) {
      UART_Print("        row %d\n", static_cast<int>(r));
      UART_Print("           \n");
      // The shown index runs on across rows and maps, following the builder's order. If the table
      // was cut short, later rows print their titles without entries.
      for (u32 i = 0; i < h->data_disks_per_row && shown < limit; ++i) UART_Print("0x%x(D) ", e[shown++].handle);
      for (u32 k = 0; k < h->parity_disks_per_row && shown < limit; ++k) UART_Print("0x%x(P) ", e[shown++].handle);
      UART_Print("\n");
    }
  }
}

void print_pba_to_lba(u32 drive, u64 block) {
  // Leaves the line open; each way out below finishes it with a result or a reason.
  UART_Print("\tD%03u LBA 0x%llX ", drive, static_cast<unsigned long long>(block));
  u32 unit_number = ris_get_volume_id(drive, block);
  logical_data* unit = unit_number < MAX_LOGICAL_UNITS ? get_logical_data(unit_number) : nullptr;
  if (!unit) {
    UART_Print("not mapped to any volume\n");
    return;
  }
  // The range test comes before the cast, since drive 256 would otherwise be narrowed to 0 and
  // looked up as another drive.
  u32 position = drive < 256 ? drive_from_physical_drive(static_cast<u8>(drive), unit) : LAYOUT_NOT_FOUND;
  if (position == LAYOUT_NOT_FOUND) {
    UART_Print("invalid physical drive\n");
    return;
  }
  auto lookup = unit->fault_tolerance < RAID_API_ROWS ? raid_api[unit->fault_tolerance].pba_to_lba : nullptr;
  // Levels without a reverse lookup may have a null slot or the pba_to_lba_none placeholder; both
  // are reported as unsupported without a call.
  if (!lookup || lookup == pba_to_lba_none) {
    UART_Print("reverse lookup is not supported in RAID-%s\n", raid_level_ascii(unit));
    return;
  }
  u64 logical_block = 0;
  // A negative result means the block has no logical address; the RAID 0 lookup, for one, returns
  // it for blocks below the unit's drive_offset.
  if (lookup(unit, position, block, &logical_block) < 0) {
    UART_Print("not mapped to any logical drive LBAs\n");
    return;
  }
  UART_Print("= U%02u LBA 0x%llX\n", unit_number, static_cast<unsigned long long>(logical_block));
}
