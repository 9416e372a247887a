// The media-error log: drive blocks that answered with medium errors, kept
// in memory; reads of a block known unreadable answered at once with the
// recorded error (short-circuited), a write over it clearing the mark; and
// the retest of logged blocks by the background task while the host is
// quiet (read, write the data back, read again).
//
// The log and the drives' counts change only under the global lock, taken
// here when the caller does not hold it; the retest gives the lock up for
// its drive commands and looks at the entry again afterwards.
#include "bkgnd/bkgnd.h"

#include "bkgnd/expand_services.h"
#include "bkgnd/rebuild_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "raid/drive_error_recovery.h"
#include "raid/layout.h"
#include "raid/stripe_lock.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "scsi/scsi.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

// A slot is in use while its `count` is nonzero. Filling a slot raises the drive's
// `media_error_count`, and freeing or re-using one lowers it. Lookups use that count to skip the
// scan, so the two have to change together.
media_error_entry media_error_log[MEDIA_ERROR_LOG_ENTRIES];
// Set once a "NO ROOM" message has been printed, so that further errors are dropped silently;
// freeing an entry clears it and lets the message appear again.
u8 media_error_log_full;

namespace {

// A write over the block removes these marks but leaves the entry in the log. Without
// MEF_UNFIXABLE, the entry is a candidate for the background retest again.
constexpr u8 MEF_CLEARED_BY_WRITE = MEF_UNFIXABLE | MEF_SHORT_CIRCUIT | MEF_KEPT;
// An entry with any of these bits set may be overwritten by a new error when the log has no free
// slot.
constexpr u8 MEF_REUSABLE = 0xF8;  // bits 3 to 7
constexpr u32 FAIL_RETEST_WRITE = 58;
constexpr u32 RT_NO_MEDIA_ERROR_LOG = 0x100000, RT_RETEST_REREAD = 0x200000;
constexpr u32 kSenseBytes = 20;
constexpr u8 kDriverFailed = 4, kIopFailedWithSense = 4;
constexpr u8 kDescriptorSense = 0x72, kFixedSenseValid = 0xF0;

using ull = unsigned long long;

// Null for drive numbers of 32 and above, so callers have to test the result before using it.
drive_parms* record(u32 drive) { return drive < 32 ? drive_record(drive) : nullptr; }

// Stops at zero, since an unsigned count that wrapped would make the drive look full of errors.
void count_down(u32 drive) {
  if (drive_parms* f = record(drive))
    if (f->media_error_count) --f->media_error_count;
}

// The range an entry covers: its failing block when the sense named it,
// else the command's blocks.
void entry_range(const media_error_entry& e, u64* block, u64* count) {
  if (e.flags & MEF_INFO_VALID) {
    *block = e.info;
    *count = 1;
  } else {
    *block = e.block;
    *count = e.count;
  }
}

// The caller holds the global lock and passes a slot in use, because the drive's count goes down
// on each call. Zeroing `flags` also drops MEF_RETEST, which is how a retest in progress learns
// that its entry has gone.
void free_entry(media_error_entry& e) {
  UART_Print("Clear media error D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", e.drive, ull(e.block),
             ull(e.info), e.count, e.flags);
  u32 drive = e.drive;
  e.count = 0;
  e.flags = 0;
  media_error_log_full = 0;
  count_down(drive);
}

// The 16-byte commands carry a 64-bit block at byte 2 and a 32-bit count at byte 10. Any other
// opcode is read as a 10-byte command, with a 32-bit block at byte 2 and a 16-bit count at byte 7,
// so callers have to filter opcodes first.
u64 cdb_block(const u8* c, u32* count) {
  if (c[0] == 0x88 || c[0] == 0x8A || c[0] == 0x8F || c[0] == 0x8E) {
    *count = get_be32(c + 10);
    return get_be64(c + 2);
  }
  *count = get_be16(c + 7);
  return get_be32(c + 2);
}

// Completes the request as the drive would have: MEDIUM ERROR, unrecovered
// read error (0x11/0xEE) at `info`.
void fail_with_medium_error(physical_request* r, u64 info) {
  r->driver_status = kDriverFailed;
  r->iop_error = kIopFailedWithSense;
  r->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
  u8* s = &r->iop_sense_byte_0;
  vmk_Memset(s, 0, kSenseBytes);
  // Fixed-format sense has only four bytes for the failing block, so a block above 0xFFFFFFFF
  // needs the descriptor format with its eight-byte field.
  if (info <= 0xFFFFFFFFull) {
    s[0] = kFixedSenseValid;
    s[2] = 0x03;
    // Most significant byte first: block 0x12345678 puts 0x12 in byte 3 and 0x78 in byte 6.
    for (int i = 0; i < 4; ++i) s[3 + i] = static_cast<u8>(info >> (24 - 8 * i));
    s[7] = 0x0A;
    s[12] = 0x11;
    s[13] = 0xEE;
  } else {
    s[0] = kDescriptorSense;
    s[1] = 0x03;
    s[2] = 0x11;
    s[3] = 0xEE;
    // The additional length counts the bytes after the 8-byte header; 8 + 12 gives the 20 bytes of
    // kSenseBytes.
    s[7] = 12;
    s[8] = 0x00;
    s[9] = 0x0A;
    s[10] = 0x80;
    for (int i = 0; i < 8; ++i) s[12 + i] = static_cast<u8>(info >> (56 - 8 * i));
  }
}

// One drive command of the retest, waited, outside the global lock.
u8 retest_command(u32 drive, u8 opcode, u64 block, u32 count, void* buffer, logical_request* l, physical_request* p,
                  u32 request_type) {
  // The physical request is reused for each command of a retest, so what the previous command left
  // in it is cleared first.
  vmk_Memset(p, 0, sizeof *p);
  l->request_type = request_type;
  l->physical_count = 1;
  internal_command_desc d{};
  // A range that ends beyond 32-bit addressing takes the 16-byte form of the command, which lies
  // 0x60 above the 10-byte one: read 0x28 becomes 0x88 and write 0x2A becomes 0x8A.
  d.opcode = block + count > 0xFFFFFFFFull ? static_cast<u8>(opcode + 0x60) : opcode;
  d.drive = static_cast<u16>(drive);
  d.flags = static_cast<u8>((opcode == OP_READ_10 ? u32{ICMD_DATA_IN} : u32{ICMD_DATA_OUT}) | u32{ICMD_KEEP_REQUEST_TYPE});
  d.wait = 1;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.lba = block;
  d.length = count * 512;
  d.logical = l;
  d.physical = p;
  return static_cast<u8>(internal_command(&d));
}

// The first unit (without a pending expand) whose data area on the drive
// overlaps [block, block + count).
u32 unit_over(u32 drive, u64 block, u64 count) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = get_logical_data(u);
    if (!ld || ld->volume_state == VOL_STATE_UNUSED || expand_pending(u) || !drive_in_unit(drive, u)) continue;
    u64 start = ld->drive_offset, end = start + ld->blocks_per_drive;
    // Both ranges are half-open, so blocks that merely touch the end of the data area do not count
    // as an overlap.
    if (block < end && block + count > start) return u;
  }
  return MAX_LOGICAL_UNITS;
}

}  // namespace

// Keeps one entry per error. The whole log is scanned even after a free slot turns up, because a
// matching entry may lie further on. Failing a match, the first free slot is used, then the first
// reusable entry, and otherwise the error is dropped.
void log_bad_block(u32 drive, u64 block, u64 info, u32 count, u32 flags) {
  OS_global_lock_guard g;
  drive_parms* f = record(drive);
  if (!f || !drive_present(drive)) return;
  if (block >= f->capacity) {
    UART_Print("LBB not logging block 0x%llX since D%03u only has 0x%llX blocks (MEF=0x%X)\n", ull(block), drive,
               ull(f->capacity), flags);
    return;
  }
  media_error_entry* free_slot = nullptr;
  media_error_entry* reusable = nullptr;
  for (media_error_entry& e : media_error_log) {
    if (!e.count) {
      if (!free_slot) free_slot = &e;
      continue;
    }
    // The same error is recognised either by the same command range or by the same failing block,
    // so overlapping reads that hit one bad block share an entry.
    if (e.drive == drive && ((e.block == block && e.count == count) || ((e.flags & MEF_INFO_VALID) && e.info == info))) {
      // A repeat replaces the entry only if it brings a medium-error or short-circuit mark that
      // the entry lacks. The slot stays with the same drive, so the count is left alone.
      bool upgrade = ((flags & MEF_MEDIUM_ERROR) && !(e.flags & MEF_MEDIUM_ERROR)) ||
                     ((flags & MEF_SHORT_CIRCUIT) && !(e.flags & MEF_SHORT_CIRCUIT));
      if (upgrade) {
        e.block = block;
        e.info = info;
        e.count = count;
        e.flags = static_cast<u8>(flags);
      }
      return;
    }
    if (!reusable && (e.flags & MEF_REUSABLE)) reusable = &e;
  }
  media_error_entry* e = free_slot;
  if (!e && reusable) {
    UART_Print("Re-used CNF media log entry, was for D%03u info=0x%llX\n", reusable->drive, ull(reusable->info));
    // The slot changes owner: its old drive loses one here and the new drive gains one below,
    // which keeps the counts right even when both are the same drive.
    count_down(reusable->drive);
    e = reusable;
  }
  if (!e) {
    if (media_error_log_full) return;
    UART_Print("NO ROOM to log media error, D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", drive, ull(block),
               ull(info), count, flags);
    UART_Print("(NO ROOM logging paused)\n");
    media_error_log_full = 1;
    return;
  }
  e->drive = drive;
  e->block = block;
  e->info = info;
  e->count = count;
  e->flags = static_cast<u8>(flags);
  ++f->media_error_count;
  UART_Print("Logging media error, D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", drive, ull(block), ull(info),
             count, flags);
}

// Only failed reads and writes that did not come from pass-through are logged. Sense key 1
// (recovered) is logged without the medium-error mark. Key 3 (medium error) needs a remappable
// code and a valid failing block.
void log_media_error(physical_request* r) {
  if (r->driver_status != 4 || r->originator_code == ORIG_PASS_THROUGH || !scsi_is_read_write(r->cdb[0])) return;
  u8 key, asc, valid;
  u64 info;
  get_sense_info(r, &key, &asc, nullptr, &valid, &info);
  u32 flags;
  if (key == 1) {
    flags = 0;
  } else if (key == 3 && remappable_media_error(asc)) {
    if (!valid) return;
    flags = MEF_MEDIUM_ERROR;
  } else {
    return;
  }
  if (valid) flags |= MEF_INFO_VALID;
  u32 count;
  u64 block = cdb_block(r->cdb, &count);
  u32 drive = r->actual_drive;
  const drive_parms* f = record(drive);
  // Allows later reads of the block to be answered from the log. For a drive that is not SAS this
  // takes a one-block command with read-ahead disabled.
  if (key == 3 && ((count == 1 && f && f->disable_read_ahead) || PALDeviceType(drive) == PAL_DEVICE_SAS))
    flags |= MEF_SHORT_CIRCUIT;
  log_bad_block(drive, block, info, count, flags);
}

// Only entries whose sense named the failing block can match; an entry that knows just its command
// range yields 0.
u32 known_bad_block(u32 drive, u64 block) {
  OS_global_lock_guard g;
  const drive_parms* f = record(drive);
  if (!f || !f->media_error_count) return 0;
  for (const media_error_entry& e : media_error_log)
    if (e.count && e.drive == drive && (e.flags & MEF_INFO_VALID) && e.info == block)
      return (e.flags & MEF_SHORT_CIRCUIT) ? 1 : 0;
  return 0;
}

void mark_media_error_unfixable(u32 drive, u64 info) {
  OS_global_lock_guard g;
  for (media_error_entry& e : media_error_log) {
    if (!e.count || e.drive != drive || !(e.flags & MEF_INFO_VALID) || e.info != info || (e.flags & MEF_UNFIXABLE))
      continue;
    UART_Print("Marking unfixable media error D%03u block=0x%llX\n", drive, ull(info));
    e.flags = static_cast<u8>(e.flags | MEF_UNFIXABLE);
  }
}

// Nothing is freed here: the entry waits for the background retest to prove the block good. For
// example, a write of 8 blocks at 96 covers 96 to 103 and so clears the marks of an entry for
// block 100.
void delete_media_errors(u32 drive, u64 block, u32 count) {
  OS_global_lock_guard g;
  for (media_error_entry& e : media_error_log) {
    if (!e.count || e.drive != drive || !(e.flags & MEF_CLEARED_BY_WRITE)) continue;
    u64 b, n;
    entry_range(e, &b, &n);
    if (!(b < block + count && block < b + n)) continue;
    UART_Print("Marking media error fixed (will re-test in bkgnd), D%03u block=0x%llX info=0x%llX\n", drive,
               ull(e.block), ull(e.info));
    e.flags = static_cast<u8>(e.flags & ~MEF_CLEARED_BY_WRITE);
  }
}

void delete_all_media_errors(u32 drive) {
  OS_global_lock_guard g;
  const drive_parms* f = record(drive);
  for (media_error_entry& e : media_error_log) {
    // `free_entry` lowers this count, so the scan ends as soon as the drive's last entry is gone.
    if (f && !f->media_error_count) break;
    if (e.count && e.drive == drive) free_entry(e);
  }
}

void clear_media_error_entry(media_error_entry* entry) {
  OS_global_lock_guard g;
  if (entry->count) free_entry(*entry);
}

u32 get_media_error_count(void) {
  u32 n = 0;
  for (u32 d = 0; d < 32; ++d)
    if (const drive_parms* f = record(d)) n += f->media_error_count;
  return n;
}

void chkblk_restart(void) {
  OS_global_lock_guard g;
  vmk_Memset(media_error_log, 0, sizeof media_error_log);
  media_error_log_full = 0;
  for (u32 d = 0; d < 32; ++d)
    if (drive_parms* f = record(d)) f->media_error_count = 0;
}

// Returns 1 when the request has been completed here with the recorded error, and 0 when it still
// has to go to the drive. Writes are handled before the pass-through test, so a pass-through write
// clears marks too, while a pass-through read is never answered from the log.
u32 short_circuit_ure(physical_request* r) {
  const u8 op = r->cdb[0];
  u32 count;
  switch (op) {
    case 0x2A:
    case 0x2E:
    case 0x8A:
    case 0x8E: {
      u64 block = cdb_block(r->cdb, &count);
      delete_media_errors(r->actual_drive, block, count);
      return 0;
    }
    case 0x28:
    case 0x2F:
    case 0x88:
    case 0x8F:
      break;
    default:
      // Some other commands make what is known about single blocks worthless, so all of the
      // drive's entries go.
      if (r->originator_code != ORIG_PASS_THROUGH && scsi_short_circuit_disable_opcode(op))
        delete_all_media_errors(r->actual_drive);
      return 0;
  }
  if (r->originator_code == ORIG_PASS_THROUGH) return 0;
  u64 block = cdb_block(r->cdb, &count);
  u32 drive = r->actual_drive;
  u64 info = 0;
  bool found = false;
  {
    OS_global_lock_guard g;
    for (const media_error_entry& e : media_error_log) {
      if (!e.count || e.drive != drive) continue;
      if ((e.flags & (MEF_INFO_VALID | MEF_SHORT_CIRCUIT)) != (MEF_INFO_VALID | MEF_SHORT_CIRCUIT)) continue;
      // Subtracting after the first comparison avoids an overflow in `block + count`. With block
      // 1000 and count 8, an entry at 1007 matches and one at 1008 does not.
      if (e.info >= block && e.info - block < count) {
        info = e.info;
        found = true;
        break;
      }
    }
  }
  if (!found) return 0;
  fail_with_medium_error(r, info);
  UART_Print("SC-URE: p_orig=%u p_op=%u l_type=%08X D%03u block=0x%llX count=%u info=0x%llX\n", r->originator_code,
             r->operation_type, r->logical ? r->logical->request_type : 0, drive, ull(block), count, ull(info));
  return 1;
}

// Retests at most one entry per call: the first one not marked unfixable that lies in a unit's
// data area. The drive commands run under a stripe lock but without the global lock, so MEF_RETEST
// is checked again after them.
void check_media_errors(void) {
  if (!global_ris) return;
  media_error_entry* e = nullptr;
  u32 drive = 0, unit = MAX_LOGICAL_UNITS;
  u64 start = 0, length = 0;
  {
    OS_global_lock_guard g;
    for (media_error_entry& c : media_error_log) {
      if (!c.count || (c.flags & MEF_UNFIXABLE)) continue;
      // Marks the entry as the one being tested. If it is freed meanwhile, or replaced by an error
      // from `log_media_error`, the mark is gone and the result is not applied to it.
      c.flags = static_cast<u8>(c.flags | MEF_RETEST);
      drive = c.drive;
      // An absent drive cannot be retested, so its entries are all dropped and the search starts
      // afresh on the next call.
      if (!drive_present(drive)) {
        delete_all_media_errors(drive);
        return;
      }
      entry_range(c, &start, &length);
      unit = unit_over(drive, start, length);
      if (unit < MAX_LOGICAL_UNITS) {
        e = &c;
        break;
      }
    }
  }
  if (!e) return;
  logical_data* ld = get_logical_data(unit);
  const u8 saved_lock_unit = background_stripe_lock_unit;
  background_stripe_lock_unit = static_cast<u8>(unit);
  u64 end = ld->drive_offset + ld->blocks_per_drive;
  u32 df = ld->distribution_factor ? ld->distribution_factor : 1;
  // Blocks left in the strip that holds `start`. The retest stays within one strip and the unit's
  // area: with strips of 256, a start 1000 blocks into the area is 232 into its strip, which
  // leaves 24, so a 128-block range is cut to 24.
  u64 strip_left = df - ((start - ld->drive_offset) % df);
  u64 n = end - start;
  if (length < n) n = length;
  if (strip_left < n) n = strip_left;
  const u32 blocks = static_cast<u32>(n);

  logical_request* l = alloc_logical_request();
  physical_request* p = alloc_physical_request();
  xrram_descriptor* descriptor = nullptr;
  void* buffer = XRRAM_Alloc(blocks, &descriptor, 1);
  vmk_Memset(l, 0, offsetof(logical_request, simple_array));
  l->sg = l->simple_array;
  l->unit = static_cast<u8>(unit);
  l->ld = ld;
  l->wake_id = TASK_BKGND;

  u64 stripe = map_physical_block_to_stripe_logical_block(start, ld);
  u64 row_end = map_physical_block_to_stripe_logical_block(start + blocks - 1, ld);
  u64 row = map_physical_block_to_stripe_logical_block(ld->drive_offset + df, ld);
  // The lock covers whole rows. `row` is the logical address of the drive's second strip, used as
  // the size of a row; if it is 768 and both ends map to the same stripe, the length is 768.
  u32 stripe_length = static_cast<u32>(row_end - stripe + (row ? row : 1));
  bool locked = false;
  // With no strip size or no logical address there is no stripe to lock, so the entry is marked
  // unfixable and later passes skip it.
  if (ld->distribution_factor == 0 || stripe == LAYOUT_NO_BLOCK) {
    OS_global_lock_guard g;
    e->flags = static_cast<u8>(e->flags | MEF_UNFIXABLE);
  } else {
    OS_global_lock_guard g;
    // When the stripe is already locked, the retest does not wait; the entry stays as it is for a
    // later call.
    if (!stripe_locked_internal(stripe, stripe_length, static_cast<u8>(unit), ld)) {
      lock_stripe_internal(stripe, stripe_length, static_cast<u8>(unit), 1, l);
      locked = true;
    }
  }
  if (locked) {
    u8 status = retest_command(drive, OP_READ_10, start, blocks, buffer, l, p, RT_NO_MEDIA_ERROR_LOG);
    {
      OS_global_lock_guard g;
      if (e->flags & MEF_RETEST) {
        if (status >= 4) e->flags = static_cast<u8>(e->flags | MEF_UNFIXABLE);
      }
    }
    if (status < 4 && (e->flags & MEF_RETEST)) {
      // Writes back exactly what was just read. The stripe lock is held from before the read, so
      // no newer data under that lock can be overwritten with old data.
      status = retest_command(drive, OP_WRITE_10, start, blocks, buffer, l, p, RT_NO_MEDIA_ERROR_LOG);
      if (status >= 4) {
        fail_drive(drive, p, FAIL_RETEST_WRITE);
      } else {
        status = retest_command(drive, OP_READ_10, start, blocks, buffer, l, p,
                                RT_NO_MEDIA_ERROR_LOG | RT_RETEST_REREAD);
        OS_global_lock_guard g;
        if (status >= 4 && (e->flags & MEF_RETEST)) e->flags = static_cast<u8>(e->flags | MEF_UNFIXABLE);
      }
    }
    OS_global_lock_guard g;
    unlock_stripe(stripe, stripe_length, static_cast<u8>(unit), ld);
    // The entry is freed only if it is still the one under test and no step marked it unfixable.
    if ((e->flags & MEF_RETEST) && !(e->flags & MEF_UNFIXABLE) && e->count) free_entry(*e);
  }
  // Reached whether or not the stripe was locked, so the saved lock unit is restored and the
  // buffer and both requests are released on either path.
  background_stripe_lock_unit = saved_lock_unit;
  XRRAM_Free(descriptor);
  free_physical_request(p);
  free_logical_request(l);
}

void print_chkblk(void) {
  u32 total = get_media_error_count();
  UART_Print("CHKBLK media_error_count=%u\n", total);
  if (!total) return;
  UART_Print("Drive              Block               Info       Count Flags\n");
  UART_Print("----- ------------------ ------------------ ----------- ----\n");
  for (const media_error_entry& e : media_error_log)
    if (e.count)
      UART_Print(" D%03u 0x%016llX 0x%016llX 0x%08X 0x%02X\n", e.drive, ull(e.block), ull(e.info), e.count, e.flags);
  UART_Print("\n");
}
