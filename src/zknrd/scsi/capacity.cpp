// READ CAPACITY (10) and (16) of a volume: the last logical block and the
// block length, and in the 16-byte form the physical block exponent of the
// volume's drives.
#include "raid/raid.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "scsi/emulation.h"
#include "scsi/emulation_services.h"
#include "scsi/reply.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"

namespace {

constexpr u8 SA_READ_CAPACITY_16 = 0x10;
constexpr u32 LONG_REPLY = 32;

u64 logical_blocks(const logical_data* ld) { return ld->blocks_on_volume >> ld->physical_block_shift; }
u32 block_length(const logical_data* ld) { return 512u << ld->physical_block_shift; }

// The largest physical block exponent of the members present, each member
// taken through the spare map (the spare that stands in for it, or itself).
u8 largest_physical_block_shift(const logical_data* ld) {
  u8 largest = 0;
  u32 members = ld->drive_count < sizeof ld->drive_list ? ld->drive_count : sizeof ld->drive_list;
  for (u32 i = 0; i < members; ++i) {
    u8 drive = ld->spare_map[ld->drive_list[i]];
    if (!drive_present(drive)) continue;
    u8 shift = drive_physical_block_size_shift_factor(drive);
    if (shift > largest) largest = shift;
  }
  return largest & 0x0F;
}

}  // namespace

u32 scsi_ReadCapacity(logical_request* request) {
  if (scsi_to_controller(request)) return scsi_invalid_command(request);
  logical_data* ld = sanity_check_logical_unit(request);
  if (!ld) return 1;
  const u8* cdb = request->cdb;
  if ((cdb[8] & 0x01) || get_be32(cdb + 2) != 0) return scsi_illegal_request(request, 0x24);

  u64 blocks = logical_blocks(ld);
  u8 reply[8];
  put_be32(reply, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(blocks - 1));
  put_be32(reply + 4, block_length(ld));
  (void)scsi_send(request, reply, sizeof reply, 0);
  return 1;
}

u32 scsi_ServiceActionIn(logical_request* request) {
  if (scsi_to_controller(request)) return scsi_invalid_command(request);
  logical_data* ld = sanity_check_logical_unit(request);
  if (!ld) return 1;
  const u8* cdb = request->cdb;
  if ((cdb[1] & 0x1F) != SA_READ_CAPACITY_16) return scsi_illegal_request(request, 0x24);
  if ((cdb[14] & 0x01) || get_be64(cdb + 2) != 0) return scsi_illegal_request(request, 0x24);

  u8 reply[LONG_REPLY] = {};
  put_be64(reply, logical_blocks(ld) - 1);
  put_be32(reply + 8, block_length(ld));
  reply[13] = largest_physical_block_shift(ld);
  u32 allocation = get_be32(cdb + 10);
  u32 sent = allocation < LONG_REPLY ? allocation : LONG_REPLY;
  (void)scsi_send(request, reply, sent, 0);
  if (allocation > LONG_REPLY) scsi_set_underrun(request, allocation - LONG_REPLY);
  return 1;
}
