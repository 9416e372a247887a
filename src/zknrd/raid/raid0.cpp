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

// The two flags of a RAID 0 request's chains.
struct raid0_flags {
  u8 lock;
  u8 expand;
};

// Builds and schedules one mapped chunk: one request per drive, each alone
// when the chunk lies in one row, else one chain.
u32 schedule_chunk(const map_chunk* c, logical_request* request, logical_data* unit, const void* how) {
  const auto* f = static_cast<const raid0_flags*>(how);
  const mapped_request* m = &c->mapped;
  physical_request* built[MAPPED_DRIVES];
  for (u32 i = 0; i < m->drive_count; ++i) {
    const mapped_drive& e = m->drive_data[i];
    u64 at = m->one_stripe ? c->block + (e.sg_offset - c->sg_offset) : c->block;
    physical_request* p = build_physical_request(&e, at, unit, request, f->expand);
    if (!m->one_stripe) p->stripe_length = c->count;
    build_physical_sgl(p, &e, unit, request, m->one_stripe);
    build_cdb(request->Command, p, p->block, e.block_count, 0);
    built[i] = p;
  }
  if (c->last) end_piecewise_count(request, c->counted + m->drive_count);
  if (m->one_stripe) {
    for (u32 i = 0; i < m->drive_count; ++i) {
      built[i]->unlock_count = 1;
      built[i]->stripe_operation = f->expand;
      schedule_drive_request(built[i], f->lock);
    }
  } else if (m->drive_count) {
    for (u32 i = 0; i + 1 < m->drive_count; ++i) built[i]->next_request = built[i + 1];
    built[0]->unlock_count = static_cast<u8>(m->drive_count);
    built[0]->stripe_operation = f->expand;
    schedule_drive_request(built[0], f->lock);
  }
  return m->drive_count;
}

}  // namespace

u32 multiblock_mapper_raid0(logical_request* request, logical_data* unit) {
  if (request->count == 0) return complete_unmapped(request, 0);
  if (!striped_layout_usable(unit)) return complete_unmapped(request, LSTATUS_FAILED);
  raid0_flags flags;
  flags.lock = striped_lock_flag(request);
  flags.expand = expand_flag_for(request, flags.lock);
  u32 chunk = unit->primary_drive_count * CHUNK_BLOCKS_PER_DRIVE;
  map_chunks(request, unit, next_chunk(request->count, chunk, CHUNK_FIRST_TAIL), schedule_chunk, &flags);
  return 0;
}
