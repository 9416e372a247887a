// Stand-in until the RAID mappers are built: a mapped request is recorded and
// completed at once with the status a unit without a mapper gives (a
// failure), and the n-way zones follow the unit's size.
#include "raid/raid.h"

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

constexpr raid_api_row kStandinRow = {nullptr, standin_mapper, nullptr, nullptr, nullptr,
                                      nullptr, nullptr,        nullptr, nullptr, nullptr};

}  // namespace

raid_api_row raid_api[RAID_API_ROWS] = {kStandinRow, kStandinRow, kStandinRow, kStandinRow,
                                        kStandinRow, kStandinRow, kStandinRow};

u32 direct_mapper(logical_request* request, logical_data* unit) { return standin_mapper(request, unit); }

u16 map_lba_range_to_nwy_zones(logical_data* unit, u64 lba, u32 count) {
  if (!unit || count == 0) return 0;
  u32 bits = 0;
  for (u64 v = unit->blocks_on_volume; v; v >>= 1) ++bits;
  u32 shift = bits > 4 ? bits - 4 : 0;
  u64 first = lba >> shift;
  u64 last = (lba + count - 1) >> shift;
  u16 mask = 0;
  for (u64 z = first; z <= last && z < 16; ++z) mask = static_cast<u16>(mask | (1u << z));
  return mask;
}
