// The parity strip of a failed parity write rebuilt sector by sector: each
// parity sector is the XOR of the same sector of the other members of the
// group, taken from the write about to put it on the drive when the writes
// that go with the parity hold one, else read from the drive (a member
// that cannot be read is made from the row's old data); the sector is then
// written to the parity drive. Runs in the ERROR task.
#include "cli/uart.h"
#include "core/wire.h"
#include "halapi/hal_dma.h"
#include "parse/error_task.h"
#include "project_marlow/lockup.h"
#include "raid/layout.h"
#include "raid/regeneration.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "tasks/complete_task.h"
#include "tasks/task.h"

namespace {


logical_data* unit_of(physical_request* r) {
  logical_request* l = r->logical;
  if (!l) return nullptr;
  return l->ld ? l->ld : get_logical_data(l->unit);
}

// The data a write of the row is about to put on `drive` at `block`. A
// parity write put first by the overwrite rule has the data writes that
// wait for it hanging off its `sequence`, not its own chain: a parity made
// without them would hold the old data the writes then overwrite.
bool pending_write(physical_request* failed, u8 drive, u64 block, u64* address) {
  physical_request* writes = failed->sequence;
  if (writes && writes != failed && is_block_in_write_sequence(drive, block, writes, address)) return true;
  return is_block_in_write_sequence(drive, block, failed, address) != 0;
}

}  // namespace

u32 regenerate_parity_sector_using_bow(physical_request* failed, logical_data* unit, u8 drive, u64 block) {
  u32 position = drive_from_physical_drive(drive, unit);
  if (position == LAYOUT_NOT_FOUND) {
    UART_Print("RPSUBOW: Didn't find drive in volume!!\n");
    FW_LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR, 0);
  }
  u32 n, p;
  layout_group_shape(unit, &n, &p);
  u32 first = position / n * n;
  u32 last = first + n < listed_drives(unit) ? first + n : listed_drives(unit);
  u32 lost = LAYOUT_NOT_FOUND;
  regen_zero_recovery_sector();
  for (u32 i = first; i < last; ++i) {
    if (i == position) continue;
    u8 m = unit->drive_list[i];
    u64 pending = 0;
    if (pending_write(failed, m, block, &pending)) {
      if (!regen_dma_move(reinterpret_cast<void*>(pending), recovery_buffer_address, BLOCK_BYTES, true)) {
        UART_Print("XOR DMA error. Status: %X\n", static_cast<u32>(HAL_STATUS_DMA_ERROR));
        FW_LOCKUP(LU_XOR_DMA_ERROR, 0);
      }
      continue;
    }
    u32 s = member_usable(unit, m) ? regen_read_sector(effective_drive(unit, m), block, 0, 1) : 4;
    if (s < 4) continue;
    // One member the row's writes leave alone may be unreadable: its
    // sector is made below from the rest of the row. A second is lost.
    if (lost != LAYOUT_NOT_FOUND || tasks_told_to_stop()) return s;
    lost = i;
  }
  if (lost == LAYOUT_NOT_FOUND) return 0;
  // The row's data writes wait for this parity write, so every drive of the
  // row, the parity drive with it, still holds the row as it was: the lost
  // sector is the XOR of all of them but its own, and it goes into the sum
  // the writes' new data is already in.
  for (u32 i = first; i < last; ++i) {
    if (i == lost) continue;
    u8 m = unit->drive_list[i];
    if (!member_usable(unit, m)) return 4;
    u32 s = regen_read_sector(effective_drive(unit, m), block, 0, 1);
    if (s >= 4) return s;
  }
  return 0;
}

void regen_parity_strip(physical_request* failed) {
  logical_data* unit = unit_of(failed);
  u8 drive = failed->drive;
  UART_Print("RPS: Regenerating parity, D%03u phys-strip=0x%llX\n", drive,
             static_cast<unsigned long long>(failed->block));
  u32 count = get_block_count(failed->cdb, failed->cdb_length);
  u32 status = unit && count ? 0 : 4;
  for (u32 i = 0; i < count && status < 4; ++i) {
    status = regenerate_parity_sector_using_bow(failed, unit, drive, failed->block + i);
    if (status < 4) status = regen_write_sector(failed->actual_drive, failed->block + i);
  }
  failed->driver_status = status < 4 ? 2 : 4;
  UART_Print("RPS: Status: %X\n", failed->driver_status);
}
