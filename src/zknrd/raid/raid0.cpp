// multiblock_mapper_raid0: raid_api slot 1 of RAID 0 units. A request is
// cut into chunks of d x 1024 blocks; each chunk is split over the data
// drives, one request per drive, consecutive rows of a drive merged into
// one request whose scatter-gather list strides over the other drives'
// strips.
#include "core/sg.h"
#include "raid/mapped_request.h"
#include "raid/raid_api.h"
#include "raid/level_operations.h"
#include "raid/schedule.h"
#include "resource/physical_request.h"
#include "tasks/request_type.h"
#include "ris/ris.h"

namespace {

// Builds and schedules one mapped chunk; returns its requests.
u32 schedule_chunk(const mapped_request* m, u64 block, u32 count, u32 sg_offset, logical_data* unit,
                   logical_request* request, u8 lock, u8 expand, bool last, u32 counted) {
  physical_request* built[MAPPED_DRIVES];
  for (u32 i = 0; i < m->drive_count; ++i) {
    const mapped_drive& e = m->drive_data[i];
    u64 at = m->one_stripe ? block + (e.sg_offset - sg_offset) : block;
    physical_request* p = build_physical_request(&e, at, unit, request, expand);
    if (!m->one_stripe) p->stripe_length = count;
    build_physical_sgl(p, &e, unit, request, m->one_stripe);
    build_cdb(request->Command, p, p->block, e.block_count, 0);
    built[i] = p;
  }
  if (last) end_piecewise_count(request, counted + m->drive_count);
  if (m->one_stripe) {
    for (u32 i = 0; i < m->drive_count; ++i) {
      built[i]->unlock_count = 1;
      built[i]->stripe_operation = expand;
      schedule_drive_request(built[i], lock);
    }
  } else if (m->drive_count) {
    for (u32 i = 0; i + 1 < m->drive_count; ++i) built[i]->next_request = built[i + 1];
    built[0]->unlock_count = static_cast<u8>(m->drive_count);
    built[0]->stripe_operation = expand;
    schedule_drive_request(built[0], lock);
  }
  return m->drive_count;
}

}  // namespace

u32 multiblock_mapper_raid0(logical_request* request, logical_data* unit) {
  if (request->count == 0) return complete_unmapped(request, 0);
  if (!striped_layout_usable(unit)) return complete_unmapped(request, LSTATUS_FAILED);
  u8 lock = striped_lock_flag(request);
  u8 expand = expand_flag_for(request, lock);
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  u32 chunk = d * CHUNK_BLOCKS_PER_DRIVE;
  begin_piecewise_count(request);
  u32 size = next_chunk(request->count, chunk, CHUNK_FIRST_TAIL);
  u64 block = request->block;
  u32 done = 0;
  u32 requests = 0;
  while (done < request->count) {
    mapped_request m;
    map_logical_request(&m, block, size, done, unit);
    bool last = done + size == request->count;
    requests += schedule_chunk(&m, block, size, done, unit, request, lock, expand, last, requests);
    block += size;
    done += size;
    size = next_chunk(request->count - done, chunk, d * CHUNK_TAIL_PER_DRIVE);
  }
  return 0;
}
