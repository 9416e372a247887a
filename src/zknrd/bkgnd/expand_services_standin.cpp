// Stand-in until the expand activity is built: an expand is pending for the
// units of the configuration's expand list, none has moved any data, and
// the layouts are not looked up apart from the unit records.
#include "bkgnd/expand_services.h"

#include "ris/ris.h"

u32 expand_pending(u32 unit) {
  if (!global_ris) return 0;
  if (unit == RIS_ANY_UNIT) return global_ris->array_config.expand_count != 0;
  return unit_in_expand_list(global_ris, unit);
}
logical_data* expand_old_logical_data(u32) { return nullptr; }
logical_data* expand_new_logical_data(u32) { return nullptr; }
u64 expand_blocks_converted(u32) { return 0; }
expand_progress_record xp{0xFFFFFFFFu};
