// Stand-in until the RAID mappers are built: a mapped request is recorded and
// completed at once with the status a unit without a mapper gives (a
// failure), and no per-drive map is made.
#include "raid/level_operations.h"
#include "raid/mapper.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "tasks/complete_task.h"

u32 standin_mapped_count;
logical_request* standin_last_mapped;
u64 standin_last_mapped_block;
u32 standin_last_mapped_type;
u8 standin_mapper_status = 4;
void (*standin_mapper_hook)(logical_request*);

namespace {

u32 standin_mapper(logical_request* request, logical_data*) {
  standin_last_mapped_block = request->block;
  standin_last_mapped_type = request->request_type;
  standin_last_mapped = request;
  __atomic_add_fetch(&standin_mapped_count, 1, __ATOMIC_SEQ_CST);
  request->Status = standin_mapper_status;
  if (standin_mapper_hook) standin_mapper_hook(request);
  logical_request_complete(request);
  return 0;
}

}  // namespace

u8* no_req_multiblock_mapper(logical_data*, u64, u32) { return nullptr; }
u8* no_req_parity_mapper(logical_data*, u64, u32) { return nullptr; }
u32 multiblock_mapper_raid0(logical_request* request, logical_data* unit) { return standin_mapper(request, unit); }
u32 multiblock_mapper_raid1(logical_request* request, logical_data* unit) { return standin_mapper(request, unit); }
u32 parity_mapper(logical_request* request, logical_data* unit) { return standin_mapper(request, unit); }
u32 direct_mapper(logical_request* request, logical_data* unit) { return standin_mapper(request, unit); }
