// Stand-in until direct device access is built: a request to a physical
// device is answered as an invalid command.
#include "parse/host_services.h"

#include "scsi/sense.h"

u32 standin_direct_access_count;

u32 direct_scsi_access(logical_request* request) {
  __atomic_add_fetch(&standin_direct_access_count, 1, __ATOMIC_SEQ_CST);
  return scsi_invalid_command(request);
}
