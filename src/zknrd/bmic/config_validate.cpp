// The check of a configuration buffer and the geometry it derives.
//
// Every failed check prints its message and marks the buffer invalid, and
// the checks go on so that a tool sees every reason at once; counts that an
// invalid buffer may leave at 0 are never divided by.
#include "bmic/bmic_services.h"
#include "core/drive_params.h"
#include "bmic/config_commands.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "raid/raid.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/ris_services.h"
#include "scsi/emulation_services.h"

// Turns a host's configuration buffer into a unit geometry and decides whether it can be built.
// configuration_buffer_valid drives the work: it settles parity groups and drive maps, walks the
// drives for the smallest capacities, derives the primary drive count, applies the rules of the
// fault tolerance, and then works out rows, free space and volume size. The helpers pass the
// verdict through a check record and leave their results in the sc_ globals, which later steps
// read, so the order of the calls matters. After a refusal those globals may hold a partial
// geometry.
u32 sc_physical_drive_count;
// Data drives within one parity group for RAID 4 and 5; multiply by sc_num_parity_groups for the
// whole unit.
u32 sc_primary_drive_count;
u8 sc_num_parity_groups;
// Strip size in blocks, taken from strip_size; a direct-mapped unit that gives 0 gets 1.
u16 sc_distribution_factor;
u32 sc_blocks_per_row;
u8 sc_blk_size_shift_factor;
u16 sc_drive_map[2];
u16 sc_spare_map[2];
u8 sc_spare_count;
// Changes meaning during validation: first the smallest data drive capacity, then the room left
// after the offset and reserved area, and at the end the blocks the unit occupies on each drive.
u64 sc_blocks_per_drive;
// Stays at all ones when no present spare was found, so the size comparison then passes.
u64 sc_blocks_per_spare;
u64 sc_drive_offset;
u64 sc_blocks_on_volume;

namespace {

// Tied to the two 16-bit words of each drive map: 2 * 16 = 32. Raising it alone would make in_map
// index past the maps.
constexpr u32 kMaxDrives = 32;
constexpr u32 kMaxBlocksPerRow = 0x7FFFFF;
constexpr u64 kReservedBlocks = RESERVED_AREA_BLOCKS;
constexpr u32 kMaxSectorsPerTrack = 63;
// The largest value that fits the two cylinder bytes of the drive parameter table.
constexpr u32 kMaxCylinders = 65535;
constexpr u32 kNwayCopies = 3;  // the only mirror count n-way units support

// Drive types of drive_type_mix (and of a unit's `dt`).
enum drive_mix : u8 {
  // Not a lasting rule: drive_type_fits replaces it with the kind of the first SAS or SATA drive
  // it meets.
  MIX_FIRST_DRIVE = 0,
  MIX_ANY = 1,
  MIX_SAS_ROTATING = 2,
  MIX_SATA_ROTATING = 3,
  MIX_SOLID_STATE = 4,
  MIX_SAS_SOLID_STATE = 5,
  MIX_SATA_SOLID_STATE = 6,
  MIX_SAS = 7,
  MIX_SATA = 8,
};

// The drive number must be below 32. Drive 21, for example, is word 21 / 16 = 1, bit 21 % 16 = 5.
bool in_map(const u16* map, u32 drive) { return (map[drive / 16] >> (drive % 16)) & 1u; }

// Returns 0 for both 0 and 1; 512 gives 9.
u32 highest_bit(u32 v) {
  u32 bit = 0;
  while (v >>= 1) ++bit;
  return bit;
}

u64 smaller(u64 a, u64 b) { return a < b ? a : b; }

// The buffer's own length bounds the offsets it names, and so does the
// buffer the firmware holds.
u32 usable_length(const config_buffer* b) {
  // Without the second bound, a host-supplied length above 372 would let the extended map offsets
  // reach past the structure.
  return b->buffer_length < CONFIG_BUFFER_SIZE ? b->buffer_length : CONFIG_BUFFER_SIZE;
}

// Fills the working maps from the fixed fields, and replaces both of them from the extended
// offsets only when the fixed data map is empty, both offsets are set and both 4-byte maps fit. A
// spare map in the fixed fields is then overwritten too. Must run before check_drives.
void read_maps(const config_buffer* b) {
  const u8* raw = reinterpret_cast<const u8*>(b);
  sc_drive_map[0] = b->drive_map[0];
  sc_drive_map[1] = b->drive_map[1];
  sc_spare_map[0] = b->spare_map[0];
  sc_spare_map[1] = b->spare_map[1];
  u32 limit = usable_length(b);
  u32 drives_at = b->ext_drive_map_offset, spares_at = b->ext_spare_map_offset;
  // An offset of 300 passes for a full buffer, since 300 + 4 is within 372; 369 would not. One
  // unusable offset leaves both fixed maps in force.
  if (b->drive_map[0] || b->drive_map[1] || !drives_at || !spares_at || drives_at + 4 > limit ||
      spares_at + 4 > limit)
    return;
  for (u32 w = 0; w < 2; ++w) {
    // Built from single bytes, low byte first, so the host's offset need not be aligned.
    sc_drive_map[w] = static_cast<u16>(raw[drives_at + 2 * w] | raw[drives_at + 2 * w + 1] << 8);
    sc_spare_map[w] = static_cast<u16>(raw[spares_at + 2 * w] | raw[spares_at + 2 * w + 1] << 8);
  }
}

// Whether a drive of the given device type and rotation meets the rule;
// rule 0 takes the first drive's kind (other device types leave it 0).
bool drive_type_fits(u8* mix, u8 device_type, bool solid_state) {
  bool sas = device_type == PAL_DEVICE_SAS, sata = device_type == PAL_DEVICE_SATA;
  switch (*mix) {
    case MIX_FIRST_DRIVE:
      // Written through the pointer into the buffer, so each later drive, data or spare, is held
      // to this kind and the caller can see which one was chosen.
      if (sas) *mix = solid_state ? MIX_SAS_SOLID_STATE : MIX_SAS_ROTATING;
      if (sata) *mix = solid_state ? MIX_SATA_SOLID_STATE : MIX_SATA_ROTATING;
      return true;
    case MIX_ANY:
      return true;
    case MIX_SAS_ROTATING:
      return sas && !solid_state;
    case MIX_SATA_ROTATING:
      return sata && !solid_state;
    case MIX_SOLID_STATE:
      return solid_state;
    case MIX_SAS_SOLID_STATE:
      return sas && solid_state;
    case MIX_SATA_SOLID_STATE:
      return sata && solid_state;
    case MIX_SAS:
      return sas;
    case MIX_SATA:
      return sata;
    default:
      return false;
  }
}

// Working record of one validation. valid only ever goes from true to false, so a later passing
// check can't hide an earlier failure.
struct check {
  config_buffer* b;
  u32 ft;
  u32 count;
  u32 pdc = 0;   // parity (or extra mirror) drives
  u32 dppg = 0;  // drives per parity group
  // Largest block size shift among the present member and spare drives; check_space uses it to
  // test the offset's alignment.
  u32 max_block_exponent = 0;
  bool valid = true;

  void fail() { valid = false; }
};

// The drives of both maps.
void check_drives(check& c) {
  config_buffer* b = c.b;
  bool absent_ok = b->cfg_flags & CFG_ABSENT_DRIVES_OK;
  u32 counted = 0;
  sc_spare_count = 0;
  // Start values for the minimum search: any real capacity replaces them.
  sc_blocks_per_drive = ~0ull;
  sc_blocks_per_spare = ~0ull;
  // The walk also ends once the buffer is invalid, so the count and the minima then cover only the
  // drives visited so far.
  for (u32 d = 0; d < kMaxDrives && c.valid; ++d) {
    bool data = in_map(sc_drive_map, d), spare = in_map(sc_spare_map, d);
    bool present = drive_present(d);
    // Dereferenced below only where present is true; an absent drive's capacity and speed are not
    // used.
    const drive_parms* f = drive_record(d);
    if (data) {
      // Absent drives count as well, so with CFG_ABSENT_DRIVES_OK the total must still match
      // drv_cnt_unit.
      ++counted;
      if (present) {
        sc_blocks_per_drive = smaller(sc_blocks_per_drive, f->capacity);
      } else {
        UART_Print("set_cfg: drive in map is not present! (D%03u)\n", d);
        if (!absent_ok) c.fail();
      }
      if (spare) {
        UART_Print("set_cfg: data drive in spare map! (D%03u)\n", d);
        c.fail();
      }
    }
    if (spare) {
      ++sc_spare_count;
      if (present) {
        sc_blocks_per_spare = smaller(sc_blocks_per_spare, f->capacity);
      } else {
        UART_Print("set_cfg: drive in spare map is not present! (D%03u)\n", d);
        if (!absent_ok) c.fail();
      }
    }
    // An accepted absent drive has no type or block size to test, and it can't set the kind for
    // the others.
    if (!(data || spare) || !present || !c.valid) continue;
    u32 exponent = drive_physical_block_size_shift_factor(d);
    if (exponent > c.max_block_exponent) c.max_block_exponent = exponent;
    u8 type = PALDeviceType(d);
    u32 rpm = f->rpm;
    // A speed of exactly 1 marks a solid-state drive.
    if (!drive_type_fits(&b->drive_type_mix, type, rpm == 1)) {
      UART_Print("set_cfg: check drive type (mix_flags=%u, D%03u, DevType=%u, rpm=%u)\n", b->drive_type_mix, d, type,
                 rpm);
      c.fail();
    }
  }
  if (counted != b->drv_cnt_unit) {
    UART_Print("set_cfg: drive bitmap count (%u) did not match phys drive count field (%u)\n", counted,
               b->drv_cnt_unit);
    c.fail();
  }
  // Compares raw capacities, before the offset and reserved area come off: the smallest spare must
  // be able to stand in for the smallest data drive.
  if (sc_spare_count && sc_blocks_per_spare < sc_blocks_per_drive) {
    UART_Print("set_cfg: spare not large enough! (bps=%llu, bpd=%llu)\n",
               static_cast<unsigned long long>(sc_blocks_per_spare),
               static_cast<unsigned long long>(sc_blocks_per_drive));
    c.fail();
  }
}

// Needs pdc and the group count set beforehand. Five RAID 5 drives in one group give (5 - 1) / 1 =
// 4; six RAID 5+1 drives give 6 / 2 - 1 = 2, one mirrored half less its parity. Counts that would
// underflow or divide by zero give 0.
u32 primary_drives(const check& c) {
  u32 groups = sc_num_parity_groups;
  switch (c.ft) {
    case FT_RAID0:
      return c.count;
    case FT_RAID4:
    case FT_RAID5:
      return groups && c.pdc <= c.count ? (c.count - c.pdc) / groups : 0;
    case FT_RAID1:
      return c.count / 2;
    case FT_RAID51:
      return c.count >= 2 ? c.count / 2 - 1 : 0;
    case FT_NWAY:
      return c.pdc <= c.count ? c.count - c.pdc : 0;
    default:
      return 0;
  }
}

// The backed-out write drives and the parity shift of a parity level.
void check_parity_layout(check& c, u32 max_bow, u32 max_shift) {
  if (c.b->drv_cnt_bow > max_bow) {
    UART_Print("set_cfg: too many backed-out write drives (%u)\n", c.b->drv_cnt_bow);
    c.fail();
  }
  if (c.b->parity_shift_factor > max_shift) {
    UART_Print("set_cfg: parity shift factor too large (%u > %u)\n", c.b->parity_shift_factor, max_shift);
    c.fail();
  }
}

// The rules of each fault tolerance.
void check_level(check& c) {
  u32 groups = sc_num_parity_groups, primary = sc_primary_drive_count;
  switch (c.ft) {
    case FT_RAID0:
      // RAID 0 can't rebuild a lost drive, so spares pass only with the controller's predictive
      // spare flag, which is looked up only once global_ris is set.
      if (sc_spare_count && !(global_ris && (controller_drive_cfg_flags() & DCF_PREDICTIVE_SPARE))) {
        UART_Print("set_cfg: spare not allowed for RAID 0!\n");
        c.fail();
      }
      break;
    case FT_RAID1:
      if (c.count & 1) {
        UART_Print("set_cfg: RAID 1/10 requires even drive count (ODM not supported)!\n");
        c.fail();
      }
      break;
    case FT_RAID51:
      if (c.count & 1) {
        UART_Print("set_cfg: RAID 5+1 requires even drive count (%u)\n", c.count);
        c.fail();
      }
      if (c.count < 6) {
        UART_Print("set_cfg: RAID 5+1 requires at least 6 disks (%u)\n", c.count);
        c.fail();
      }
      check_parity_layout(c, c.count, 32);
      break;
    case FT_NWAY:
      // Tested first because the branches below divide by primary.
      if (primary == 0) {
        UART_Print("set_cfg: N-Way Mirroring requires at least one primary drive\n");
        c.fail();
      } else if (c.pdc % primary) {
        UART_Print("set_cfg: N-Way Mirroring requires parity drives (%u) in multiples of primary drives (%u)\n", c.pdc,
                   primary);
        c.fail();
      } else if (c.count != c.pdc + primary) {
        UART_Print(
            "set_cfg: N-Way Mirroring requires physical drives (%u) equal to the sum of parity drives (%u) and "
            "primary drives (%u)\n",
            c.count, c.pdc, primary);
        c.fail();
      } else if (c.count / primary != kNwayCopies) {
        UART_Print("set_cfg: N-Way Mirroring only supports N between %u and %u\n", kNwayCopies, kNwayCopies);
        c.fail();
      }
      break;
    case FT_RAID4:
    case FT_RAID5:
      // Each group needs at least one parity drive and at most two, and parity may not take up
      // every drive. Zero groups fail here as well, because 0 < 0 is false.
      if (c.pdc < groups || !(c.pdc < groups * c.dppg && c.pdc <= 2 * groups)) {
        UART_Print("set_cfg: parity drive count incorrect (pg=%u, pdc=%u, dppg=%u)\n", groups, c.pdc, c.dppg);
        c.fail();
      }
      // Leaves room for at least one data drive beside the parity in each group.
      if (groups && c.dppg < c.pdc / groups + 1) {
        UART_Print("set_cfg: multi-group but not enough parity disks! (pg=%u, pdc=%u, dppg=%u)\n", groups, c.pdc,
                   c.dppg);
        c.fail();
      }
      // At least three drives per group: a two-drive RAID 5 fails, as 3 * 1 > 2.
      if (3 * groups > c.count) {
        UART_Print("set_cfg: insufficient drive count for parity volume! (pg=%u, pdc=%u)\n", groups, c.pdc);
        c.fail();
      }
      // The row number is shifted right by it: a shift past its 64 bits
      // means nothing.
      check_parity_layout(c, c.dppg, 63);
      break;
    default:
      UART_Print("set_cfg: unknown fault tolerance! (%u)\n", c.ft);
      c.fail();
      break;
  }
}

// The rows of the layout. False when the buffer is refused at once.
bool check_rows(check& c) {
  const config_buffer* b = c.b;
  u32 primary = sc_primary_drive_count;
  if (b->data_dist_mode == DIST_DIRECT) {
    // Direct mapping has no striping, so it fits only one data drive, alone or mirrored.
    if (primary != 1 || (c.ft != FT_RAID0 && c.ft != FT_RAID1)) {
      UART_Print("set_cfg: unsupported DIRECT_MAP configuration (FT=%u, DM=%u, DC=%u)\n", c.ft, b->data_dist_mode,
                 c.count);
      c.fail();
    }
    // Keeps the row length above zero, so the per-drive size can be worked out later.
    if (sc_distribution_factor == 0) sc_distribution_factor = 1;
    sc_blocks_per_row = sc_distribution_factor;
    return true;
  }
  if (b->data_dist_mode != DIST_STRIPED) {
    UART_Print("set_cfg: invalid distribution mode! (%u)\n", b->data_dist_mode);
    return false;
  }
  // With 128-block strips on four primary drives a row is 512 blocks.
  u64 row = static_cast<u64>(sc_distribution_factor) * primary;
  sc_blocks_per_row = static_cast<u32>(row);
  if (row > kMaxBlocksPerRow) {
    UART_Print("set_cfg: blocks per row too large! (%u)\n", sc_blocks_per_row);
    c.fail();
  }
  u32 stripe = parity_stripe_blocks(static_cast<u8>(c.ft), sc_blocks_per_row, static_cast<u8>(c.dppg),
                                    static_cast<u8>(primary), sc_distribution_factor);
  // Returns at once instead of only failing the check, so no space or volume size is worked out
  // and the volume stays at 0.
  if (stripe > max_safe_parity_stripe_blocks()) {
    sob_alert("set_cfg: FAILED - %u blocks per row exceeds maximum safe full stripe size of %u blocks!\n",
              sc_blocks_per_row, max_safe_parity_stripe_blocks());
    return false;
  }
  return true;
}

// The data offset and the room behind it.
void check_space(check& c) {
  const config_buffer* b = c.b;
  // All ones in the 32-bit field selects the 64-bit offset.
  u64 offset = b->offset_to_data_u32 == 0xFFFFFFFFu ? b->offset_to_data_u64 : b->offset_to_data_u32;
  sc_drive_offset = offset;
  u64 reserved = offset + kReservedBlocks;
  // The first test catches a 64-bit offset so large that the sum wraps. Equality is refused too,
  // since it would leave no data blocks.
  if (reserved < offset || reserved >= sc_blocks_per_drive) {
    UART_Print("set_cfg: not enough space on disks! (offset=0x%llX, bpd=0x%llX, rsv=0x%llX)\n",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(sc_blocks_per_drive),
               static_cast<unsigned long long>(reserved));
    c.fail();
    return;
  }
  sc_blocks_per_drive -= reserved;
  // A drive with 4 KB blocks has exponent 3, so its offset should be a multiple of 8. A misaligned
  // offset is only reported; the buffer stays valid.
  if (offset & ((1ull << c.max_block_exponent) - 1))
    sob_warning("set_cfg: misaligned drive offset! (offset=0x%llX, %uKB drives)\n",
                static_cast<unsigned long long>(offset), (BLOCK_BYTES << c.max_block_exponent) / 1024);
}

// The size asked for, through a BIOS geometry when one is given.
u64 volume_size(check& c, u64 available) {
  config_buffer* b = c.b;
  u64 request = b->blocks_u64;
  u32 heads = b->dpt[2], sectors = b->dpt[14];
  // Without both heads and sectors there is no geometry to honour: the size asked for stands, and
  // 0 takes all that is available.
  if (!heads || !sectors) {
    if (request > available) {
      UART_Print("set_cfg: too many blocks (0x%llX > avail=0x%llX)\n", static_cast<unsigned long long>(request),
                 static_cast<unsigned long long>(available));
      c.fail();
    }
    return request ? request : available;
  }
  if (sectors > kMaxSectorsPerTrack)
    sob_alert("set_cfg: Invalid sectors_per_track (%u); must be <=63 for BIOS int 13 support!\n", sectors);
  u32 shift = sc_blk_size_shift_factor;
  u32 phys_cylinders = get_le16(b->dpt + 9), phys_heads = b->dpt[11], phys_sectors = b->dpt[4];
  u64 chs;
  // A translated table is sized by its physical geometry, and only if all three physical values
  // are nonzero; otherwise the logical one counts.
  if ((b->dpt[3] & 0xF0) == DPT_TRANSLATED && phys_cylinders && phys_heads && phys_sectors) {
    chs = static_cast<u64>(phys_cylinders) * phys_heads * phys_sectors << shift;
  } else {
    u32 cylinders = get_le16(b->dpt);
    if (cylinders == 0) {
      u64 wanted = (request ? smaller(available, request) : available) >> shift;
      // Rounded down to whole cylinders. With 255 heads, 63 sectors, no size asked for and
      // 1,000,000 blocks available, this is 1,000,000 / 16,065 = 62, and the volume becomes 62 *
      // 16,065 = 996,030 blocks.
      u64 computed = wanted / (static_cast<u64>(heads) * sectors);
      cylinders = computed > kMaxCylinders ? kMaxCylinders : static_cast<u32>(computed);
      // Stored low byte first in the caller's buffer, so the table matches the volume size derived
      // from it.
      b->dpt[0] = static_cast<u8>(cylinders);
      b->dpt[1] = static_cast<u8>(cylinders >> 8);
    }
    chs = static_cast<u64>(cylinders) * heads * sectors << shift;
  }
  if (chs > available) {
    UART_Print("set_cfg: C*H*S exceeds avail blocks! (CHS_blks=0x%llX, avail=0x%llX)\n",
               static_cast<unsigned long long>(chs), static_cast<unsigned long long>(available));
    c.fail();
  } else if (request && (request > chs || request > available)) {
    UART_Print("set_cfg: too many blocks (0x%llX > avail=0x%llX)\n", static_cast<unsigned long long>(request),
               static_cast<unsigned long long>(available));
    c.fail();
  }
  // The geometry is a ceiling for a stated size, and becomes the size only when none was stated.
  return request ? request : chs;
}

}  // namespace

u32 configuration_buffer_valid(config_buffer* b) {
  sc_physical_drive_count = b->drv_cnt_unit;
  // A deletion request is accepted here with the rest of the state untouched, so callers must look
  // at the drive count before using any other sc_ value.
  if (sc_physical_drive_count == 0) return 1;
  // Cleared so that a buffer check_rows refuses can't keep the previous command's size; the zero
  // test at the end then catches it.
  sc_blocks_on_volume = 0;

  check c{b, b->ft_mode, b->drv_cnt_unit};
  sc_distribution_factor = b->strip_size;
  if (b->more_unit_flags & UNIT_FLAG_RAID_OFFLOAD) {
    UART_Print("set_cfg: RAID offload unsupported on this controller!\n");
    c.fail();
  }

  if (b->data_dist_mode == DIST_STRIPED_GROUPS) {
    sc_num_parity_groups = b->parity_groups;
    c.pdc = c.ft == FT_RAID6 ? b->drv_cnt_parity : sc_num_parity_groups;
    u32 groups = sc_num_parity_groups;
    // The zero test comes first to keep the two remainders from dividing by zero.
    if (!groups || c.pdc % groups || c.count % groups) {
      UART_Print("set_cfg: invalid drive/parity_group counts! num_pg=%u, parity_dc=%u, phys_dc=%u\n", groups, c.pdc,
                 c.count);
      c.fail();
    }
  } else {
    sc_num_parity_groups = 1;
    c.pdc = c.ft == FT_RAID6 || c.ft == FT_NWAY ? b->drv_cnt_parity : 1;
  }
  c.dppg = sc_num_parity_groups ? c.count / sc_num_parity_groups : 0;

  read_maps(b);
  if (c.count > kMaxDrives) {
    UART_Print("set_cfg: invalid phys drive cnt (%u)\n", c.count);
    c.fail();
  }

  u32 block_size = b->block_size ? b->block_size : BLOCK_BYTES;
  // For 512 bytes this is 9 - 9 = 0, so the scaling in volume_size changes nothing.
  sc_blk_size_shift_factor = static_cast<u8>(highest_bit(block_size) - 9);
  if (block_size != BLOCK_BYTES) {
    UART_Print("set_config buffer: invalid block size (%u)\n", block_size);
    c.fail();
  }
  bool striped = b->data_dist_mode == DIST_STRIPED || b->data_dist_mode == DIST_STRIPED_GROUPS;
  // Direct mapping is left out because check_rows handles its strip size.
  if (striped && !valid_distribution_factor(sc_distribution_factor, c.ft)) {
    UART_Print("set_cfg: invalid strip size (FT=%u, DF=%u blocks)\n", c.ft, sc_distribution_factor);
    c.fail();
  }
  if (b->drv_cnt_ctlr < c.count || c.count > kMaxDrives) {
    UART_Print("set_cfg: invalid phys drive cnt (%u)\n", c.count);
    c.fail();
  }
  // The array's drive count comes from here, and an image that counts more
  // drives than the controller serves is refused at the next load.
  if (b->drv_cnt_ctlr > kMaxDrives) {
    UART_Print("set_cfg: invalid phys drive cnt (%u)\n", b->drv_cnt_ctlr);
    c.fail();
  }

  check_drives(c);
  // Must come before check_level and check_rows, which read it. check_level also needs the spare
  // count from check_drives.
  sc_primary_drive_count = primary_drives(c);
  if ((b->rapid_parity_init & 1) && c.ft != FT_RAID4 && c.ft != FT_RAID5 && c.ft != FT_RAID6) {
    UART_Print("set_cfg: RPI not supported on this fault mode\n");
    c.fail();
  }
  check_level(c);

  if (check_rows(c)) {
    if (c.valid) check_space(c);
    u64 bpd = sc_blocks_per_drive;
    u64 strip = sc_distribution_factor;
    u64 data_drives = static_cast<u64>(sc_primary_drive_count) * sc_num_parity_groups;
    u64 available;
    if (b->data_dist_mode == DIST_STRIPED)
      available = strip ? data_drives * (bpd - bpd % strip) + bpd % strip : 0;
    else
      available = sc_primary_drive_count * bpd;
    sc_blocks_on_volume = volume_size(c, available);
    u64 row = strip * data_drives;
    // Zero when the strip or the data drive count is zero; this guards every division in the other
    // branch.
    if (row == 0) {
      sc_blocks_per_drive = 0;
    } else {
      // Strips are whole: a size that ends inside a row takes one more
      // strip on each drive, one that ends on a row boundary the part strip.
      u64 size = sc_blocks_on_volume;
      // With 512-block rows, 3,688 blocks fill 7 rows and 28 whole strips; 28 % 4 is 0, so each
      // drive needs 7 * 128 + 104 = 1,000. A size of 3,000 fills 5 rows and ends inside the sixth,
      // giving 640 + 128 = 768.
      sc_blocks_per_drive = size / row * strip + ((size / strip) % data_drives ? strip : size % strip);
    }
  } else {
    c.fail();
  }

  // Refuses even a buffer that passed every check, for instance one whose geometry rounds down to
  // zero cylinders.
  if (sc_blocks_on_volume == 0) {
    UART_Print("set_cfg: zero size volume!\n");
    return 0;
  }
  return c.valid ? 1 : 0;
}
