// SENSE_CONFIG (0x50) and SENSE_ORIG_CONFIG (0x55): a unit's configuration
// in the buffer SET_CONFIG takes. The reply is built on its own: the
// set-configuration state of the last SET_CONFIG stays as it was.
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/config_commands.h"
#include "kernel/vmk.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "ris/ris_services.h"

namespace {

// Caps the writes to drive_list; a 33rd member would be left out of the list, though its number
// can still set a bit in the map.
constexpr u32 kListEntries = 32;

// Needs no unit record, so the reply carries its length and offsets even when the lookup finds
// none.
void fill_header(config_buffer* b) {
  b->buffer_length = CONFIG_BUFFER_SIZE;
  b->word260 = 32;
  b->word262 = 32;
  b->word264 = offsetof(config_buffer, drive_bitmap);
  b->ext_drive_map_offset = offsetof(config_buffer, drive_bitmap);
  b->ext_spare_map_offset = offsetof(config_buffer, spare_bitmap);
  b->drive_list_offset = offsetof(config_buffer, drive_list);
}

// Dereferences global_ris, so an image must be loaded. The controller's drive count and the expand
// flag come from the present state, whichever record ld points to.
void fill_unit(config_buffer* b, u32 unit, const logical_data* ld) {
  b->cfg_sig = ld->unit_identifier;
  b->split_cfg_sig = ld->split_signature;
  b->configured = 2;
  b->drive_type_mix = ld->drive_type_mix;
  b->data_dist_mode = ld->data_dist_mode;
  b->parity_groups = ld->parity_groups;
  b->sa_ctl = ld->sa_ctl;
  b->more_unit_flags = ld->more_unit_flags;
  b->drv_cnt_ctlr = global_ris->array_config.configured_drives;
  b->drv_cnt_unit = ld->drive_count;
  // With striped groups primary_drive_count covers one group, so it is multiplied: 8 drives in 2
  // groups of 3 data drives give 6 data and 2 parity drives.
  u32 data = ld->data_dist_mode == DIST_STRIPED_GROUPS ? ld->parity_groups * ld->primary_drive_count
                                                       : ld->primary_drive_count;
  b->drv_cnt_parity = static_cast<u16>(ld->drive_count - data);
  b->ft_mode = ld->fault_tolerance;
  vmk_Memcpy(b->dpt, ld->dpt, sizeof b->dpt);
  b->strip_size = ld->distribution_factor;
  b->field62 = ld->cfg_word0;
  b->field64 = ld->cfg_byte2;
  b->field65 = ld->cfg_byte14;
  vmk_Memcpy(b->field82, ld->buffer82, sizeof b->field82);
  b->offset_to_data_u64 = ld->drive_offset;
  b->offset_to_data_u32 = saturate32(ld->drive_offset);
  b->drv_cnt_bow = ld->drv_cnt_bow;
  b->parity_dist_mode = ld->parity_dist_mode;
  b->parity_shift_factor = ld->parity_shift_factor;
  b->bios_flags = ld->bios_flags;
  // The volume's size is kept in 512-byte blocks and reported in the unit's own: with shift 3,
  // 8000 blocks become 1000 of 4096 bytes. blocks_per_drive below is passed on unshifted.
  u32 shift = ld->physical_block_shift;
  b->blocks_u64 = ld->blocks_on_volume >> shift;
  b->blocks_u32 = saturate32(b->blocks_u64);
  b->block_size = static_cast<u16>(512u << shift);
  b->blocks_per_drive = ld->blocks_per_drive;
  b->blocks_per_drive_u32 = saturate32(ld->blocks_per_drive);

  u16 map[2] = {0, 0};
  u32 n = listed_drives(ld);
  for (u32 i = 0; i < n; ++i) {
    u8 d = ld->drive_list[i];
    // Drive 19 sets bit 3 of map[1]. A number of 32 or more has no bit in the two words but still
    // enters the list.
    if (d < 32) map[d / 16] = static_cast<u16>(map[d / 16] | 1u << (d % 16));
    if (i < kListEntries) b->drive_list[i] = d;
  }
  b->drive_map[0] = b->drive_bitmap[0] = map[0];
  b->drive_map[1] = b->drive_bitmap[1] = map[1];
  b->spare_map[0] = b->spare_bitmap[0] = ld->spare_bitmap[0];
  b->spare_map[1] = b->spare_bitmap[1] = ld->spare_bitmap[1];

  u8 flags = expand_pending(unit) ? CFG_SENSE_EXPAND_PENDING : 0;
  u32 stripe = parity_stripe_blocks(ld->fault_tolerance, ld->blocks_per_row, ld->drives_per_group,
                                    ld->primary_drive_count, ld->distribution_factor);
  if (stripe > max_safe_parity_stripe_blocks()) flags |= CFG_SENSE_STRIPE_UNSAFE;
  b->cfg_flags = flags;
}

}  // namespace

u32 bmic_sense_configuration(logical_request* request) {
  auto* b = static_cast<config_buffer*>(bmic_alloc(CONFIG_BUFFER_SIZE));
  fill_header(b);
  // The command code alone selects the record; everything after it is the same for both commands.
  const logical_data* ld = bmic_unit_record(request->unit, request->Command == BMIC_SENSE_ORIG_CONFIG);
  // Without a record the full-size buffer still goes out with just its header filled in, and no
  // error status is set here.
  if (ld) fill_unit(b, request->unit, ld);
  bmic_send(request, b, CONFIG_BUFFER_SIZE);
  bmic_free(b);
  return 1;
}
