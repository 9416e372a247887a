// Stand-in until the configuration image is built: volume records come from
// a table the tests fill, saving only counts, nothing is restarted or
// activated, and failing a drive is only recorded.
#include "ris/volume_standin.h"

#include "parse/event_log.h"
#include "resource/logical_request.h"

logical_data standin_units[MAX_LOGICAL_UNITS];
u8 standin_drive_cfg_flags;
u8 standin_cache_cfg_flags;
u8 standin_volumes_present;
u32 standin_save_ris_count;

logical_data* get_logical_data(u32 unit) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS) return nullptr;
  return &standin_units[unit];
}

logical_data* logical_request_to_logical_data(logical_request* request) {
  return request ? get_logical_data(request->unit) : nullptr;
}

u8 encryption_pseudo_unit_state(u32 unit) {
  const logical_data* ld = get_logical_data(unit);
  return ld ? ld->volume_state : u8{VOL_STATE_UNUSED};
}

u8 controller_drive_cfg_flags(void) { return global_ris ? standin_drive_cfg_flags : 0; }
u8 controller_cache_cfg_flags(void) { return global_ris ? standin_cache_cfg_flags : 0; }
u8 configuration_volumes_present(void) { return global_ris ? standin_volumes_present : 0; }
void save_ris(void) { __atomic_add_fetch(&standin_save_ris_count, 1, __ATOMIC_RELAXED); }
void ris_restart(void) {}
void chkblk_restart(void) {}
void service_activate_spare(void) {}
u32 standin_failed_drives;
u32 standin_fail_reason;
void fail_drive(u32 drive, void*, u32 reason) {
  if (drive < 32) __atomic_or_fetch(&standin_failed_drives, 1u << drive, __ATOMIC_SEQ_CST);
  standin_fail_reason = reason;
}
void parse_factory_nvram_data(u32, const u8*) {}

namespace {
// What global_ris points at while the stand-in configuration is loaded.
alignas(8) u8 standin_image[64];
}  // namespace

void standin_set_configuration_loaded(bool loaded) {
  global_ris = loaded ? reinterpret_cast<ris_image*>(standin_image) : nullptr;
  // A loaded configuration brings its saved event log: the host reads it
  // from the oldest entry.
  if (loaded) get_oldest_event();
}
