// Boxes (enclosures) that moved between power cycles: a configured box is
// known again by its management device's address wherever it is now
// numbered, and the drive positions of its bays follow it.
#include "encl/encl_services.h"
#include "kernel/vmk.h"
#include "pal/device_facts.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_services.h"
#include "ris/roaming.h"

namespace {

constexpr u8 kSesBehindExpanders = 3;
constexpr u8 kNoManagement = 0;
constexpr u32 kAddressBytes = 8;

u64 address_value(const u8* a) {
  u64 v = 0;
  for (u32 i = 0; i < kAddressBytes; ++i) v = v << 8 | a[i];
  return v;
}

}  // namespace

u32 ris_box_id_matches_exp_in_box(const ris_box_entry* box, const sas_enclosure_box* e) {
  if (!box || !e) return 0;
  for (u32 k = 0; k < 16; ++k) {
    u32 x = e->expander_index[k];
    const PALDeviceInfo_t* dev = x ? pal_device(x) : nullptr;
    if (!dev || !dev->InUse || dev->PALDeviceType != PAL_DEVICE_EXPANDER) continue;
    // The expander's own address, kept with each 32-bit half reversed.
    u8 own[kAddressBytes];
    for (u32 i = 0; i < 4; ++i) {
      own[i] = e->expander_sas_address[3 - i];
      own[4 + i] = e->expander_sas_address[7 - i];
    }
    if (box->flags & RIS_BOX_OWN_ADDRESS) {
      if ((dev->DevFlags & PAL_DEVFLAG_DIRECT) && vmk_Memcmp(own, box->sas_address, kAddressBytes) == 0) return 1;
      continue;
    }
    u8 address[kAddressBytes];
    pal_path_sas_address(x, PAL_API_GetDevicePath(x), address);
    if (vmk_Memcmp(address, box->sas_address, kAddressBytes) == 0) return 1;
    // Or the identifier, made into a box identifier the way expanders'
    // are (the enclosure handle giving the size of the address block), is
    // the expander's own address.
    const u64 own_value = address_value(own);
    if (own_value && PAL_API_GenerateBoxID(box->sas_address, e->enclosure_handle) == own_value) return 1;
  }
  return 0;
}

void GetDriveMoveMapFromBoxMvmnt(drive_ris_data* records) {
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) records[d].box_move_position = static_cast<u8>(d);
  if (!global_ris) return;
  for (u32 b = 0; b < RIS_BOXES; ++b) {
    const ris_box_entry& entry = global_ris->disk.box[b];
    if (!(entry.flags & RIS_BOX_IN_USE) || entry.management_kind != kSesBehindExpanders || !entry.sas_address[0])
      continue;
    u32 found = RIS_BOXES;
    for (u32 e = 0; e < RIS_BOXES && found == RIS_BOXES; ++e) {
      const sas_enclosure_box* enc = ris_enclosure(e);
      if (!enc || !enc->in_use) continue;
      bool kind = enc->protocol == kSesBehindExpanders ||
                  (enc->protocol == kNoManagement && enc->bay_count == entry.drive_count);
      if (kind && ris_box_id_matches_exp_in_box(&entry, enc)) found = e;
    }
    if (found == RIS_BOXES) continue;
    const sas_enclosure_box* enc = ris_enclosure(found);
    if (found == b && (enc->first_bay_index == entry.first_drive || !enc->bay_count)) continue;
    // Positions beyond the 32 drive slots name no drive: they are left out.
    for (u32 k = 0; k < entry.drive_count; ++k) {
      u32 now = enc->first_bay_index + k, was = entry.first_drive + k;
      if (now >= RIS_MAX_DRIVES || was >= RIS_MAX_DRIVES) continue;
      records[now].box_move_position = static_cast<u8>(was);
    }
  }
}
