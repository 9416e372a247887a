// Stand-in until the background activities, the write cache, the cache
// module, the enclosures and the board's manufacturing data are built:
// controller facts are a table the tests fill, and no expand, surface scan
// or parity initialisation runs.
#include "bmic/bmic_services.h"

#include "ris/ris.h"
#include "scsi/sense.h"

namespace {

bmic_controller_facts facts;
u8 no_serial[16];

}  // namespace

u8 bios_drive_map_valid;
u8 bios_drive_map[BIOS_DRIVE_MAP_ENTRIES][10];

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
