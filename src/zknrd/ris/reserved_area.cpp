// Reserved-area reads and writes.
#include "ris/reserved_area.h"

#include "cli/uart.h"
#include "core/internal_command.h"
#include "hal_marlow/i2c.h"
#include "raid/raid.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/ris_services.h"

namespace {

// The highest block address that a ten-byte command's 32-bit address field can carry.
constexpr u64 kTenByteLimit = 0xFFFFFFFFull;

u64 reserved_block(u32 drive, u64 offset) {
  const drive_parms* f = drive_record(drive);
  // The reserved area starts right after the usable blocks: with 1000 usable blocks, offset 207 is
  // block 1207.
  return (f ? f->usable_blocks : 0) + offset;
}

u8 send(u32 drive, u8 opcode, u64 offset, u32 length, const void* buffer, u32 piece_length, const void* piece,
        u8 wait, physical_request* request, logical_request* logical, u32 flags) {
  internal_command_desc d{};
  d.opcode = opcode;
  d.drive = static_cast<u16>(drive);
  // The first-piece flag follows from the piece length, so callers without a piece pass 0 and
  // null.
  d.flags = static_cast<u8>(flags | (piece_length ? ICMD_FIRST_PIECE : 0));
  d.wait = wait;
  d.lba = opcode == OP_TEST_UNIT_READY ? 0 : reserved_block(drive, offset);
  d.length = length;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.second_length = piece_length;
  d.piece = piece;
  d.logical = logical;
  d.physical = request;
  return static_cast<u8>(ris_drive_command(&d));
}

bool medium_error(const physical_request* r) {
  // The sense key is the low four bits of its byte, so the upper bits are masked off before
  // comparing.
  return r->driver_status == 4 && (r->iop_sense_key & 0x0F) == SENSE_MEDIUM_ERROR;
}

}  // namespace

bool dumb_hba_only_mode(void) { return (local_nvram_contents[332] & 0x08) != 0; }

u8 metadata_read(u32 drive, u64 offset, u32 length, void* buffer, physical_request* request, logical_request* logical,
                 u32 flags) {
  // The start block alone picks the opcode: 0xFFFFFFFF still goes out as a ten-byte read,
  // 0x100000000 needs the sixteen-byte one.
  u8 opcode = reserved_block(drive, offset) > kTenByteLimit ? OP_READ_16 : OP_READ_10;
  u8 status = 4;
  for (u32 tries = 0; tries < METADATA_TRIES; ++tries) {
    // Set anew on each try, so that every send starts with one outstanding command whatever the
    // try before left in the count.
    logical->physical_count = 1;
    status = send(drive, opcode, offset, length, buffer, 0, nullptr, 1, request, logical, flags | ICMD_DATA_IN);
    if (status <= DRIVER_STATUS_GOOD_MAX || !drive_present(drive) || request->iop_error == ADAPTER_STATUS_DEVICE_GONE ||
        medium_error(request))
      break;
  }
  return status;
}

u8 metadata_write(u32 drive, u64 offset, u32 length, const void* buffer, physical_request* request,
                  logical_request* logical, u32 flags) {
  if (dumb_hba_only_mode()) {
    UART_Print("RIS write requested (D%03u, offset %u) in dumb HBA mode - ignoring\n", drive, static_cast<u32>(offset));
    // Returns a good status, so callers carry on as if the data had been stored.
    return 0;
  }
  u8 opcode = reserved_block(drive, offset) > kTenByteLimit ? OP_WRITE_16 : OP_WRITE_10;
  u8 status = 4;
  for (u32 tries = 0; tries < METADATA_TRIES; ++tries) {
    logical->physical_count = 1;
    status = send(drive, opcode, offset, length, buffer, 0, nullptr, 1, request, logical, flags | ICMD_DATA_OUT);
    // Unlike a read, a write that ends in a medium error is tried again.
    if (status <= DRIVER_STATUS_GOOD_MAX || !drive_present(drive) || request->iop_error == ADAPTER_STATUS_DEVICE_GONE)
      break;
  }
  return status;
}

// Sends once and leaves physical_count alone. The caller sets it beforehand to the number of
// commands it queues, since each completion lowers it and the one that reaches zero wakes the
// sender. The outcome on the drive is found in the physical request afterwards.
u8 metadata_write_no_wait(u32 drive, u64 offset, u32 piece_length, const void* piece, u32 length, const void* buffer,
                          physical_request* request, logical_request* logical, u32 flags) {
  u8 opcode = reserved_block(drive, offset) > kTenByteLimit ? OP_WRITE_16 : OP_WRITE_10;
  return send(drive, opcode, offset, length, buffer, piece_length, piece, 0, request, logical, flags | ICMD_DATA_OUT);
}

u8 ris_test_unit_ready_no_wait(u32 drive, physical_request* request, logical_request* logical) {
  // With this opcode send uses block 0, so the offset passed here has no effect.
  return send(drive, OP_TEST_UNIT_READY, 0, 0, nullptr, 0, nullptr, 0, request, logical, 0);
}
