// Stand-in until the monitoring data are built: drive logs are counted as
// saved.
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_services_standin.h"

u32 standin_acl_saves;

u32 save_acl_data(u32, physical_request*, u32) {
  ++standin_acl_saves;
  return 0;
}
u8 io_path_failure_suppressed(void) { return 0; }
u8 io_path_save_deferred(void) { return 0; }
