// The ERROR task's own drive commands: the one-command helper, the
// one-block reads and writes of regeneration, REZERO, the search of a host
// write for a block's data, the remap of listed bad blocks (and its
// completion after a restart) and the marking of a block as permanently
// unreadable.
#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/sg.h"
#include "core/wire.h"
#include "halapi/xor.h"
#include "kernel/vmk.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "parse/error_task.h"
#include "parse/recover_internal.h"
#include "project_marlow/lockup.h"
#include "raid/drive_error_recovery.h"
#include "raid/drive_queue.h"
#include "raid/layout.h"
#include "raid/raid_api.h"
#include "raid/stripe_lock.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "tasks/complete_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

namespace {

constexpr char kFile[] = "parse/recover_io.cpp";
constexpr u64 kTenByteLimit = 0xFFFFFFFFull;
constexpr u32 kNoRetryTransfer = 0x4;  // physical_transfer.flags: the transfer may not be retried
constexpr u32 kLongPattern = 520;      // the SATA drive's long block
constexpr u32 kBadBlockFlags = 0x3C;   // information valid, unfixable, short-circuit, kept
constexpr u8 kNoUnit = 64;

// A read or write CDB of one block.
u32 block_cdb(u8* cdb, u64 block, bool write) {
  vmk_Memset(cdb, 0, 16);
  if (block < kTenByteLimit) {
    cdb[0] = write ? OP_WRITE_10 : OP_READ_10;
    put_be32(cdb + 2, static_cast<u32>(block));
    cdb[8] = 1;
    return 10;
  }
  cdb[0] = write ? OP_WRITE_16 : OP_READ_16;
  put_be64(cdb + 2, block);
  cdb[13] = 1;
  return 16;
}

// WRITE LONG as the Extended INQUIRY page's support bits (byte 6) allow it.
constexpr u8 kExtInqWriteUncorrectable = 0x08;
constexpr u8 kExtInqCorrectionDisable = 0x04;
constexpr u8 kWriteUncorrectable = 0x40;  // CDB byte 1
constexpr u8 kCorrectionDisable = 0x80;

// What the drive takes of WRITE LONG. A SATA drive on the board's own SATA
// host adapter has no Extended INQUIRY page: the adapter translates WRITE
// LONG, and only in its write-uncorrectable form with no data, with or
// without correction disabled, so that is what it supports.
u8 write_long_support(u32 drive) {
  if (PALDeviceType(drive) == PAL_DEVICE_SATA && PALRoot[0].kind == PAL_ADAPTER_AHCI)
    return kExtInqWriteUncorrectable | kExtInqCorrectionDisable;
  drive_parms* dp = drive_record(drive);
  return dp ? dp->ext_inq_support_flags : 0;
}

// READ LONG or WRITE LONG of one block: the 10-byte form below
// 0xFFFFFFFF, else the 16-byte service action.
u32 long_cdb(u8* cdb, u64 block, u8 op10, u8 op16, u8 byte1, u32 length) {
  vmk_Memset(cdb, 0, 16);
  if (block < kTenByteLimit) {
    cdb[0] = op10;
    cdb[1] = byte1;
    put_be(cdb + 2, block, 4);
    put_be(cdb + 7, length, 2);
    return 10;
  }
  cdb[0] = op16;
  cdb[1] = static_cast<u8>(SA_READ_WRITE_LONG_16 | byte1);
  put_be(cdb + 2, block, 8);
  put_be(cdb + 12, length, 2);
  return 16;
}

// The long block of a drive that names its length: read it first, so that
// only its check bytes change (a block the drive can no longer read starts
// from zeros), and turn those bytes over.
void spoil_long_block(physical_request* request, u32 drive, u64 block, u8* data, u32 length) {
  u8 cdb[16];
  u32 n = long_cdb(cdb, block, OP_READ_LONG_10, OP_SERVICE_ACTION_IN_16, 0, length);
  if (recovery_command(request, drive, cdb, n, data, length, TRANSFER_FROM_DRIVE, 1) >= 4) {
    if (tasks_told_to_stop()) return;
    vmk_Memset(data, 0, length);
  }
  for (u32 i = BLOCK_BYTES; i < length; ++i) data[i] = static_cast<u8>(~data[i]);
}
}  // namespace

bool sixteen_byte(const u8* cdb) { return cdb[0] == OP_READ_16 || cdb[0] == OP_WRITE_16 || cdb[0] == OP_VERIFY_16; }

u64 cdb_block(const u8* cdb) { return sixteen_byte(cdb) ? get_be64(cdb + 2) : get_be32(cdb + 2); }

u32 cdb_count(const u8* cdb) { return sixteen_byte(cdb) ? get_be32(cdb + 10) : get_be16(cdb + 7); }

u32 answering_drive(const physical_request* request) {
  return request->actual_drive < MAX_DRIVES ? request->actual_drive : request->drive;
}

bool device_gone(u32 drive) { return (pal_device_flags(drive) & 0x88) != 0; }

u8 recovery_command(physical_request* r, u32 drive, const u8* cdb, u32 cdb_length, void* buffer, u32 bytes,
                    u32 direction, u32 attempts) {
  logical_request* l = r->logical ? r->logical : recover_logical;
  u8 status = 4;
  for (u32 attempt = 0; attempt < attempts; ++attempt) {
    // After the stop the request may still be out from a wait it cut short:
    // it is neither prepared nor sent again.
    if (tasks_told_to_stop()) return 4;
    vmk_Memset(r, 0, sizeof *r);
    r->originator_code = ORIG_INTERNAL_COMMAND;
    r->operation_type = DISK_OPERATION;
    r->drive = static_cast<u8>(drive);
    r->actual_drive = static_cast<u16>(drive);
    r->logical = l;
    vmk_Memcpy(r->cdb, cdb, cdb_length);
    r->cdb_length = static_cast<u8>(cdb_length);
    physical_transfer_block& t = r->physical_transfer;
    t.sg_ptr = t.sg;
    if (bytes) {
      u64 address = reinterpret_cast<uintptr_t>(buffer);
      t.sg[0] = {static_cast<u32>(address), static_cast<u32>(address >> 32), bytes, 0};
      t.sg_count = 1;
      t.flags = direction;
      t.bytes_to_transfer = bytes;
    }
    l->physical_count = 1;
    l->wake_id = static_cast<u16>(current_task_id());
    if (l == recover_logical) {
      l->unit = kNoUnit;
      l->ld = nullptr;
      l->request_type = 0;
    }
    {
      OS_global_lock_guard g;
      queue_elevator_request(r);
    }
    if (wait_for_own_requests(&l->physical_count)) return 4;
    status = r->driver_status;
    if (status < 4) break;
    u8 key;
    get_sense_info(r, &key, nullptr, nullptr, nullptr, nullptr);
    if ((t.flags & kNoRetryTransfer) || r->iop_error == IOP_TIMED_OUT || device_gone(drive) ||
        (r->iop_error == IOP_CHECK_CONDITION && key == 3))
      break;
  }
  return status;
}

u8 recovery_block_io(physical_request* request, u32 drive, u64 block, void* buffer, bool write, u32 attempts) {
  u8 cdb[16];
  u32 n = block_cdb(cdb, block, write);
  return recovery_command(request, drive, cdb, n, buffer, BLOCK_BYTES, write ? TRANSFER_TO_DRIVE : TRANSFER_FROM_DRIVE,
                          attempts);
}

void recover_rezero(u32 drive) {
  u8 type = PALDeviceType(drive);
  if (type != 0 && type != PAL_DEVICE_SAS) return;
  const u8 cdb[6] = {0x01, 0, 0, 0, 0, 0};
  recovery_command(ure_physical_block_request, drive, cdb, 6, nullptr, 0, 0, 3);
}

u32 regen_read_sector(u32 drive, u64 block, u32 offset, u32 xor_count) {
  if (!recovery_buffer_address || offset + BLOCK_BYTES > RECOVERY_BUFFER_SECTORS * BLOCK_BYTES) return 4;
  u8* target = static_cast<u8*>(recovery_buffer_address) + offset;
  void* into = xor_count ? recovery_read_address : target;
  u8 status = recovery_block_io(ure_physical_block_request, drive, block, into, false, 3);
  if (status < 4 && xor_count) xor_into(target, recovery_read_address, BLOCK_BYTES);
  return status;
}

u32 regen_write_sector(u32 drive, u64 block) {
  if (!recovery_buffer_address) return 4;
  return recovery_block_io(ure_physical_block_request, drive, block, recovery_buffer_address, true, 3);
}

u32 is_block_in_write_sequence(u32 drive, u64 block, physical_request* request, u64* address) {
  for (physical_request* p = request; p; p = p->next_request) {
    if (p->originator_code != ORIG_HOST_IO || !scsi_is_write(p->cdb[0])) continue;
    if (drive != MAX_DRIVES && p->drive != drive) continue;
    u64 first = cdb_block(p->cdb);
    if (block < first || block >= first + cdb_count(p->cdb)) continue;
    logical_data* ld = request_unit_record(p);
    bool parity_unit = ld && ld->fault_tolerance != 0 && ld->fault_tolerance != 2 && ld->fault_tolerance != 6;
    if (parity_unit && p->drive == p->parity_drive) {
      UART_Print("IBIWS: Drive is a parity drive!\n");
      lockup_at(__func__, kFile, __LINE__, LU_UNEXPECTED_PROGRAM_ERROR, 0);
    }
    u64 offset = (block - first) * BLOCK_BYTES;
    const physical_transfer_block& t = p->physical_transfer;
    const sg_descriptor* sg = t.sg_ptr ? t.sg_ptr : t.sg;
    for (u32 i = 0; i < t.sg_count; ++i) {
      if (offset < sg[i].count) {
        if (offset + BLOCK_BYTES > sg[i].count) break;
        *address = (static_cast<u64>(sg[i].address_high) << 32 | sg[i].address_low) + offset;
        return 1;
      }
      offset -= sg[i].count;
    }
    UART_Print("IBIWS: Unexpected S/G list, lreq=0x%p, sg_count=%u\n", static_cast<void*>(p->logical), t.sg_count);
    lockup_at(__func__, kFile, __LINE__, LU_UNEXPECTED_PROGRAM_ERROR, 0);
  }
  return 0;
}

remap_record remap_record_of(ris_array_config* a) {
  return {&a->remap_pending, &a->reserved639,      &a->remap_drive, &a->reserved63b[0],
          &a->reserved63b[1], &a->words640[0], &a->word6c0};
}

logical_data* remap_unit_record(const remap_record& r) {
  if (!global_ris || *r.unit >= MAX_LOGICAL_UNITS) return nullptr;
  logical_unit& u = global_ris->array_config.unit[*r.unit];
  return *r.record ? &u.pre_expand : &u.current;
}

u32 remap_blocks_marked;

u32 remap_listed_sectors(u8, logical_data* unit, u64 first, u64 last, u32) {
  remap_blocks_marked = 0;
  if (!global_ris || !unit) return 0;
  remap_record m = remap_record_of(&global_ris->array_config);
  u32 drive = *m.drive;
  u32 listed = *m.listed < REMAP_LIST_ENTRIES ? *m.listed : REMAP_LIST_ENTRIES;
  u32 result = 1;
  for (u32 i = *m.done; i < listed; ++i) {
    u64 block = m.list[i];
    if (block >= first && block <= last) {
      u8 status = raid_api[unit->fault_tolerance % RAID_API_ROWS].regen_sector(drive, block, drive, unit);
      // A block the stop kept from being rebuilt or written is neither
      // marked unreadable nor taken off the list: the record stays as it is
      // for the next start to finish.
      if (tasks_told_to_stop()) return 0;
      if (status < 3) {
        u32 written = regen_write_sector(drive, block);
        if (tasks_told_to_stop()) return 0;
        if (written >= 3) {
          result = 2;
          break;
        }
      } else {
        UART_Print("FAILED: pblock regen request D%03u block=0x%llX bad_block=0x%llx count=%u status=%08X\n", drive,
                   static_cast<unsigned long long>(block), static_cast<unsigned long long>(block), i, status);
        ++remap_blocks_marked;
        mark_bad_permanently(drive, block, recover_logical, ure_physical_block_request, recovery_non_xor_buffer);
      }
    }
    {
      OS_global_lock_guard g;
      *m.done = static_cast<u16>(i + 1);
    }
    save_ris();
  }
  {
    OS_global_lock_guard g;
    *m.pending = 0;
    *m.done = 0;
    *m.listed = 0;
  }
  save_ris();
  return result;
}

void finish_remap(void) {
  if (!global_ris || !global_ris->array_config.remap_pending) return;
  remap_record m = remap_record_of(&global_ris->array_config);
  u32 drive = *m.drive, unit = *m.unit;
  bool member = unit < MAX_LOGICAL_UNITS && (*m.record ? drive_in_old_unit(drive, unit) : drive_in_unit(drive, unit));
  if (!member) {
    *m.pending = 0;
    save_ris();
    return;
  }
  logical_data* ld = remap_unit_record(m);
  if (!ld || !drive_present(drive)) return;
  u32 group = map_drive_to_parity_group(static_cast<u8>(drive), ld);
  if (group >= 255) return;
  if (remap_listed_sectors(0x28, ld, 0, ~0ull, group) == 2) {
    mp_add(drive, MP_REMAP_FAILED, 1);
    fail_drive(drive, nullptr, FAIL_REMAP_AT_LOAD);
  }
}

u32 mark_bad_permanently(u32 drive, u64 block, logical_request* logical, physical_request* request, void* buffer) {
  if (known_bad_block(drive, block)) return 0;
  UART_Print("mark_bad_p: Drive=D%03u bad_block=0x%llX...\n", drive, static_cast<unsigned long long>(block));
  mp_add(drive, MP_MARKED_BAD, 1);
  u8 ext = write_long_support(drive);
  u8 wu = (ext & kExtInqWriteUncorrectable)
              ? static_cast<u8>(kWriteUncorrectable | ((ext & kExtInqCorrectionDisable) ? kCorrectionDisable : 0))
              : 0;
  // The write-uncorrectable form moves no data; the long form carries the
  // block with its check bytes.
  bool sata = PALDeviceType(drive) == PAL_DEVICE_SATA;
  u32 length = !wu && sata ? kLongPattern : 0;
  u8* data = static_cast<u8*>(buffer);
  if (length)
    for (u32 i = 0; i < kLongPattern; ++i) data[i] = static_cast<u8>(i);

  u8 cdb[16];
  u8 status = 4;
  request->logical = logical;
  for (u32 attempt = 0; attempt < 2; ++attempt) {
    u32 n = long_cdb(cdb, block, OP_WRITE_LONG_10, OP_SERVICE_ACTION_OUT_16, wu, length);
    status = recovery_command(request, drive, cdb, n, data, length, length ? TRANSFER_TO_DRIVE : 0, 1);
    if (status < 4 || tasks_told_to_stop()) break;
    // ILLEGAL REQUEST, INVALID FIELD IN CDB with the length indicator: the
    // information field holds the difference to the length the drive wants.
    u8 key, asc, valid;
    u64 info;
    get_sense_info(request, &key, &asc, nullptr, &valid, &info);
    bool ili = (request->iop_sense_key & 0x20) != 0;
    if (key != 5 || asc != 0x24 || !ili || !valid) break;
    u32 wanted = length - static_cast<u32>(static_cast<s32>(info));
    if (wanted == length || wanted > 2 * BLOCK_BYTES) break;
    length = wanted;
    if (!sata) spoil_long_block(request, drive, block, data, length);
  }
  if (status >= 4) return status;

  // The block must now read back as a medium error that names it.
  u8 read = recovery_block_io(request, drive, block, data, false, 1);
  // A check the stop kept from the drive proves nothing either way.
  if (tasks_told_to_stop()) return 4;
  u8 key, valid;
  u64 info;
  get_sense_info(request, &key, nullptr, nullptr, &valid, &info);
  if (read < 4 || key != 3 || !valid) {
    UART_Print("MBP: No INFO data from D%03u when reading known URE block!\n", drive);
  } else if (info != block) {
    UART_Print("MBP: D%03u reported wrong URE LBA, marked=0x%llX info=0x%llX!\n", drive,
               static_cast<unsigned long long>(block), static_cast<unsigned long long>(info));
  }
  log_bad_block(drive, block, block, 1, kBadBlockFlags);
  return status;
}

u32 mark_ure(u32 drive, u64 block) {
  if (drive >= MAX_DRIVES || !drive_present(drive)) return 4;
  if (XRRAM_Largest() < 2) return 4;
  bool bkgnd = current_task_id() == TASK_BKGND;
  if (!bkgnd) background_hold();
  xrram_descriptor* d;
  void* buffer = XRRAM_Alloc(2, &d, 1);
  logical_request* l = alloc_logical_request();
  physical_request* r = alloc_physical_request();
  vmk_Memset(l, 0, sizeof *l);
  l->unit = kNoUnit;
  l->sg = l->simple_array;
  // Failures of these commands are the answer, not something to recover.
  l->request_type = RT_PHYSICAL;
  u32 status = mark_bad_permanently(drive, block, l, r, buffer);
  // A command the stop left out keeps its request, logical request and buffer.
  if (!tasks_told_to_stop() || __atomic_load_n(&l->physical_count, __ATOMIC_ACQUIRE) == 0) {
    free_physical_request(r);
    free_logical_request(l);
    XRRAM_Free(d);
  } else {
    status = 4;
  }
  if (!bkgnd) background_resume();
  return status;
}
