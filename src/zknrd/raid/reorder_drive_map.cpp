// The member order of a unit being created: drives are taken enclosure by
// enclosure, the enclosure with the fewest members first, so that a unit's
// consecutive members (and, over parity groups, each group's members) sit in
// different enclosures where the enclosures allow it.
#include "cli/uart.h"
#include "core/drive_params.h"
#include "raid/layout.h"
#include "ris/ris.h"

namespace {

constexpr u32 kBuckets = 17;       // boxes 0-15, then the drives of no box
constexpr u32 kNoBoxBucket = 16;
constexpr u8 kNoBox = 255;
constexpr u32 kBucketDrives = 32;

struct box_buckets {
  u8 drives[kBuckets][kBucketDrives];
  u32 count[kBuckets];
};

u32 bucket_of(u8 drive) {
  u8 box = drive < MAX_DRIVES && drive_params ? drive_params[drive].box_index : kNoBox;
  if (box == kNoBox || box >= kNoBoxBucket) return kNoBoxBucket;
  return box;
}

}  // namespace

void reorder_drive_map(logical_data* unit) {
  u32 members = unit->drive_count < sizeof unit->drive_list ? unit->drive_count : sizeof unit->drive_list;
  if (members == 0) return;
  box_buckets b{};
  for (u32 j = 0; j < members; ++j) {
    u32 k = bucket_of(unit->drive_list[j]);
    if (b.count[k] < kBucketDrives) b.drives[k][b.count[k]++] = unit->drive_list[j];
  }
  u32 boxes = 0;
  for (u32 k = 0; k < kBuckets; ++k) boxes += b.count[k] ? 1 : 0;

  u8 order[sizeof unit->drive_list];
  u32 placed = 0, smallest = 0;
  for (u32 round = 0; round < boxes; ++round) {
    u32 pick = kBuckets;
    for (u32 k = 0; k < kBuckets; ++k)
      if (b.count[k] && (pick == kBuckets || b.count[k] < b.count[pick])) pick = k;
    if (pick == kBuckets) {
      sob_error("reorder_drive_map encountered empty box.  Using default map.\n");
      return;
    }
    if (round == 0) smallest = b.count[pick];
    for (u32 i = 0; i < b.count[pick]; ++i) order[placed++] = b.drives[pick][i];
    b.count[pick] = 0;
  }
  // Drives beyond a full bucket (more than 32 in one box cannot happen with
  // 32 drive slots) would be lost here; keep the list as it was instead.
  if (placed != members) return;
  for (u32 j = 0; j < members; ++j) unit->drive_list[j] = order[j];

  if (unit->data_dist_mode != DIST_STRIPED_GROUPS) return;
  u32 groups = unit->parity_groups;
  if (groups == 0) return;
  if (smallest > static_cast<u32>(unit->parity_drives_per_group) * groups &&
      (groups < 2 || groups <= (unit->drive_count / boxes) / 2))
    return;
  // Deal the members across the groups: member j of group g is entry g + j x groups.
  u32 per_group = members / groups;
  for (u32 g = 0; g < groups; ++g)
    for (u32 j = 0; j < per_group; ++j) unit->drive_list[g * per_group + j] = order[g + j * groups];
}
