// The device and box tables of the configuration image.
#include "encl/encl_services.h"
#include "ris/dev_tables.h"

#include "kernel/vmk.h"
#include "raid/raid.h"
#include "ris/membership.h"
#include "ris/ris_services.h"
#include "scsi/emulation_services.h"

namespace {

// Copies live device and enclosure state into the device and box tables of the configuration image
// in global_ris. The update calls rebuild one entry or all of them through the two fill helpers,
// while the clear calls drop a drive's presence or a whole box. Each public call does nothing
// while global_ris is null. The box entries are later compared with the attached enclosures to
// follow bays that moved.
constexpr u32 kSerialBytes = 20;
constexpr u32 kAllBoxes = 16;

void fill_device_entry(u32 slot) {
  ris_device_entry& e = global_ris->disk.device[slot];
  bool disk = drive_present(slot) != 0;
  bool other = !disk && non_disk_device_present(slot);
  // Has to come before the memset: it preserves the serial number and bay of a configured drive
  // that is missing.
  if (!disk && !other && configured(slot)) return;
  vmk_Memset(&e, 0, sizeof e);
  e.device_kind = PALDeviceType(slot);
  const drive_parms* f = drive_record(slot);
  // A device other than a disk is identified by its path's SAS address, stored in the
  // serial-number field.
  if (disk)
    vmk_Memcpy(e.serial_number, f->serial_number, kSerialBytes);
  else if (other)
    pal_path_sas_address(slot, PAL_API_GetDevicePath(slot), e.serial_number);
  e.box_index = f->box_index;
  e.phys_bay_in_box = f->phys_bay_in_box;
  if (configured(slot)) e.flags |= RIS_DEV_CONFIGURED;
  if (spared(slot)) e.flags |= RIS_DEV_SPARE;
  if (disk)
    e.flags |= RIS_DEV_DISK_PRESENT;
  else if (other)
    e.flags |= RIS_DEV_NON_DISK_PRESENT;
}

void fill_box_entry(u32 box) {
  ris_box_entry& b = global_ris->disk.box[box];
  vmk_Memset(&b, 0, sizeof b);
  const sas_enclosure_box* e = ris_enclosure(box);
  if (!e || !e->in_use) return;
  b.flags = RIS_BOX_IN_USE;
  if (e->second_flag) b.flags |= RIS_BOX_SECOND_FLAG;
  b.management_kind = e->protocol;
  b.enclosure_byte = e->enclosure_byte;
  b.port_name = e->port_id;
  b.index_on_port = e->box_on_port;
  // Without a management device the address stays zero, and GetDriveMoveMapFromBoxMvmnt skips such
  // a box.
  if (e->has_management_device) {
    if (e->management_is_direct_expander) {
      // The expander keeps its address with each 32-bit half reversed.
      for (u32 i = 0; i < 4; ++i) {
        b.sas_address[i] = e->expander_sas_address[3 - i];
        b.sas_address[4 + i] = e->expander_sas_address[7 - i];
      }
      // Makes ris_box_id_matches_exp_in_box compare the expander's own address instead of the one
      // from the path.
      b.flags |= RIS_BOX_OWN_ADDRESS;
    } else {
      pal_path_sas_address(e->active_sep, PAL_API_GetDevicePath(e->active_sep), b.sas_address);
    }
  }
  b.first_drive = e->first_bay_index;
  b.drive_count = e->bay_count;
}

}  // namespace

void update_dev_tbl_in_ris(u32 drive) {
  if (!global_ris) return;
  if (drive == RIS_NO_DRIVE) {
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) fill_device_entry(d);
  } else if (drive < RIS_MAX_DRIVES) {
    fill_device_entry(drive);
  }
}

void clear_dev_entry_in_ris(u32 drive) {
  if (!global_ris || drive >= RIS_MAX_DRIVES) return;
  ris_device_entry& e = global_ris->disk.device[drive];
  // Serial number, bay and the configured and spare flags stay as they were.
  e.flags = static_cast<u8>(e.flags & ~(RIS_DEV_DISK_PRESENT | RIS_DEV_NON_DISK_PRESENT));
}

void update_box_tbl_in_ris(u32 box) {
  if (!global_ris) return;
  if (box == kAllBoxes) {
    for (u32 b = 0; b < RIS_BOXES; ++b) fill_box_entry(b);
  } else if (box < RIS_BOXES) {
    fill_box_entry(box);
  }
}

void clear_box_entry_in_ris(u32 box) {
  if (global_ris && box < RIS_BOXES) vmk_Memset(&global_ris->disk.box[box], 0, sizeof(ris_box_entry));
}
