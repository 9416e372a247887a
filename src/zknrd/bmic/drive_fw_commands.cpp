// The deferred drive-firmware commands. A piece command names its drive in
// the block field's top byte, this piece's number (from 1) in bits 8-15
// and the last piece's in bits 16-23; a piece is `count` bytes rounded up
// to whole blocks. The first piece of a transfer sets the piece length
// that places the last one, so a shorter last piece lands right after the
// others.
#include "bmic/drive_fw_commands.h"

#include "bkgnd/ddff.h"
#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_services.h"
#include "kernel/vmk.h"
#include "pal/palmgr.h"
#include "parse/ciss_parse.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "ris/reserved_area.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/io_path.h"

namespace {

// The remembered piece length of the transfer under way (bytes), one for
// writes and one for reads. Tools send one transfer at a time.
u32 remembered_write;
u32 remembered_read;

u32 piece_bytes(const logical_request* l) { return l->count ? (l->count + 511u) / 512u * 512u : 512u; }

bool usable_drive(u32 drive) { return drive < MAX_DRIVES && drive_present(drive); }

u32 refuse(logical_request* l, u8 status, u8 key, u8 asc) {
  scsi_fail_request(l, status, key, asc, 0);
  return 1;
}

// The piece's place in the record's room, in blocks; false for a piece
// number of 0 or above the last, a last piece after the first with no
// remembered length, or a piece past the room's end.
bool place_piece(const logical_request* l, u32* remembered, u32* offset) {
  const u32 piece = (l->block >> 8) & 0xFF, last = (l->block >> 16) & 0xFF;
  const u32 length = piece_bytes(l);
  if (piece == 0 || piece > last) return false;
  u32 step = length;
  if (piece == last) {
    if (piece > 1 && !*remembered) return false;
    if (piece > 1) step = *remembered;
  }
  const u64 at = static_cast<u64>(piece - 1) * (step / 512u);
  if (at + length / 512u > DDFF_AREA_BLOCKS) return false;
  if (piece == last)
    *remembered = 0;
  else if (piece == 1)
    *remembered = length;
  *offset = static_cast<u32>(at);
  return true;
}

}  // namespace

u32 bmic_write_deferred_update(logical_request* l) {
  const u32 drive = extract_drive_from_block(l);
  if (!usable_drive(drive)) return refuse(l, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, ASC_MEDIUM_NOT_PRESENT);
  // While the host-memory cache memory is taken the piece is refused as not
  // ready, before it counts as a piece of the transfer.
  if (memory_module == 2 && IoPathVars.host_cache_memory_busy)
    return refuse(l, LREQ_ERROR, SENSE_NOT_READY, ASC_NOT_READY);
  // A piece shorter than the count it names is the host's error, refused
  // before it counts as a piece of the transfer: zeros in place of what it
  // did not send would be staged on the drive.
  const u32 named = l->count ? l->count : 512u;
  if (bmic_host_bytes(l) < named) {
    UART_Print("WRITE_DRIVE_FW_UPDATE: the host sent %u bytes of a %u-byte piece\n", bmic_host_bytes(l), named);
    l->Status = LREQ_INVALID;
    return 1;
  }
  u32 offset = 0;
  if (!place_piece(l, &remembered_write, &offset))
    return refuse(l, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
  const u32 length = piece_bytes(l);
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, length));
  if (!buffer) {
    l->Status = LREQ_ERROR;
    return 1;
  }
  // What the host sent, and zeros up to the whole block.
  bmic_receive(l, buffer, length);
  if (ddff_write_expansion(buffer, drive, offset, length) > DRIVER_STATUS_GOOD_MAX) l->Status = LREQ_ERROR;
  __mem_free(MEM_POOL_SHRAM, buffer);
  return 1;
}

u32 bmic_read_deferred_update(logical_request* l) {
  const u32 drive = extract_drive_from_block(l);
  if (!usable_drive(drive)) return refuse(l, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, ASC_MEDIUM_NOT_PRESENT);
  u8* head = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, DDFF_HEAD_BYTES));
  if (!head) {
    l->Status = LREQ_ERROR;
    return 1;
  }
  u32 head_length = DDFF_HEAD_BYTES;
  const bool record = ddff_get_info(head, &head_length, drive, 0, 1) != 0;
  __mem_free(MEM_POOL_SHRAM, head);
  if (!record) return refuse(l, LREQ_ERROR, SENSE_ILLEGAL_REQUEST, ASC_RECORD_NOT_FOUND);
  u32 offset = 0;
  if (!place_piece(l, &remembered_read, &offset))
    return refuse(l, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
  const u32 length = piece_bytes(l);
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, length));
  if (!buffer) {
    l->Status = LREQ_ERROR;
    return 1;
  }
  if (ddff_read_expansion(buffer, drive, offset, length) <= DRIVER_STATUS_GOOD_MAX)
    bmic_send(l, buffer, length);
  else
    l->Status = LREQ_ERROR;
  __mem_free(MEM_POOL_SHRAM, buffer);
  return 1;
}

u32 bmic_set_deferred_update_status(logical_request* l) {
  u8 value[4] = {};
  // A shorter value would set a status the host did not send.
  if (!bmic_receive_all(l, value, sizeof value)) {
    l->Status = LREQ_INVALID;
    return 1;
  }
  ddff_set_status(l, extract_drive_from_block(l), 0, get_le32(value), nullptr, 0);
  return 1;
}

u32 bmic_sense_deferred_update_status(logical_request* l) {
  const bool available = (PALRoot[0].flags & PAL_ADAPTER_DEFERRED_UPDATE) != 0;
  if (!available || (local_nvram_contents[332] & 0x88) == 0x88)
    return refuse(l, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, ASC_MEDIUM_NOT_PRESENT);
  ddff_sense_status(l);
  return 1;
}
