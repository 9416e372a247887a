// raid_api slots 3 and 4 of the redundant levels: a failed drive request,
// or one sector, recovered from the unit's redundancy. Mirrors read another
// copy of the position; parity units (RAID 4, 5 and 5+1) XOR the same range
// of the other members of the failed drive's group. A RAID 5+1 unit first
// reads the mirror copy in the other half, and its XOR runs over the failed
// drive's own half only (an XOR over both halves would give nothing back but
// the failed strip's mirror, which was just found unreadable).
//
// Runs in the ERROR task with the regen_request records and the recovery
// buffers of parse/error_task.h, one regeneration at a time.
#include "cli/uart.h"
#include "raid/waiting_units.h"
#include "core/host_copy.h"
#include "core/drive_params.h"
#include "core/sg.h"
#include "core/wire.h"
#include "halapi/hal_dma.h"
#include "resource/mem.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "parse/error_task.h"
#include "project_marlow/lockup.h"
#include "raid/layout.h"
#include "raid/level_operations.h"
#include "raid/mapped_request.h"
#include "raid/regeneration.h"
#include "resource/physical_request.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/vol_state.h"
#include "tasks/task.h"

namespace {

constexpr u8 STATUS_RECOVERED = 2;
constexpr u32 RT_REGENERATION = 0x800;  // request_type bit 11

u32 xor_path_uses;

// Prepares regen_request entry `slot` as an internal request of
// recover_logical aimed at `drive`: a copy of `model` (its transfer and
// CDB), or, without one, a read of `count` blocks at `block` into `buffer`.
physical_request* regen_entry(u32 slot, const physical_request* model, u8 drive, u64 block, u32 count, void* buffer,
                              u32 unit_number, logical_data* unit) {
  physical_request* r = regen_request[slot];
  if (model) {
    copy_request_for_drive(r, model, drive);
    // The failed request keeps its own buffer and list; the copy only uses them.
    r->physical_transfer.buffer_index = nullptr;
    if (model->physical_transfer.sg_ptr == model->physical_transfer.sg || !model->physical_transfer.sg_ptr)
      r->physical_transfer.sg_ptr = r->physical_transfer.sg;
    r->physical_transfer.PAL_sg_ptr = nullptr;
  } else {
    vmk_Memset(r, 0, sizeof *r);
    set_transfer_buffer(r, buffer, count, nullptr);
    build_cdb(0x28, r, block, count, 0);
    r->block = block;
    r->drive = drive;
    r->actual_drive = drive;
  }
  r->originator_code = ORIG_INTERNAL_COMMAND;
  r->operation_type = DISK_OPERATION;
  r->logical = recover_logical;
  r->driver_status = 0;
  r->xor_read = 0;
  r->xor_multiply_count = 0;
  r->retry_count = 0;
  r->stripe_operation = 0;
  r->unlock_count = 0;
  logical_request* l = recover_logical;
  l->unit = static_cast<u8>(unit_number);
  l->request_type |= RT_REGENERATION;
  l->ld = unit;
  l->wake_id = static_cast<u16>(current_task_id());
  return r;
}

// Sends the first `count` regen_request entries (already prepared) and
// waits for them; the worst driver status, 4 when the stop ended the wait.
u8 run_entries(u32 count) {
  recover_logical->physical_count = count;
  for (u32 i = 0; i + 1 < count; ++i) regen_request[i]->next_request = regen_request[i + 1];
  regen_request[count - 1]->next_request = nullptr;
  if (!regen_send_and_wait(regen_request[0], 0)) return 4;
  u8 worst = 0;
  for (u32 i = 0; i < count; ++i) {
    physical_request* r = regen_request[i];
    if (r->driver_status > worst) worst = r->driver_status;
    // The adapter's list copy of a long transfer is the entry's own.
    if (r->physical_transfer.PAL_sg_ptr) {
      __mem_free(MEM_POOL_SHRAM, r->physical_transfer.PAL_sg_ptr);
      r->physical_transfer.PAL_sg_ptr = nullptr;
    }
  }
  return worst;
}

// One copy of the failed read from `drive`, tried twice while it stays OK.
bool read_copy(physical_request* failed, u8 drive, u32 unit_number, logical_data* unit) {
  // After a stop an entry may still be out: none is prepared again.
  for (u32 attempt = 0; attempt < 2 && unit->unit_drive_state[drive] == DRIVE_OK && !tasks_told_to_stop();
       ++attempt) {
    regen_entry(0, failed, drive, 0, 0, nullptr, unit_number, unit);
    if (run_entries(1) < 3) return true;
  }
  return false;
}

bool in_range(const logical_data* unit, u64 block) {
  return block >= unit->drive_offset && block - unit->drive_offset < unit->blocks_per_drive;
}

}  // namespace

bool parity_group_others(const logical_data* unit, u8 failed_drive, u8* drives, u32* count) {
  u32 position = drive_from_physical_drive(failed_drive, unit);
  if (position == LAYOUT_NOT_FOUND) return false;
  u32 n, p;
  layout_group_shape(unit, &n, &p);
  if (n == 0) return false;
  u32 first = position / n * n;
  *count = 0;
  for (u32 i = first; i < first + n && i < listed_drives(unit); ++i) {
    if (i == position) continue;
    u8 m = unit->drive_list[i];
    if (!member_usable(unit, m) && unit->fault_tolerance == FT_RAID51) {
      u8 mirror = drive_to_mirror_without_spare(m, unit);
      if (mirror != LAYOUT_NO_DRIVE) m = mirror;
    }
    if (!member_usable(unit, m)) return false;
    drives[(*count)++] = effective_drive(unit, m);
  }
  return *count > 0;
}

bool raid51_row_pairs(const logical_data* unit, u8 drive, u8* drives, u32* count) {
  *count = 0;
  if (unit->fault_tolerance != FT_RAID51) return false;
  u32 position = drive_from_physical_drive(drive, unit);
  u32 half = listed_drives(unit) / 2;
  if (position == LAYOUT_NOT_FOUND || half == 0) return false;
  u32 j = position % half;
  for (u32 i = 0; i < half; ++i) {
    u8 a = unit->drive_list[i], b = unit->drive_list[i + half];
    if (i == j || !member_usable(unit, a) || !member_usable(unit, b)) continue;
    drives[(*count)++] = effective_drive(unit, a);
    drives[(*count)++] = effective_drive(unit, b);
  }
  return *count > 0;
}

bool parity_strip_at(const logical_data* unit, u8 drive, u64 block) {
  u32 position = drive_from_physical_drive(drive, unit);
  u32 n, p;
  layout_group_shape(unit, &n, &p);
  if (position == LAYOUT_NOT_FOUND || n == 0 || block < unit->drive_offset) return false;
  u64 row = (block - unit->drive_offset) >> layout_log2(unit->distribution_factor);
  return drive_index_to_parity_position(unit, get_parity_drive_index(unit, row), position % n) != LAYOUT_NO_POSITION;
}

namespace {

constexpr u32 kCopyToHost = 0x1;  // MEM_SGHostCopy: to the host, waited for

// The offset in the logical request's host list of `length` bytes at a host
// address the failed request's list was cut from; false when no one
// descriptor holds them.
bool host_list_offset(const logical_request* l, u64 address, u32 length, u32* offset) {
  const sg_descriptor* sg = l && l->sg ? l->sg : l ? l->simple_array : nullptr;
  u32 n = l ? l->sg_count : 0;
  if (sg == (l ? l->simple_array : nullptr) && n > SG_INLINE_COUNT) n = SG_INLINE_COUNT;
  u32 before = 0;
  for (u32 i = 0; i < n; ++i) {
    u64 start = static_cast<u64>(sg[i].address_high) << 32 | sg[i].address_low;
    if (address >= start && address - start + length <= sg[i].count) {
      *offset = before + static_cast<u32>(address - start);
      return true;
    }
    before += sg[i].count;
  }
  return false;
}

// A piece the requester does not want: a host descriptor that names the
// bit bucket, or the shared bit bucket itself at the address the list was
// built with (its bus address in a list of bus addresses).
bool into_bit_bucket(const physical_transfer_block& t, const sg_descriptor& e) {
  if (e.address_low == SG_BIT_BUCKET_WORD && e.address_high == SG_BIT_BUCKET_WORD) return true;
  u64 destination = static_cast<u64>(e.address_high) << 32 | e.address_low;
  u64 start = t.host_sg_flags ? bit_bucket_physical : reinterpret_cast<u64>(bit_bucket);
  return start && destination >= start && destination - start < BIT_BUCKET_BYTES;
}

// Scatters `bytes` of `source` over the failed request's transfer list, each
// piece as the drive would have delivered it: a piece the requester
// discards is skipped; a piece at a bus address (host memory, or the cache
// module's memory for the cache's own requests) goes through the host copy
// of the logical request it was cut from, which reaches each kind as the
// request's own copies do; the rest is firmware memory.
bool deliver(physical_request* failed, const u8* source, u32 bytes) {
  const physical_transfer_block& t = failed->physical_transfer;
  u32 at = 0;
  for (u32 i = 0; i < t.sg_count && at < bytes; ++i) {
    sg_descriptor e;
    if (i < SG_INLINE_COUNT)
      e = t.sg[i];
    else
      vmk_Memcpy(&e, reinterpret_cast<const u8*>(t.sg_ptr) + 4 + (i - SG_INLINE_COUNT) * sizeof e, sizeof e);
    u32 n = e.count < bytes - at ? e.count : bytes - at;
    u64 destination = static_cast<u64>(e.address_high) << 32 | e.address_low;
    if (into_bit_bucket(t, e)) {
      at += n;
      continue;
    }
    bool bus = (t.host_sg_flags >> (i < 64 ? i : 63)) & 1;
    if (bus) {
      u32 offset;
      if (!host_list_offset(failed->logical, destination, n, &offset) ||
          MEM_SGHostCopy(failed->logical, reinterpret_cast<u64>(source + at), n, offset, kCopyToHost, nullptr) != 0)
        return false;
      at += n;
      continue;
    }
    hal_status_record done{};
    done.sequence_count = 1;
    if (HAL_API_DMA_SimpleMove(0, reinterpret_cast<u64>(source + at), destination, n,
                               as_dma_record(&done)) != 0 ||
        !regen_dma_wait(&done))
      return false;
    at += n;
  }
  return at == bytes;
}

// RAID 5+1: whether the two halves give the same XOR over the failed
// read's range (true when there is nothing to compare). The pairs of copies
// are read one pair at a time into the recovery read area and summed into
// its first slice, which must come out zero in every block.
bool halves_agree(physical_request* failed, u32 unit_number, logical_data* unit, u32 count) {
  u8 pairs[RIS_DRIVE_LIST_ENTRIES];
  u32 paired = 0;
  if (!raid51_row_pairs(unit, failed->drive, pairs, &paired)) return true;
  u8* reads = static_cast<u8*>(recovery_read_address);
  u32 bytes = count * BLOCK_BYTES;
  if (count * 3 > recovery_read_buffer_size) return false;
  for (u32 k = 0; k < paired; k += 2) {
    u32 first = k == 0 ? 0 : 1;
    regen_entry(0, nullptr, pairs[k], failed->block, count, reads + static_cast<u64>(first) * bytes, unit_number,
                unit);
    regen_entry(1, nullptr, pairs[k + 1], failed->block, count, reads + static_cast<u64>(first + 1) * bytes,
                unit_number, unit);
    if (tasks_told_to_stop() || run_entries(2) >= 3) return false;
    for (u32 i = first; i < first + 2; ++i)
      if (i != 0 && !regen_dma_move(reads + static_cast<u64>(i) * bytes, reads, bytes, true)) return false;
  }
  for (u32 b = 0; b < count; ++b) {
    if (parity_strip_at(unit, failed->drive, failed->block + b)) continue;
    const u8* block = reads + static_cast<u64>(b) * BLOCK_BYTES;
    for (u32 i = 0; i < BLOCK_BYTES; ++i)
      if (block[i]) {
        UART_Print("RRP: the halves of U%02u disagree at D%03u block 0x%llX, not regenerated\n", unit_number,
                   failed->drive, static_cast<unsigned long long>(failed->block + b));
        return false;
      }
  }
  return true;
}

// The failed read rebuilt by XOR of the other members; the driver status.
u8 regen_by_xor(physical_request* failed, u32 unit_number, logical_data* unit) {
  u32 count = get_block_count(failed->cdb, failed->cdb_length);
  u8 drives[RIS_DRIVE_LIST_ENTRIES];
  u32 others = 0;
  if (count == 0 || !parity_group_others(unit, failed->drive, drives, &others) || others >= REGEN_REQUEST_COUNT)
    return 4;
  u32 needed = count * unit->primary_drive_count;
  if (needed > recovery_read_buffer_size || count * others > recovery_read_buffer_size) {
    UART_Print("RRP: Insufficient recovery buffer size for RAID 5 regen! (%u > %u)\n", needed,
               recovery_read_buffer_size);
    return 4;
  }
  if (count > RECOVERY_BUFFER_SECTORS) return 4;
  u8* target = static_cast<u8*>(recovery_buffer_address);
  u8* reads = static_cast<u8*>(recovery_read_address);
  u32 bytes = count * BLOCK_BYTES;
  u8 worst = 4;
  for (u32 attempt = 0; attempt < 2 && !tasks_told_to_stop(); ++attempt) {
    for (u32 i = 0; i < others; ++i)
      regen_entry(i, nullptr, drives[i], failed->block, count, reads + static_cast<u64>(i) * bytes, unit_number, unit);
    worst = run_entries(others);
    if (worst < 3) break;
  }
  if (worst >= 3) {
    physical_request* next = failed->sequence;
    if (!drive_present(failed->drive) && next && next != failed && next->cdb[0] == OP_WRITE_10) {
      next->operation_type = RECOVER_OPERATION;
      UART_Print("RRP: URE overwrite handling triggered\n");
    }
    return 4;
  }
  hal_status_record zero{};
  zero.sequence_count = 1;
  XOR_ZeroFill(reinterpret_cast<u64>(target), bytes, as_dma_record(&zero), 0);
  if (!regen_dma_wait(&zero)) return 4;
  for (u32 i = 0; i < others; ++i)
    if (!regen_dma_move(reads + static_cast<u64>(i) * bytes, target, bytes, true)) return 4;
  if (!halves_agree(failed, unit_number, unit, count)) return 4;
  const physical_transfer_block& t = failed->physical_transfer;
  if (t.host_sg_flags == 0 && t.sg_count == 1 && failed->xor_read) {
    u32 use = xor_path_uses++;
    if (use < 100 && use % 10 == 0)
      UART_Print("\nRRP: XOR path. failed=%p, unit=%d, cnt=%d\n", static_cast<void*>(failed),
                 static_cast<int>(unit_number), static_cast<int>(count));
  }
  return deliver(failed, target, bytes) ? STATUS_RECOVERED : 4;
}

// A failed write: done when the drive is out of the unit and the unit is
// still served by the others, and the drive's loss can reach the others'
// copies (see member_loss_save_held).
u32 regen_write(physical_request* failed, logical_data* unit, u8* flag) {
  if (unit->volume_state == VOL_STATE_FAILED || unit->unit_drive_state[failed->drive] != DRIVE_FAILED ||
      member_loss_save_held()) {
    *flag = 1;
    failed->driver_status = 4;
  } else {
    failed->driver_status = STATUS_RECOVERED;
  }
  return failed->driver_status;
}

}  // namespace

u32 regen_request_raid1(physical_request* failed, u32 unit_number, logical_data* unit, u8* flag) {
  if (scsi_is_write(failed->cdb[0])) return regen_write(failed, unit, flag);
  failed->driver_status = 4;
  u32 j = drive_from_physical_drive(failed->drive, unit);
  u32 n = listed_drives(unit);
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  if (j == LAYOUT_NOT_FOUND || unit->mirror_count < 2 || n == 0) return failed->driver_status;
  for (u32 k = 1; k < unit->mirror_count; ++k) {
    u8 copy = effective_drive(unit, unit->drive_list[(j + k * d) % n]);
    if (read_copy(failed, copy, unit_number, unit)) {
      failed->driver_status = STATUS_RECOVERED;
      break;
    }
  }
  return failed->driver_status;
}

u32 regen_request_parity(physical_request* failed, u32 unit_number, logical_data* unit, u8* flag) {
  if (scsi_is_write(failed->cdb[0])) return regen_write(failed, unit, flag);
  if (unit->fault_tolerance == FT_RAID51) {
    u8 mirror = drive_to_mirror_without_spare(failed->drive, unit);
    if (mirror != LAYOUT_NO_DRIVE && member_usable(unit, mirror) &&
        read_copy(failed, effective_drive(unit, mirror), unit_number, unit)) {
      failed->driver_status = STATUS_RECOVERED;
      return failed->driver_status;
    }
  }
  failed->driver_status = regen_by_xor(failed, unit_number, unit);
  return failed->driver_status;
}

u8 regen_sector_raid1(u32 drive, u64 block, u32, logical_data* unit) {
  if (!in_range(unit, block)) return 4;
  u32 member = spare_to_replaced_drive(unit, drive);
  if (member != RIS_NO_DRIVE) {
    u8 e = effective_drive(unit, static_cast<u8>(member));
    if (e != drive && unit->unit_drive_state[e] == DRIVE_OK) {
      u32 s = regen_read_sector(e, block, 0, 0);
      if (s < 4) return static_cast<u8>(s);
    }
  } else {
    member = drive;
  }
  u32 j = drive_from_physical_drive(static_cast<u8>(member), unit);
  u32 n = listed_drives(unit);
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  if (j == LAYOUT_NOT_FOUND || n == 0) return 4;
  for (u32 k = 1; k < unit->mirror_count; ++k) {
    u8 copy = effective_drive(unit, unit->drive_list[(j + k * d) % n]);
    if (copy == drive || unit->unit_drive_state[copy] != DRIVE_OK) continue;
    u32 s = regen_read_sector(copy, block, 0, 0);
    if (s < 4) return static_cast<u8>(s);
  }
  return 4;
}

u8 regen_sector_parity(u32 drive, u64 block, u32, logical_data* unit) {
  if (!in_range(unit, block)) return 4;
  u32 member = spare_to_replaced_drive(unit, drive);
  u8 failed = static_cast<u8>(member != RIS_NO_DRIVE ? member : drive);
  if (unit->fault_tolerance == FT_RAID51) {
    u8 mirror = drive_to_mirror_without_spare(failed, unit);
    if (mirror != LAYOUT_NO_DRIVE && member_usable(unit, mirror)) {
      u32 s = regen_read_sector(effective_drive(unit, mirror), block, 0, 0);
      if (s < 4) return static_cast<u8>(s);
    }
  }
  u8 drives[RIS_DRIVE_LIST_ENTRIES];
  u32 others = 0;
  if (!parity_group_others(unit, failed, drives, &others)) return 4;
  regen_zero_recovery_sector();
  for (u32 i = 0; i < others; ++i) {
    u32 s = regen_read_sector(drives[i], block, 0, 1);
    if (s >= 4) return static_cast<u8>(s);
  }
  // RAID 5+1: the other half must give the same sector (its sum with this
  // half's, built in the recovery buffer's second sector, is zero).
  u8 pairs[RIS_DRIVE_LIST_ENTRIES];
  u32 paired = 0;
  if (!parity_strip_at(unit, failed, block) && raid51_row_pairs(unit, failed, pairs, &paired)) {
    u8* sum = static_cast<u8*>(recovery_buffer_address) + BLOCK_BYTES;
    vmk_Memset(sum, 0, BLOCK_BYTES);
    for (u32 i = 0; i < paired; ++i) {
      u32 s = regen_read_sector(pairs[i], block, BLOCK_BYTES, 1);
      if (s >= 4) return static_cast<u8>(s);
    }
    for (u32 i = 0; i < BLOCK_BYTES; ++i)
      if (sum[i]) {
        UART_Print("RSP: the halves of the unit disagree at D%03u block 0x%llX, not regenerated\n", failed,
                   static_cast<unsigned long long>(block));
        return 4;
      }
  }
  return 0;
}

void regen_zero_recovery_sector(void) {
  hal_status_record zero{};
  zero.sequence_count = 1;
  if (XOR_ZeroFill(reinterpret_cast<u64>(recovery_buffer_address), BLOCK_BYTES, as_dma_record(&zero), 0) != 0 ||
      !regen_dma_wait(&zero)) {
    UART_Print("XOR DMA error. Status: %X\n", zero.status);
    FW_LOCKUP(LU_XOR_DMA_ERROR, 0);
  }
}
