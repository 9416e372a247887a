// Stand-in until the write cache and its module are built: no cache board,
// no batteries; the cache's copy of the update counter and its
// configuration signature are what the tests set.
#include "ris/ris_services_standin.h"

u8 cache_stale;
u8 standin_cache_batteries_left_on;
u8 standin_cache_signature_matches = 1;
u32 standin_cache_config_counter;
u8 standin_cache_config_counter_readable = 1;
u8 standin_cache_flush_errors;
u8 standin_cache_hba_disabled;
u32 standin_cache_dirty_lines;

u32 cache_read_config_update_counter(u32* counter) {
  *counter = standin_cache_config_counter;
  return standin_cache_config_counter_readable ? 0 : 1;
}
void cache_write_config_update_counter(u32 counter) { standin_cache_config_counter = counter; }
u8 cache_batteries_left_on(void) { return standin_cache_batteries_left_on; }
u8 cache_battery_fitted(void) { return 0; }
u8 cache_brownout_restore_pending(void) { return 0; }
u8 cache_config_counter_kept(void) { return 1; }
u8 flash_backed_data_pending(void) { return 0; }
u32 configuration_sig_match(void) { return standin_cache_signature_matches; }
u32 cache_flush_errors(void) { return standin_cache_flush_errors; }
void reset_flush_errors(void) { standin_cache_flush_errors = 0; }
void cache_disable_for_hba_mode(void) { standin_cache_hba_disabled = 1; }
u32 cache_dirty_lines(void) { return standin_cache_dirty_lines; }
