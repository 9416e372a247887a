// Stand-in until the cache commands are built: flushing the cache is only
// counted; the flush leaves the status the tests choose.
#include "resource/logical_request.h"
#include "scsi/emulation_services_standin.h"

u32 standin_cache_flushes;
u8 standin_cache_flush_status;

u32 bmic_flush_dirty_cache_buffers(logical_request* request) {
  __atomic_add_fetch(&standin_cache_flushes, 1, __ATOMIC_SEQ_CST);
  request->Status = standin_cache_flush_status;
  return 1;
}
