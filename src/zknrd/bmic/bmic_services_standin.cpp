// Stand-in until the drive records, the RAID engine's layout services, the
// background activities, the write cache, the cache module and the board's
// manufacturing data are built: drive and controller facts are tables the
// tests fill, no expand, surface scan or parity initialisation runs, the
// layout keeps the list as given, and GET_RAID_LAYOUT_MAP is an empty row.
#include "bmic/bmic_services.h"

#include "ris/ris.h"
#include "scsi/sense.h"

namespace {

bmic_drive_fields drives[RIS_MAX_DRIVES];
bmic_controller_facts facts;
u8 no_serial[16];

}  // namespace

u8 bios_drive_map_valid;
u8 bios_drive_map[BIOS_DRIVE_MAP_ENTRIES][10];

bmic_drive_fields* bmic_drive(u32 drive) { return drive < RIS_MAX_DRIVES ? &drives[drive] : nullptr; }

u32 parity_stripe_blocks(u8 code, u32 base, u8 a, u8 b, u16 distribution_factor) {
  switch (code) {
    case 1:
    case 3:
    case 4:
    case 5:
      return static_cast<u32>(a - b) * distribution_factor + base;
    case 0:
    case 2:
    case 6:
    case 128:
      return 0;
    default:
      return 0xFFFFFFFFu;
  }
}
u32 max_safe_parity_stripe_blocks(void) { return 8192; }
void reorder_drive_map(logical_data*) {}
void init_nwy_zone(logical_data*) {}

const char* volume_state_ascii(u32 code) {
  static const char* const names[] = {
      "OK",          "FAILED",         "UNUSED",          "DEGRADED",        "NEEDS_REBUILD",
      "REBUILDING",  "WRONG_REPLACE",  "LOOSE_CABLE",     "OVERHEATING",     "OVERHEATED",
      "EXPANDING",   "NOT_AVAILABLE",  "NEEDS_EXPAND",    "SCSI_ID_CONFLICT", "EJECTED",
      "ERASING",     "RESERVED",       "NEEDS_PS_REBUILD", "RPI_ONGOING",    "RPI_PENDING",
      "NEED_CRYPTO_KEY", "PLAINTEXT_LOCKOUT", "PLAINTEXT_MIGRATING", "CRYPTO_REKEYING",
      "CIPHERTEXT_LOCKOUT",
  };
  return code < sizeof names / sizeof names[0] ? names[code] : "INVALID";
}

u32 bmic_get_raid_layout_map(logical_request* request) { return scsi_invalid_command(request); }

void expand_abort(u32, u32) {}
u32 valid_disk_expansion(u32) { return 1; }
u32 expand_running_for_unit(u32) { return 0; }
u64 expand_blocks_remaining(void) { return 0; }
void surface_restart(void) {}
void surface_reinitialize(logical_data* unit) {
  unit->sa_ctl = static_cast<u8>(unit->sa_ctl | 0x40);
  unit->srf = static_cast<u8>(unit->srf & ~0x01);
  unit->surface_scan_point = unit->drive_offset;
}
void RPI_delete_unit(u32) {}
void RPI_handle_unit_request(u32) {}
u64 RPI_find_least_drive_progress(u32, u64* out) {
  if (out) *out = ~0ull;
  return ~0ull;
}

void invalidate_cache_for_volume(u32) {}
void initialize_cache(void) {}
void write_config_signature(void) {}

bmic_controller_facts* bmic_controller(void) { return &facts; }
u32 diag_data_retention_testing(void) { return 0; }
const u8* cache_module_serial_number(void) { return no_serial; }

u8 get_box_on_port(u32, u32) { return 0; }
