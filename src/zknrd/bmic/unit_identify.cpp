// The unit commands that only read: ID_UNIT and ID_UNIT_EXT, SENSE_UNIT_STATUS
// and SENSE_ORIG_UNIT_STATUS, SENSE_MIRROR_PAIRS.
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "core/drive_params.h"
#include "bmic/unit_commands.h"
#include "hal_marlow/i2c.h"
#include "kernel/vmk.h"
#include "parse/ciss_parse.h"
#include "raid/raid.h"
#include "resource/logical_request.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "scsi/emulation_services.h"

namespace {

constexpr u8 kLogicalVolumeAddress = 0x40;  // byte 3 of a volume's LUN address
constexpr u8 kMissingPathFlag = 0x02;       // redundant-path flags: report drives short of a path
// This bit and the next share a value but go into different reply bytes: this one joins the unit
// flags, the other the abort reason.
constexpr u8 kErasePending = 0x80;
constexpr u8 kArrayForced = 0x80;

// A unit in one of these states cannot boot whatever the settings say. Otherwise, if byte_checksum
// gives zero for both boot identifiers, no unit is singled out and this one may boot; if either is
// nonzero, only the two units found may.
bool cannot_boot(u32 unit, u8 state) {
  if (state == VOL_STATE_FAILED || state == VOL_STATE_WRONG_REPLACE || state == VOL_STATE_LOOSE_CABLE ||
      state == VOL_STATE_NOT_AVAILABLE || state == VOL_STATE_ERASING)
    return true;
  const local_nvram_map* n = local_nvram_fields();
  if (!byte_checksum(n->primary_boot_unit_id, 16) && !byte_checksum(n->secondary_boot_unit_id, 16)) return false;
  u16 primary, secondary;
  find_internal_boot_vols(&primary, &secondary);
  return unit != primary && unit != secondary;
}

// Tells two cases apart: 0 when there is no valid map at all, 0xFF when the map is valid but does
// not list the unit. An entry counts only with bit 0 of its first byte set; byte 1 is the answer
// and bytes 2-9 the address compared. Unit 3 is looked up as 03 00 00 40 00 00 00 00.
u8 bios_unit(u32 unit) {
  if (!bios_drive_map_valid) return 0;
  const u8 address[8] = {static_cast<u8>(unit), 0, 0, kLogicalVolumeAddress, 0, 0, 0, 0};
  for (const u8* entry : bios_drive_map)
    if ((entry[0] & 1) && vmk_Memcmp(entry + 2, address, 8) == 0) return entry[1];
  return 0xFF;
}

// The drive maps of the status reply, bit d for drive d.
struct status_maps {
  u32 failed = 0, rebuilding = 0, replacement = 0, missing_path = 0, offline = 0;
};

// Numbers past the map are dropped here, so callers may pass list entries unchecked; a shift by 32
// or more would be undefined.
void set_bit(u32* map, u32 drive) {
  if (drive < RIS_MAX_DRIVES) *map |= 1u << drive;
}

bool offline(u32 drive) {
  const drive_parms* f = drive_record(drive);
  return f && f->offline;
}

bool short_of_paths(u8 path_flags, u32 drive) {
  return (path_flags & kMissingPathFlag) && __builtin_popcount(pal_device_path_mask(drive)) < 2;
}

// A wrongly replaced drive appears in both the failed and the rebuilding map. Only an OK drive
// gets a percentage here; that of the drive being rebuilt comes from report_progress.
void mark_by_state(status_maps* m, u8* percent, u32 drive, u8 state) {
  switch (state) {
    case DRIVE_REBUILDING:
      set_bit(&m->rebuilding, drive);
      break;
    case DRIVE_WRONG_REPLACE:
      set_bit(&m->failed, drive);
      set_bit(&m->rebuilding, drive);
      break;
    case DRIVE_FAILED:
      set_bit(&m->failed, drive);
      break;
    case DRIVE_OK:
      if (drive < RIS_MAX_DRIVES) percent[drive] = 100;
      break;
    default:
      break;
  }
}

void put_map(u8* reply, u32 offset, u32 map) { put_le32(reply + offset, map); }

// The rebuild under way, and the state reported.
void report_progress(u8* reply, u32 unit, const logical_data* ld, bool original) {
  // The blocks-left fields are written only if a branch below sets have_left. The rebuild figure
  // comes first, and a running expand or a parity initialization replaces it.
  u64 left = 0;
  bool have_left = false;
  const rebuild_progress* rp = rebuild_position();
  const logical_unit* lu = get_logical_unit(unit);
  // While an expand is pending, the rebuilding state may stand in the pre-expand record instead of
  // the one passed in.
  bool rebuilding = ld->volume_state == VOL_STATE_REBUILDING ||
                    (expand_pending(unit) && lu->pre_expand.volume_state == VOL_STATE_REBUILDING);
  if (rebuild_running && rp && rp->unit == unit && rebuilding) {
    u8 drive = rp->drive_rebuilding;
    // All ones in the 32-bit count means that the 64-bit field holds the real one.
    left = rp->blocks_left_to_rebuild == 0xFFFFFFFFu ? rp->big_blocks_left_to_rebuild : rp->blocks_left_to_rebuild;
    have_left = true;
    // With 1000 blocks per drive and 250 left this gives 75. A count at or above the drive's size
    // gives 0, since the unsigned subtraction would wrap.
    if (drive < RIS_MAX_DRIVES && ld->blocks_per_drive)
      reply[SUS_REBUILD_PERCENT + drive] =
          static_cast<u8>(left < ld->blocks_per_drive ? (ld->blocks_per_drive - left) * 100 / ld->blocks_per_drive : 0);
    reply[SUS_REBUILD_DRIVE] = drive;
    reply[SUS_REBUILD_DRIVE_2] = drive;
    put_le16(reply + SUS_REBUILD_DRIVE_16, drive);
  }

  u8 state = ld->volume_state;
  // These three states are reported as they are. For the others an abnormal volume state wins,
  // even in the original status, which skips the expand, parity and encryption states below.
  if (state != VOL_STATE_FAILED && state != VOL_STATE_WRONG_REPLACE && state != VOL_STATE_LOOSE_CABLE) {
    if (abnormal_volume_state) {
      state = VOL_STATE_NOT_AVAILABLE;
    } else if (!original) {
      if (expand_pending(unit)) {
        if (expand_running_for_unit(unit)) {
          state = VOL_STATE_EXPANDING;
          // The shift turns the unit's own blocks into 512-byte ones: with a shift of 3, 100
          // blocks left are reported as 800.
          left = expand_blocks_remaining() << ld->physical_block_shift;
          have_left = true;
        } else {
          state = VOL_STATE_NEEDS_EXPAND;
        }
      } else if (state == VOL_STATE_RPI_ONGOING || state == VOL_STATE_RPI_PENDING) {
        // Progress is compared as a position on the drive, so the end includes the unit's offset.
        // The drive furthest behind decides what is left.
        u64 end = ld->drive_offset + ld->blocks_per_drive;
        u64 least = RPI_find_least_drive_progress(unit, nullptr);
        left = least < end ? end - least : 0;
        have_left = true;
      } else {
        state = encryption_pseudo_unit_state(ld);
      }
    }
  }
  reply[SUS_UNIT_STATUS] = state;
  if (have_left) {
    put_le64(reply + SUS_BLOCKS_LEFT, left);
    put_le32(reply + SUS_BLOCKS_LEFT_U32, saturate32(left));
  }
}

// The member, replacement and spare maps.
void report_drives(u8* reply, const logical_data* ld) {
  status_maps m;
  u8* percent = reply + SUS_REBUILD_PERCENT;
  u8 paths = ld->redundant_path_flags;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 d = ld->drive_list[i];
    mark_by_state(&m, percent, d, ld->unit_drive_state[d]);
    bool present = d < RIS_MAX_DRIVES && drive_present(d);
    if (present && offline(d)) set_bit(&m.offline, d);
    if (present && short_of_paths(paths, d)) set_bit(&m.missing_path, d);
    // A drive mapped to itself has no replacement. If drive 9 stands in for drive 2, bit 9 is set
    // in the replacement map, and the byte at 843 + 9 and the word at 1072 + 18 both hold 2.
    u8 r = ld->spare_map[d];
    if (r == d) continue;
    u8 rs = ld->unit_drive_state[r];
    if (rs == DRIVE_FAILED) set_bit(&m.failed, r);
    if (rs == DRIVE_REBUILDING) set_bit(&m.rebuilding, r);
    set_bit(&m.replacement, r);
    if (r < RIS_MAX_DRIVES && drive_present(r) && short_of_paths(paths, r)) set_bit(&m.missing_path, r);
    if (r < RIS_MAX_DRIVES) {
      reply[SUS_REPLACED_8 + r] = d;
      put_le16(reply + SUS_REPLACED_16 + 2 * r, d);
    }
  }
  // Assigned spares are checked whether or not they stand in for a member. A missing one is
  // reported as failed, and its paths and offline state are not looked at.
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    if (!bitmap_test(ld->spare_bitmap, d)) continue;
    if (!drive_present(d)) {
      set_bit(&m.failed, d);
      continue;
    }
    if (short_of_paths(paths, d)) set_bit(&m.missing_path, d);
    if (offline(d)) set_bit(&m.offline, d);
  }
  put_map(reply, SUS_FAILED_MAP, m.failed);
  put_map(reply, SUS_FAILED_MAP_2, m.failed);
  put_map(reply, SUS_REBUILDING_MAP, m.rebuilding);
  put_map(reply, SUS_REBUILDING_MAP_2, m.rebuilding);
  put_map(reply, SUS_REPLACEMENT_MAP, m.replacement);
  put_map(reply, SUS_REPLACEMENT_MAP_2, m.replacement);
  put_map(reply, SUS_MISSING_PATH_MAP, m.missing_path);
  put_map(reply, SUS_MISSING_PATH_MAP_2, m.missing_path);
  put_map(reply, SUS_OFFLINE_MAP, m.offline);
}

void status_header(u8* reply) {
  static constexpr u16 kOffsets[] = {SUS_FAILED_MAP_2,  SUS_REBUILDING_MAP_2, SUS_REPLACEMENT_MAP_2, SUS_LATCH_WORDS_2,
                                     SUS_REPLACED_16,   SUS_REMAP_32,         SUS_REBUILD_PERCENT};
  // Seven 16-bit offsets fill 1004-1017, right up to the word at 1018, so the table cannot grow
  // without moving what follows.
  for (u32 i = 0; i < 7; ++i) put_le16(reply + SUS_OFFSETS + 2 * i, kOffsets[i]);
  put_le16(reply + SUS_WORD_1018, 32);
  put_le32(reply + SUS_LENGTH, SUS_REPLY_LENGTH);
  put_le16(reply + SUS_OFFSET_1024, SUS_MISSING_PATH_MAP_2);
  put_le32(reply + SUS_OFFSET_1044, SUS_FAILED_MAP_2);
  put_le32(reply + SUS_OFFSET_1048, SUS_OFFLINE_MAP);
}

void fill_status(u8* reply, u32 unit, const logical_data* ld, bool original) {
  reply[SUS_ENCRYPTION] = ld->uef;
  put_le16(reply + SUS_ZONES, ld->no_acc_yet_zones_read);
  put_le16(reply + SUS_ZONES + 2, ld->no_acc_yet_zones_write);
  report_progress(reply, unit, ld, original);
  reply[SUS_SPARE_STATUS] = ld->spare_status;
  // The flags are refreshed before they are copied, and before report_drives, which uses them to
  // decide whether drives short of a path are reported.
  update_logical_unit_redundant_path_flags(0, RIS_ANY_UNIT);
  reply[SUS_REDUNDANT_PATH] = ld->redundant_path_flags;
  report_drives(reply, ld);

  const u16* latch = ld->latch_bitmap;
  put_le16(reply + SUS_LATCH_WORDS, latch[0]);
  put_le16(reply + SUS_LATCH_WORDS + 2, latch[1]);
  put_le16(reply + SUS_LATCH_WORDS_2, latch[0]);
  put_le16(reply + SUS_LATCH_WORDS_2 + 2, latch[1]);
  // The array keeps its remap words per drive: each list position reports
  // the word of the drive it holds.
  const u16* remap = global_ris->array_config.remap_data;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u16 word = remap[ld->drive_list[i]];
    put_le16(reply + SUS_REMAP_128 + 2 * i, word);
    // The second table has room for 32 words only; a 33rd would overwrite the rebuild percentages
    // at 1200.
    if (i < 32) put_le16(reply + SUS_REMAP_32 + 2 * i, word);
  }

  const logical_unit* lu = get_logical_unit(unit);
  reply[SUS_LATCHED] = sldd[unit][0];
  reply[SUS_CTLR_FORCED] = unit_bit(global_ris->ctlr.unit_forced_failure, unit) ? 1 : 0;
  // The top bit marks the forced failure even when the abort reason is 0; without a forced failure
  // the reason is not reported.
  if (unit_bit(global_ris->array_config.forced_failure, unit))
    reply[SUS_ARRAY_FORCED] = static_cast<u8>(lu->expand_abort_reason | kArrayForced);
  reply[SUS_UNIT_FLAGS] = static_cast<u8>(ld->unit_flags | (erase_pending(unit) ? kErasePending : 0));
}

}  // namespace

// A unit not in use is still answered, not refused: the reply is zeros except for the BIOS unit
// and a label word of all ones.
u32 bmic_identify_logical_drive(logical_request* request) {
  identify_unit_reply reply{};
  u32 unit = request->unit;
  reply.bios_unit = bios_unit(unit);
  const logical_data* ld = bmic_unit_in_use(unit);
  if (!ld) {
    reply.label_word = 0xFFFFFFFFu;
  } else {
    const logical_unit* lu = get_logical_unit(unit);
    u32 shift = ld->physical_block_shift;
    // The record counts 512-byte blocks, the reply the unit's own: a shift of 3 gives a block size
    // of 4096 and turns 8000 blocks into 1000.
    reply.block_size = static_cast<u16>(512u << shift);
    reply.block_count = ld->blocks_on_volume >> shift;
    reply.blocks_u32 = saturate32(reply.block_count);
    vmk_Memcpy(reply.dpt, ld->dpt, sizeof reply.dpt);
    reply.fault_tolerance = ld->fault_tolerance;
    // The no-boot bit is added to the reply only; the record's flags stay as they are.
    reply.bios_flags = static_cast<u8>(ld->bios_flags | (cannot_boot(unit, ld->volume_state) ? BIOS_FLAG_NO_BOOT : 0));
    reply.label_word = lu->label_word;
    vmk_Memcpy(reply.volume_label, lu->label, sizeof reply.volume_label);
    vmk_Memcpy(reply.inquiry_vpd_page_83_id, ld->inquiry_vpd_page_83_id, sizeof reply.inquiry_vpd_page_83_id);
  }
  bmic_send(request, &reply, sizeof reply);
  return 1;
}

u32 bmic_sense_logical_drive_status(logical_request* request) {
  auto* reply = static_cast<u8*>(bmic_alloc(SUS_REPLY_LENGTH));
  status_header(reply);
  bool original = request->Command == BMIC_SENSE_ORIG_UNIT_STATUS;
  // Without a record the host still gets the full-length reply with its header, and the state says
  // the unit is unused.
  const logical_data* ld = bmic_unit_record(request->unit, original);
  if (ld)
    fill_status(reply, request->unit, ld, original);
  else
    reply[SUS_UNIT_STATUS] = VOL_STATE_UNUSED;
  bmic_send(request, reply, SUS_REPLY_LENGTH);
  bmic_free(reply);
  return 1;
}

u32 bmic_sense_mirror_drive_pair_info(logical_request* request) {
  const logical_data* ld = bmic_unit_in_use(request->unit);
  u8 ft = ld ? ld->fault_tolerance : 0;
  if (!ld || (ft != FT_RAID1 && ft != FT_RAID51 && ft != FT_NWAY)) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  u16 partner[32];
  // Each drive starts as its own partner, so one outside the unit reports its own number.
  for (u32 d = 0; d < 32; ++d) partner[d] = static_cast<u16>(d);
  u32 n = listed_drives(ld);
  auto pair = [&](u32 drive, u16 with) {
    if (drive < 32) partner[drive] = with;
  };
  if (ft == FT_NWAY) {
    u32 primary = ld->primary_drive_count;
    // Every copy in a mirror set reports the set's index, not a drive number. With 2 primary
    // drives and 3 copies, list positions 0, 2 and 4 report 0, and positions 1, 3 and 5 report 1.
    for (u32 i = 0; i < primary; ++i)
      for (u32 k = 0; k < ld->mirror_count && k * primary + i < n; ++k) pair(ld->drive_list[k * primary + i], static_cast<u16>(i));
  } else {
    // The second half of the list mirrors the first in the same order: in the list 4, 5, 6, 7,
    // drive 4 pairs with 6 and 5 with 7.
    for (u32 i = 0; i < n / 2; ++i) {
      pair(ld->drive_list[i], ld->drive_list[i + n / 2]);
      pair(ld->drive_list[i + n / 2], ld->drive_list[i]);
    }
  }
  u8 reply[MIRROR_PAIRS_REPLY_LENGTH] = {};
  // The second list takes 64 bytes from here and ends exactly at the reply's length of 588, so the
  // two constants must change together.
  constexpr u32 kSecondList = 524;
  for (u32 d = 0; d < 32; ++d) {
    put_le16(reply + 2 * d, partner[d]);
    put_le16(reply + kSecondList + 2 * d, partner[d]);
  }
  put_le16(reply + 512, kSecondList);
  put_le16(reply + 514, 32);
  put_le32(reply + 516, MIRROR_PAIRS_REPLY_LENGTH);
  put_le32(reply + 520, kSecondList);
  bmic_send(request, reply, sizeof reply);
  return 1;
}
