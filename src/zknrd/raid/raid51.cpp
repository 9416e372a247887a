// RAID 5+1: a RAID 5 of one half of the members, mirrored on the other
// half. The parity mapper builds a row's requests for the first half; here
// its reads are steered to whichever copy is less busy and its writes are
// copied for the members at the same positions of the other half.
#include "core/wire.h"
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "raid/mapper.h"
#include "raid/mirror_balance.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "tasks/io_path.h"

namespace {

constexpr u32 kStickySlack = 3;  // a drive that read the block before keeps it unless this much busier
constexpr u32 kWalkLimit = 64;   // chain heads followed at most

}  // namespace

u8 drive_to_mirror_read(u8 drive, u64 block, u8 update, logical_data* unit) {
  u8 mirror = drive_to_mirror_without_spare(drive, unit);
  if (mirror == LAYOUT_NO_DRIVE) return drive;
  u32 options = IoPathVars.diags_options;
  u8 chosen;
  if (options & DIAGS_READ_SECOND_COPY) {
    chosen = mirror;
  } else if (options & DIAGS_READ_FIRST_COPY) {
    chosen = drive;
  } else {
    u32 mine = balance_load(effective_drive(unit, drive));
    u32 theirs = balance_load(effective_drive(unit, mirror));
    if (block == last_r1_read_block[drive % BALANCE_DRIVES])
      chosen = mine >= theirs + kStickySlack ? mirror : drive;
    else if (block == last_r1_read_block[mirror % BALANCE_DRIVES])
      chosen = mine + kStickySlack <= theirs ? drive : mirror;
    else
      chosen = mine < theirs || (mine == theirs && block <= r1_average_lba[drive % BALANCE_DRIVES]) ? drive : mirror;
  }
  if (!(options & DIAGS_ANY_DRIVE_STATE) && !member_usable(unit, chosen)) chosen = chosen == drive ? mirror : drive;
  if (update) last_r1_read_block[chosen % BALANCE_DRIVES] = block;
  return chosen;
}

u32 convert_requests_r5_to_r51(physical_request* first, logical_data* unit, u8 expand) {
  u32 added = 0;
  physical_request* chain = first;
  for (u32 walked = 0; chain && walked < kWalkLimit; ++walked) {
    for (physical_request* r = chain; r;) {
      physical_request* next = r->next_request;
      if (r->operation_type != DISK_OPERATION) {
        r = next;
        continue;
      }
      if (scsi_is_read(r->cdb[0])) {
        r->drive = drive_to_mirror_read(r->drive, 0, 1, unit);
        r->actual_drive = r->drive;
        r = next;
        continue;
      }
      u8 mirror = drive_to_mirror_without_spare(r->drive, unit);
      if (mirror != LAYOUT_NO_DRIVE) {
        physical_request* copy = clone_physical_request(r, mirror);
        copy->parity_drive = drive_to_mirror_without_spare(r->parity_drive, unit);
        copy->next_request = next;
        r->next_request = copy;
        if (expand) {
          copy->sequence = copy;
          ++first->unlock_count;
        }
        ++added;
      }
      r = next;
    }
    // On to the chain that the members' count-down starts.
    physical_request* head = chain->sequence;
    if (!head || head == chain) break;
    chain = head;
  }
  return added;
}
