// direct_mapper: units whose members are used one after another ("0-D"),
// and their mirrored form ("1-D"), whose writes also go to each member's
// partner in the second half.
#include "core/sg.h"
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "raid/mapper.h"
#include "raid/schedule.h"
#include "resource/physical_request.h"
#include "tasks/request_type.h"
#include "ris/ris.h"

namespace {

constexpr u32 kMostPieces = 32;

// Members that hold data: the first copy of a mirrored unit.
u32 data_members(const logical_data* unit) {
  if (unit->fault_tolerance == FT_RAID1 && unit->primary_drive_count && unit->primary_drive_count < unit->drive_count)
    return unit->primary_drive_count;
  return unit->drive_count;
}

}  // namespace

u32 direct_mapper(logical_request* request, logical_data* unit) {
  if (request->count == 0) return complete_unmapped(request, 0);
  u32 members = data_members(unit);
  u64 per_drive = unit->blocks_per_drive;
  // A range beyond the last member cannot be mapped: it fails whole rather
  // than being served in part.
  if (per_drive == 0 || members == 0 || members > kMostPieces || request->block / per_drive >= members ||
      request->count > static_cast<u64>(members) * per_drive - request->block)
    return complete_unmapped(request, LSTATUS_FAILED);

  u8 lock = striped_lock_flag(request);
  u8 expand = expand_flag_for(request, lock);
  bool mirrored = unit->fault_tolerance == FT_RAID1 && request->Command != MAP_COMMAND_READ && members < unit->drive_count;
  u32 member = static_cast<u32>(request->block / per_drive);
  u64 offset = request->block % per_drive;
  u32 left = request->count;
  u32 done = 0;
  u32 requests = 0;
  // A member's piece may be cut further to what the drive adapter takes, so
  // the pieces are scheduled as they are built, the count closed at the end.
  begin_piecewise_count(request);
  while (left) {
    u64 room = per_drive - offset;
    u32 piece = room < left ? static_cast<u32>(room) : left;
    piece = blocks_within_adapter(request, done, piece);
    mapped_drive entry{member, offset, piece, done, piece};
    physical_request* p = build_physical_request(&entry, offset, unit, request, expand);
    build_physical_sgl(p, &entry, unit, request, 1);
    build_cdb(request->Command, p, p->block, piece, 0);
    p->unlock_count = 1;
    p->stripe_operation = expand;
    ++requests;
    if (mirrored) {
      physical_request* copy = clone_physical_request(p, unit->drive_list[member + members]);
      copy->sequence = expand ? copy : nullptr;
      p->next_request = copy;
      p->unlock_count = 2;
      ++requests;
    }
    schedule_drive_request(p, lock);
    left -= piece;
    done += piece;
    offset += piece;
    if (offset == per_drive) {
      ++member;
      offset = 0;
    }
  }
  end_piecewise_count(request, requests);
  return 0;
}
