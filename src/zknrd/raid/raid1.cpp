// multiblock_mapper_raid1: raid_api slot 1 of RAID 1 (and 1+0) and n-way
// mirror units. Reads go to one copy, chosen by the read balancing (a large
// read is spread over the copies); writes go to every copy. Host writes may
// be staged in transfer memory first, so that every copy is written from the
// same snapshot of the host's data.
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "core/sg.h"
#include "core/wire.h"
#include "halapi/hal_dma.h"
#include "raid/level_operations.h"
#include "raid/mapped_request.h"
#include "raid/mirror_balance.h"
#include "raid/raid_api.h"
#include "raid/schedule.h"
#include "resource/physical_request.h"
#include "tasks/request_type.h"
#include "resource/xrram.h"
#include "ris/ris.h"

namespace {

constexpr u8 MSCF_STAGED_MIRROR_WRITES = 0x40;
constexpr u32 kCopyFromHostAsync = 68;

// The copies of one mapped entry: the request for the first copy, and
// behind it one clone per further copy (the chain runs first, last clone,
// ..., first clone). Returns the requests made.
u32 add_copies(physical_request* first, u32 position, logical_data* unit, u8 expand) {
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  u32 made = 0;
  for (u32 c = position + d; c < unit->drive_count; c += d) {
    physical_request* copy = clone_physical_request(first, unit->drive_list[c]);
    copy->sequence = expand ? copy : nullptr;
    copy->next_request = first->next_request;
    first->next_request = copy;
    ++made;
  }
  return made;
}

u32 read_position(const mapped_drive& e, const physical_request* p, logical_data* unit) {
  if (unit->drive_type_mix == 5 || unit->drive_type_mix == 6) return rr_load_balance(e.drive, unit);
  return hdd_load_balance(e.drive, p->block, e.block_count, unit);
}

// The request of entry i for its first copy; `host_list`: its data is the
// host's (else a staging buffer is given to it).
physical_request* build_entry(const mapped_request* m, u32 i, u64 block, u32 sg_offset, logical_data* unit,
                              logical_request* request, u8 expand, bool host_list) {
  const mapped_drive& e = m->drive_data[i];
  u64 at = m->one_stripe ? block + (e.sg_offset - sg_offset) : block;
  physical_request* p = build_physical_request(&e, at, unit, request, expand);
  if (host_list) build_physical_sgl(p, &e, unit, request, m->one_stripe);
  build_cdb(request->Command, p, p->block, e.block_count, 0);
  if (request->Command == MAP_COMMAND_READ) {
    p->drive = unit->drive_list[read_position(e, p, unit)];
    p->actual_drive = p->drive;
  }
  return p;
}

// Host data of the chunk copied into transfer memory, each entry's blocks
// in one run (an entry that spans rows gathers its strips), so that every
// request of every copy is one descriptor into the buffer.
void stage_chunk(physical_request* const* firsts, const mapped_request* m, u32 chunk, logical_data* unit,
                 logical_request* request) {
  xrram_descriptor* d = nullptr;
  u8* buffer = static_cast<u8*>(XRRAM_Alloc(chunk, &d, m->drive_count));
  u32 df = unit->distribution_factor ? unit->distribution_factor : 1u;
  u32 stride = (unit->primary_drive_count ? unit->primary_drive_count : 1u) * df;
  u32 run = 0;
  for (u32 i = 0; i < m->drive_count; ++i) {
    const mapped_drive& e = m->drive_data[i];
    u32 host = e.sg_offset;
    u32 piece = m->one_stripe ? e.block_count : e.initial_strip_offset;
    u32 put = 0;
    while (put < e.block_count) {
      if (piece > e.block_count - put) piece = e.block_count - put;
      MEM_SGHostCopy(request, reinterpret_cast<u64>(buffer + (run + put) * static_cast<u64>(BLOCK_BYTES)), piece * BLOCK_BYTES,
                     host * BLOCK_BYTES, kCopyFromHostAsync, as_dma_record(&firsts[0]->wcxc_transfer_status));
      put += piece;
      host += piece + (stride - df);
      piece = df;
    }
    set_transfer_buffer(firsts[i], buffer + run * static_cast<u64>(BLOCK_BYTES), e.block_count, d);
    run += e.block_count;
  }
}

// One mapped chunk, one request per entry (and copy), each scheduled alone.
u32 sched_one_stripe_raid1(const mapped_request* m, u64 block, logical_data* unit, logical_request* request,
                           u8 expand, u8 lock, u32 sg_offset, bool last, u32 counted) {
  physical_request* firsts[MAPPED_DRIVES];
  u32 made = 0;
  bool write = request->Command != MAP_COMMAND_READ;
  for (u32 i = 0; i < m->drive_count; ++i) {
    physical_request* p = build_entry(m, i, block, sg_offset, unit, request, expand, true);
    u32 copies = write ? add_copies(p, m->drive_data[i].drive, unit, expand) : 0;
    p->unlock_count = static_cast<u8>(1 + copies);
    p->stripe_operation = expand;
    firsts[i] = p;
    made += 1 + copies;
  }
  if (last) end_piecewise_count(request, counted + made);
  for (u32 i = 0; i < m->drive_count; ++i) schedule_drive_request(firsts[i], lock);
  return made;
}

// One mapped chunk as one chain, scheduled through its first request.
u32 sched_multi_stripe_raid1(const mapped_request* m, u64 block, logical_data* unit, logical_request* request,
                             u8 expand, u32 chunk, u8 lock, u32 sg_offset, bool staging, bool last, u32 counted) {
  physical_request* firsts[MAPPED_DRIVES];
  bool write = request->Command != MAP_COMMAND_READ;
  for (u32 i = 0; i < m->drive_count; ++i) {
    firsts[i] = build_entry(m, i, block, sg_offset, unit, request, expand, !staging);
    // The chain holds one lock, over the whole chunk: every request of it
    // names that range, whichever request ends last gives it back. (A staged
    // chunk that lies in one row comes here too, where each entry would
    // otherwise name its own piece and its end would find no lock.)
    firsts[i]->stripe = block;
    firsts[i]->stripe_length = chunk;
  }
  if (staging) stage_chunk(firsts, m, chunk, unit, request);
  u32 made = 0;
  physical_request* tail = nullptr;
  for (u32 i = 0; i < m->drive_count; ++i) {
    physical_request* p = firsts[i];
    if (tail) tail->next_request = p;
    made += 1 + (write ? add_copies(p, m->drive_data[i].drive, unit, expand) : 0);
    for (tail = p; tail->next_request; tail = tail->next_request) {
    }
  }
  if (!m->drive_count) return 0;
  firsts[0]->unlock_count = static_cast<u8>(made);
  firsts[0]->stripe_operation = expand;
  if (last) end_piecewise_count(request, counted + made);
  schedule_drive_request(firsts[0], lock);
  return made;
}

// How a mirror request's chunks are built.
struct raid1_how {
  u8 lock;
  u8 expand;
  bool one_stripe_allowed;
  bool staging;
};

u32 schedule_mirror_chunk(const map_chunk* c, logical_request* request, logical_data* unit, const void* how) {
  const auto* h = static_cast<const raid1_how*>(how);
  if (h->one_stripe_allowed && c->mapped.one_stripe)
    return sched_one_stripe_raid1(&c->mapped, c->block, unit, request, h->expand, h->lock, c->sg_offset, c->last,
                                  c->counted);
  return sched_multi_stripe_raid1(&c->mapped, c->block, unit, request, h->expand, c->count, h->lock, c->sg_offset,
                                  h->staging, c->last, c->counted);
}

}  // namespace

u32 multiblock_mapper_raid1(logical_request* request, logical_data* unit) {
  if (request->count == 0) return complete_unmapped(request, 0);
  if (!striped_layout_usable(unit)) return complete_unmapped(request, LSTATUS_FAILED);
  raid1_how how{};
  how.lock = request_takes_no_lock(request) ? 0 : 1;
  bool read = request->Command == MAP_COMMAND_READ;
  how.expand = read ? expand_flag_for(request, how.lock) : how.lock;
  how.one_stripe_allowed = true;
  u32 copies = unit->mirror_count ? unit->mirror_count : 1u;
  u32 size = request->count;
  if (read) {
    // A large read is spread over the copies.
    if (request->count > unit->blocks_per_row && request->count / copies) size = request->count / copies;
  } else if ((request->request_type & RT_MAP_HOST_BY_PROCESSOR) && global_ris &&
             (global_ris->ctlr.mscf & MSCF_STAGED_MIRROR_WRITES)) {
    how.staging = true;
    how.one_stripe_allowed = false;
    if (size > max_safe_parity_stripe_blocks()) size = max_safe_parity_stripe_blocks();
  }
  u32 most = unit->primary_drive_count * CHUNK_BLOCKS_PER_DRIVE;
  if (size > most + CHUNK_FIRST_TAIL) size = most;
  map_chunks(request, unit, size, schedule_mirror_chunk, &how);
  return 0;
}
