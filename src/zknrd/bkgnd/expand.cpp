// The expand (and transform) of a unit: the expand list, the chunk size,
// the start with its layout test, the chunk loop that reads each chunk
// through the old layout into a buffer lent by the cache and writes it
// through the new one, the end, the choice of layout for every request of
// a listed unit, and the pre-expand list of requests still in flight.
//
// Runs in the BKGND task, one copied chunk per call, except the choice of
// layout and the list's upkeep, which run in the tasks that issue and
// complete requests. Everything shared changes under the global lock; the
// lock is given back around every sleep and every command waited for.
#include <initializer_list>

#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "bkgnd/expand_services.h"
#include "bmic/bmic_services.h"
#include "cache/cache_internal.h"
#include "cache/cache_lending.h"
#include "cli/uart.h"
#include "halapi/ecc.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_engine.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "parse/error_task.h"
#include "parse/event_log.h"
#include "project_marlow/lockup.h"
#include "raid/drive_cache_control.h"
#include "raid/layout.h"
#include "raid/raid_api.h"
#include "raid/stripe_lock.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

u8 host_waiting_on_expanding_stripe;
u8 expand_drive_info[132];
logical_request* logicals_using_old_cfg_expand;
logical_data* x_old_logical;
u32 expand_ure_count;

namespace {

constexpr const char* kFile = "bkgnd/expand";
constexpr u8 kUp = 1;
constexpr u32 kChunksPerCall = 8192;
constexpr u32 kRelinquishMask = 2047;
constexpr u32 kZeroFillBlocks = 2048;
constexpr u32 kZeroFill = 0x4000 | DMA_DEST_MODULE;  // a waited fill of module memory
constexpr u8 kRetries = 3;
// The expand's own volume I/O: waited for, stripe locks held by the expand,
// no zone or host-activity change; with RT_SCSI for the read/write path.
constexpr u32 RT_EXPAND = 0x1A000;
constexpr u32 RT_EXPAND_OWN = RT_NO_ZONE_CHANGE;
// The buffer is module memory, which only the DMA/XOR engine reaches by
// its bus address: copies from and to it go through the engine as the
// cache's own do (request_type bit 19).
constexpr u32 RT_MODULE_BUFFER = 0x80000;
constexpr u32 RT_EXPAND_IO = RT_EXPAND | RT_SCSI | RT_MODULE_BUFFER;
constexpr u8 kSkippedChunk = 0x08;      // uf: a chunk was skipped as never written
constexpr u8 kSkipSecondMask = 0x10;    // sa_ctl: never skip
constexpr u8 kInitComplete = 0x01;      // srf
constexpr u8 DCF_SYNC_CACHES = 0x01, DCF_NO_ZONE_SKIP = 0x04, DCF_SECOND_MASK = 0x10, DCF_SPARES = 0x80;

u32 bkgnd_relinquish_counter;
u8 elevate_bkgnd_priority_mark;
bool layouts_equal;
// Blocks of the chunk in flight that read as unreadable: each is marked
// unreadable on its new drive blocks once the chunk is written.
u64* exp_ure_list;
u32 exp_ure_capacity;

ris_array_config& array() { return global_ris->array_config; }
logical_unit& unit_record(u32 u) { return array().unit[u]; }

bool in_list(u32 unit) { return global_ris && unit_in_expand_list(global_ris, unit); }
u32 first_listed() { return array().expanding_units[0]; }

void log_state(u32 unit, u32 previous, u32 now) {
  log_event(EVENT_CLASS_LOGICAL_DRIVE, 0, UNIT_EVENT_STATE_CHANGE, unit, previous, now,
            unit_record(unit).current.spare_status, 0);
}

void sleep_ticks(u32 ticks) {
  bool held = OS_interrupt_status_get() == 0;
  if (held) OS_int_global_enable();
  OS_sleep(ticks);
  if (held) OS_int_global_disable();
}

// ---------------------------------------------------------------------------
// The pre-expand list

void push_old_cfg(logical_request* r) {
  // A request routed again (a retry) is listed once.
  if (r->request_type & RT_OLD_LAYOUT) return;
  r->request_type |= RT_OLD_LAYOUT;
  r->pre_expand_prev = nullptr;
  r->pre_expand_next = logicals_using_old_cfg_expand;
  if (logicals_using_old_cfg_expand) logicals_using_old_cfg_expand->pre_expand_prev = r;
  logicals_using_old_cfg_expand = r;
}

bool old_cfg_request_overlaps(u32 unit, u64 start, u32 count) {
  for (logical_request* r = logicals_using_old_cfg_expand; r; r = r->pre_expand_next)
    if (r->unit == unit && r->block < start + count && start < r->block + r->count) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The layout test: the old record with every field of the new one that
// does not place data; equal to the new record when only the size grew.

bool places_data_alike(const logical_data* o, const logical_data* n) {
  auto* scratch = static_cast<logical_data*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(logical_data)));
  if (!scratch) return false;
  *scratch = *o;
  auto copy = [&](u32 at, u32 bytes) {
    vmk_Memcpy(reinterpret_cast<u8*>(scratch) + at, reinterpret_cast<const u8*>(n) + at, bytes);
  };
  copy(0x1e0, 8);
  copy(0x1d0, 2);
  copy(0x1b0, 32);
  for (u32 at : {0x1f8u, 0x204u, 0x20cu, 0x218u, 0x220u, 0x228u, 0x230u}) copy(at, 8);
  copy(0x238, 4);
  copy(0x23c, 16);
  copy(0x25e, 1);
  copy(14, 1);
  copy(15, 1);
  copy(0x1d8, 4);
  copy(8, 1);
  scratch->spare_status = static_cast<u8>((scratch->spare_status & ~0x20) | (n->spare_status & 0x20));
  auto plain = [](u8 ft) { return ft == FT_RAID0 || ft == FT_RAID1 || ft == FT_NWAY; };
  if (plain(o->fault_tolerance) && plain(n->fault_tolerance)) {
    copy(6, 2);
    copy(12, 1);
    copy(0x1dc, 2);
    if (o->primary_drive_count == 1 && n->primary_drive_count == 1) {
      copy(0x1d4, 2);
      copy(0x1e8, 4);
    }
  }
  // What the expand form writes besides the layout: the state, the
  // configuration bytes the host gives, the redundant-path byte, the
  // write counters and the surface and parity-initialisation progress.
  copy(0, 4);
  copy(4, 1);
  copy(0x1df, 1);
  copy(494, 1);
  copy(604, 4);
  copy(872, 8);
  copy(880, 16);
  copy(896, 12);
  bool same = vmk_Memcmp(scratch, n, sizeof *scratch) == 0;
  __mem_free(MEM_POOL_LPRAM, scratch);
  return same;
}

// ---------------------------------------------------------------------------
// The chunk's I/O

bool ure_list_room() {
  if (expand_ure_count < exp_ure_capacity) return true;
  u32 grown = exp_ure_capacity ? exp_ure_capacity * 2 : 8;
  auto* bigger = static_cast<u64*>(__mem_alloc(MEM_POOL_LPRAM, 0, grown * 8));
  if (!bigger) return false;
  if (exp_ure_list) {
    vmk_Memcpy(bigger, exp_ure_list, expand_ure_count * 8);
    __mem_free(MEM_POOL_LPRAM, exp_ure_list);
  }
  exp_ure_list = bigger;
  exp_ure_capacity = grown;
  return true;
}

// One read or write of `count` blocks from `block` to or from the buffer at
// `offset` blocks, with the retry rule; its status.

u8 run_io(logical_request* l, u8 command, u64 block, u32 count, u32 offset) {
  u64 address = cache_mem_start_address + xp.buffer + static_cast<u64>(offset) * 512;
  u8 retries = kRetries;
  l->request_type = RT_EXPAND_IO;
  for (;;) {
    l->Command = command;
    l->Status = retries == kRetries && !(l->request_type & RT_RETRIED) ? 0 : 2;
    l->retry_count = retries;
    l->block = block;
    l->count = count;
    l->sg = l->simple_array;
    l->sg_count = 1;
    l->simple_array[0] = {static_cast<u32>(address), static_cast<u32>(address >> 32), count * 512u, 0};
    l->physical_count = 0;
    l->child = nullptr;
    l->ld = nullptr;
    execute_logical_request(l);
    if (wait_for_own_requests(&l->physical_count)) return 0xFF;
    if (!(l->Status & LSTATUS_RETRY) || retries == 0) return l->Status;
    l->request_type |= RT_RETRIED;
    --retries;
  }
}

// CHUNK_HELD: the chunk does not fit the buffer and was not started.
enum chunk_outcome : u8 { CHUNK_DONE, CHUNK_FAILED, CHUNK_STOPPED, CHUNK_HELD };

// A read that found blocks it could not read nor rebuild: the drive
// engine ends such a read with the not-regenerated mark (bit 7, still set
// once the retries are spent) or the unreadable-block bit.
bool unreadable(u8 status) { return status >= LSTATUS_FAILED && (status & (LSTATUS_RETRY | LSTATUS_RETRY_ONCE)); }

chunk_outcome read_pass(logical_request* l, u32 unit) {
  u8 s = run_io(l, LCMD_READ, xp.chunk_start, xp.chunk_count, 0);
  if (s == 0xFF) return CHUNK_STOPPED;
  if (s < LSTATUS_FAILED) return CHUNK_DONE;
  if (!unreadable(s)) return CHUNK_FAILED;
  // Unreadable blocks: the chunk is read again block by block, and every
  // block that still cannot be read is recorded.
  for (u32 i = 0; i < xp.chunk_count; ++i) {
    u64 block = xp.chunk_start + i;
    u8 one = run_io(l, LCMD_READ, block, 1, i);
    if (one == 0xFF) return CHUNK_STOPPED;
    if (one < LSTATUS_FAILED) continue;
    // Any other failure of a single block leaves its slot unread: the
    // chunk fails rather than write it.
    if (!unreadable(one)) return CHUNK_FAILED;
    UART_Print("Expansion encountered URE on U%02u LBA=0x%llX\n", unit, static_cast<unsigned long long>(block));
    if (!ure_list_room()) return CHUNK_FAILED;
    exp_ure_list[expand_ure_count++] = block;
  }
  return CHUNK_DONE;
}

// Marks each recorded block unreadable on the drive blocks the new layout
// gives it, so that reads of it fail instead of returning the buffer's
// stale bytes. The markings' results do not change the chunk's outcome.
void mark_recorded_blocks(logical_data* n) {
  if (!expand_ure_count) return;
  logical_request* l = alloc_logical_request();
  physical_request* r = alloc_physical_request();
  xrram_descriptor* descriptor = nullptr;
  void* buffer = XRRAM_Alloc(2, &descriptor, 1);
  for (u32 i = 0; i < expand_ure_count; ++i) {
    if (n->fault_tolerance >= RAID_API_ROWS) break;
    u8* map = raid_api[n->fault_tolerance].no_req_mapper(n, exp_ure_list[i], 1);
    if (!map) continue;
    const u64* first = reinterpret_cast<const u64*>(map);
    const u32* counts = reinterpret_cast<const u32*>(map + RAID_MAP_DRIVES * 8);
    for (u32 d = 0; d < RAID_MAP_DRIVES; ++d) {
      if (!counts[d]) continue;
      vmk_Memset(l, 0, offsetof(logical_request, simple_array));
      l->sg = l->simple_array;
      l->request_type = RT_PHYSICAL;
      l->unit = 0xFF;
      mark_bad_permanently(d, first[d], l, r, buffer);
    }
    __mem_free(MEM_POOL_LPRAM, map);
  }
  expand_ure_count = 0;
  if (!tasks_told_to_stop() || __atomic_load_n(&l->physical_count, __ATOMIC_ACQUIRE) == 0) {
    XRRAM_Free(descriptor);
    free_physical_request(r);
    free_logical_request(l);
  }
}

void synchronize_members(logical_data* n) {
  physical_request* r = alloc_physical_request();
  for (u32 i = 0; i < n->drive_count && i < RIS_DRIVE_LIST_ENTRIES; ++i) {
    u8 d = n->spare_map[n->drive_list[i]];
    if (d < RIS_MAX_DRIVES) synchronize_drive_cache(d, r, 0, 0);
  }
  free_physical_request(r);
}

// ---------------------------------------------------------------------------
// Start, advance, end

void first_chunk() {
  u32 ibc = xp.iteration_block_count;
  u64 count;
  if (xp.total_blocks <= ibc) {
    xp.direction = kUp;
    xp.chunk_start = 0;
    count = xp.total_blocks;
  } else if (xp.direction == kUp) {
    xp.chunk_start = 0;
    count = ibc;
  } else {
    count = xp.total_blocks % ibc;
    if (count == 0) count = ibc;
    xp.chunk_start = xp.total_blocks - count;
  }
  xp.first_chunk_start = xp.chunk_start;
  xp.chunk_count = static_cast<u32>(count);
  xp.chunk_end = xp.chunk_start + count - 1;
  xp.pass = 0;
}

bool start_expand() {
  if (!IoPathVars.expand_needed || !global_ris || !array().expand_count) return false;
  u32 unit = first_listed();
  if (unit >= MAX_LOGICAL_UNITS || !can_expand(unit)) return false;
  OS_int_global_disable();
  expand_update_cache_status();
  if (expand_disable_code_value) {
    OS_int_global_enable();
    OS_sleep(2);
    return false;
  }
  logical_unit& lu = unit_record(unit);
  logical_data* o = &lu.pre_expand;
  logical_data* n = &lu.current;
  xp.unit = static_cast<u8>(unit);
  x_old_logical = o;
  xp.iteration_block_count = expand_iteration_block_count(o, n);
  xp.direction = lu.expand_direction;
  xp.total_blocks = o->blocks_on_volume < n->blocks_on_volume ? o->blocks_on_volume : n->blocks_on_volume;
  xp.blocks_left_to_expand = xp.total_blocks;
  layouts_equal = places_data_alike(o, n);
  if (layouts_equal) {
    xp.blocks_left_to_expand = 0;
    if (CLZQ(n->blocks_on_volume) == CLZQ(o->blocks_on_volume)) {
      n->no_acc_yet_zones_read = o->no_acc_yet_zones_read;
      n->no_acc_yet_zones_write = o->no_acc_yet_zones_write;
    } else {
      expand_update_nwy_zones(n, o);
    }
  }
  n->unit_flags = static_cast<u8>(n->unit_flags & ~kSkippedChunk);
  first_chunk();
  xp.growth_zeroed = 0;
  IoPathVars.expand_running = 1;
  array().check_cache_signature = 1;
  background_stripe_lock_unit = static_cast<u8>(unit);
  const bool brownout = fbwcflsh_brnout_restore != 0;
  if (!brownout) expand_save_progress();
  log_state(unit, VOL_STATE_NEEDS_EXPAND, VOL_STATE_EXPANDING);
  OS_int_global_enable();
  // The brown-out handling talks to the backup controller over I2C, whose
  // transfers wait and cannot be made under the global lock (the backup
  // would stay unarmed, and the cache disabled at the next start): it runs
  // with the lock given back, and saves the record itself.
  if (brownout) expand_handle_fbwc_restore_brownout();
  save_ris();
  update_drive_leds(65535);
  return true;
}

// Moves xp to the next chunk (under the global lock).
void advance(bool copied, u64 old_start, u32 old_count, u32 unit) {
  xp.pass = 0;
  if (xp.direction == kUp)
    xp.chunk_start += xp.chunk_count;
  else if (xp.chunk_start != 0)
    xp.chunk_start -= xp.iteration_block_count;
  xp.blocks_left_to_expand -= xp.chunk_count;
  if (copied) {
    unlock_stripe(old_start, old_count, static_cast<u8>(unit), x_old_logical);
    elevate_bkgnd_priority_mark = 0;
  }
  u64 left = xp.blocks_left_to_expand;
  xp.chunk_count = static_cast<u32>(left < xp.iteration_block_count ? left : xp.iteration_block_count);
  xp.chunk_end = xp.chunk_start + xp.chunk_count - 1;
}

// Writes zeros over the volume's last min(growth, 2048) blocks.
void zero_fill_growth(u32 unit, logical_data* n, logical_data* o, logical_request* l) {
  if (n->blocks_on_volume <= o->blocks_on_volume || !xp.buffer_size_in_blocks || xp.buffer == EXPAND_NO_BUFFER) return;
  u64 growth = n->blocks_on_volume - o->blocks_on_volume;
  u32 blocks = static_cast<u32>(growth < kZeroFillBlocks ? growth : kZeroFillBlocks);
  u32 fill = blocks < xp.buffer_size_in_blocks ? blocks : xp.buffer_size_in_blocks;
  hal_status_record record{};
  record.sequence_count = 1;
  if (HAL_API_DMA_PatternFill(kZeroFill, 0, 0, cache_mem_start_address + xp.buffer, fill * 512,
                              as_dma_record(&record)) != 0)
    return;
  while (__atomic_load_n(&record.sequence_count, __ATOMIC_ACQUIRE) != 0) OS_sleep(1);
  if (record.status & HAL_STATUS_DMA_ERROR) return;
  u64 at = n->blocks_on_volume - blocks;
  while (blocks) {
    if (wcxc_cache_error_status & 1) return;
    u32 piece = blocks < xp.buffer_size_in_blocks ? blocks : xp.buffer_size_in_blocks;
    vmk_Memset(l, 0, sizeof *l);
    l->unit = static_cast<u8>(unit);
    l->wake_id = TASK_BKGND;
    l->fatal_phys_drive = 0xFF;
    while (stripe_locked_internal(at, piece, static_cast<u8>(unit), n)) {
      if (tasks_told_to_stop()) return;
      OS_sleep(1);
    }
    l->ld = n;
    lock_stripe_internal(at, piece, static_cast<u8>(unit), 1, l);
    elevate_bkgnd_priority_mark = 1;
    u8 s = run_io(l, LCMD_WRITE_VERIFY, at, piece, 0);
    elevate_bkgnd_priority_mark = 0;
    if (s == 0xFF) return;
    unlock_stripe(at, piece, static_cast<u8>(unit), n);
    if (s >= LSTATUS_FAILED) return;
    at += piece;
    blocks -= piece;
  }
}

void end_expand(bool failed, logical_request* l) {
  u32 unit = xp.unit;
  logical_unit& lu = unit_record(unit);
  logical_data* n = &lu.current;
  logical_data* o = &lu.pre_expand;
  if (failed) {
    OS_global_lock_guard g;
    if (n->volume_state != VOL_STATE_FAILED) {
      array().forced_failure[unit / 32] |= 1u << (unit % 32);
      change_volume_state(unit, VOL_STATE_FAILED);
    }
    expand_abort(unit, EXPAND_FAILED);
  } else {
    {
      OS_global_lock_guard g;
      if (!layouts_equal && n->blocks_on_volume <= o->blocks_on_volume && !(n->unit_flags & kSkippedChunk))
        n->srf |= kInitComplete;
      // The zero fill takes the buffer: the record says that nothing is
      // left to move before the buffer holds anything else.
      expand_save_progress();
    }
    if (!xp.growth_zeroed) {
      zero_fill_growth(unit, n, o, l);
      // Once the unit leaves the list the host writes the growth, before
      // the configuration that says so is on the drives: an end taken up
      // again after a restart must not write its zeros over those writes.
      OS_global_lock_guard g;
      xp.growth_zeroed = 1;
      expand_save_progress();
    }
    update_logical_unit_state(unit);
    expand_abort(unit, EXPAND_DONE);
  }
  OS_global_lock_guard g;
  if (controller_drive_cfg_flags() & DCF_SPARES) activate_spare_needed(unit);
  if (!IoPathVars.expand_needed) rebuild_needed = 1;
}

// One copied chunk: waits for it, locks it, reads and writes it.
chunk_outcome copy_chunk(u32 unit, logical_data* o, logical_data* n, logical_request* l) {
  elevate_bkgnd_priority_mark = 1;
  {
    OS_global_lock_guard g;
    vmk_Memset(l, 0, sizeof *l);
    l->unit = static_cast<u8>(unit);
    l->parent = nullptr;
    l->wake_id = TASK_BKGND;
    l->fatal_phys_drive = 0xFF;
    l->request_type = RT_EXPAND;
    l->ld = o;
  }
  for (;;) {
    OS_int_global_disable();
    bool busy = old_cfg_request_overlaps(unit, xp.chunk_start, xp.chunk_count) ||
                stripe_locked_internal(xp.chunk_start, xp.chunk_count, static_cast<u8>(unit), o);
    if (!busy) {
      lock_stripe_internal(xp.chunk_start, xp.chunk_count, static_cast<u8>(unit), 1, l);
      OS_int_global_enable();
      break;
    }
    OS_int_global_enable();
    if (tasks_told_to_stop()) return CHUNK_STOPPED;
    OS_sleep(1);
  }
  // A resumed chunk in its write pass is written again from the buffer,
  // which the module's memory kept.
  if (xp.pass == 0) {
    expand_save_progress();
    if (xp.chunk_count > xp.buffer_size_in_blocks) return CHUNK_HELD;
    expand_ure_count = 0;
    chunk_outcome r = read_pass(l, unit);
    if (r != CHUNK_DONE) return r;
    OS_global_lock_guard g;
    xp.pass = 1;
  }
  expand_save_progress();
  if (xp.chunk_count > xp.buffer_size_in_blocks) return CHUNK_HELD;
  u8 s = run_io(l, LCMD_WRITE_VERIFY, xp.chunk_start, xp.chunk_count, 0);
  if (s == 0xFF) return CHUNK_STOPPED;
  if (s >= LSTATUS_FAILED) return CHUNK_FAILED;
  mark_recorded_blocks(n);
  if (controller_drive_cfg_flags() & DCF_SYNC_CACHES) synchronize_members(n);
  return CHUNK_DONE;
}

void running_step() {
  if (fbwcflsh_brnout_restore) expand_handle_fbwc_restore_brownout();
  u32 unit = xp.unit;
  logical_unit& lu = unit_record(unit);
  logical_data* n = &lu.current;
  logical_data* o = &lu.pre_expand;
  x_old_logical = o;
  // The expand's own request for this call's reads and writes, never the
  // task's reserved one: a write that touches never-written zones (the
  // growth's zero fill) saves the configuration while it is being mapped,
  // and the save issues through the task's reserved request.
  logical_request* l = alloc_logical_request();
  struct give_back {
    logical_request* l;
    ~give_back() {
      if (!tasks_told_to_stop() || __atomic_load_n(&l->physical_count, __ATOMIC_ACQUIRE) == 0) free_logical_request(l);
    }
  } held{l};
  if (n->volume_state == VOL_STATE_FAILED) {
    end_expand(true, l);
    return;
  }
  if (xp.blocks_left_to_expand == 0) {
    end_expand(false, l);
    return;
  }
  u8 flags = controller_drive_cfg_flags();
  bool skipping = !(flags & DCF_NO_ZONE_SKIP) && o->no_acc_yet_zones_write && !(n->sa_ctl & kSkipSecondMask);
  for (u32 chunks = 0; chunks < kChunksPerCall; ++chunks) {
    if (skipping) {
      u16 z = map_lba_range_to_nwy_zones(o, xp.chunk_start, xp.chunk_count);
      u16 mask = (flags & DCF_SECOND_MASK) ? o->no_acc_yet_zones_write : o->no_acc_yet_zones_read;
      if (z && (z & mask) == z) {
        OS_int_global_disable();
        n->unit_flags |= kSkippedChunk;
        surface_reinitialize(n);
        bool give_up = (bkgnd_relinquish_counter++ & kRelinquishMask) == kRelinquishMask;
        advance(false, 0, 0, unit);
        bool done = xp.blocks_left_to_expand == 0;
        OS_int_global_enable();
        if (give_up) OS_thread_relinquish();
        if (done) {
          end_expand(false, l);
          return;
        }
        continue;
      }
    }
    u64 start = xp.chunk_start;
    u32 count = xp.chunk_count;
    chunk_outcome r = copy_chunk(unit, o, n, l);
    if (r == CHUNK_STOPPED) return;
    if (r == CHUNK_HELD) {
      // Nothing of the chunk moved: its lock goes, and a larger loan is
      // asked for before the next try.
      {
        OS_global_lock_guard g;
        unlock_stripe(start, count, static_cast<u8>(unit), o);
        elevate_bkgnd_priority_mark = 0;
      }
      expand_update_cache_status();
      OS_sleep(2);
      return;
    }
    {
      OS_global_lock_guard g;
      advance(true, start, count, unit);
      // Once written, the chunk is the host's again in its new layout: the
      // record names the next chunk before the lock goes, so that a restart
      // never writes the buffer over it again (over the host's later
      // writes, or with what the buffer holds by then).
      if (r == CHUNK_DONE) expand_save_progress();
    }
    if (r == CHUNK_FAILED || xp.blocks_left_to_expand == 0) end_expand(r == CHUNK_FAILED, l);
    return;
  }
  expand_save_progress();
}

}  // namespace

// ---------------------------------------------------------------------------

u32 least_common_multiple(u32 a, u32 b) {
  if (a == b) return a;
  if (b == 0) return 0xFFFFFFFFu;
  if (b == 1 || a % b == 0) return a;
  u64 m = a;
  for (u32 k = 2; k <= b; ++k) {
    m += a;
    if (m > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    if (k == b || m == b || m % b == 0) return static_cast<u32>(m);
  }
  return 0xFFFFFFFFu;
}

u32 expand_iteration_block_count(const logical_data* o, const logical_data* n) {
  u32 nn = static_cast<u32>(n->parity_groups ? n->parity_groups : 1u) * n->blocks_per_row;
  u32 oo = static_cast<u32>(o->parity_groups ? o->parity_groups : 1u) * o->blocks_per_row;
  if (n->distribution_factor == o->distribution_factor) return nn;
  return least_common_multiple(nn, oo);
}

u32 CLZQ(u64 v) { return v ? static_cast<u32>(__builtin_clzll(v)) : 64; }

void expand_update_nwy_zones(logical_data* n, logical_data* o) {
  init_nwy_zone(n);
  u64 s = n->blocks_on_volume < o->blocks_on_volume ? n->blocks_on_volume : o->blocks_on_volume;
  if (s == 0) return;
  u32 shift = 60 - CLZQ(s);
  u64 step = shift < 64 ? 1ull << shift : 1;
  u16 previous = 0;
  bool first = true;
  for (u64 b = 0; b < s; b += step) {
    u16 z = map_lba_range_to_nwy_zones(o, b, 1);
    if (!first && z == previous) continue;
    first = false;
    previous = z;
    bool a = (z & o->no_acc_yet_zones_write) == 0;
    bool c = (z & o->no_acc_yet_zones_read) == 0;
    if (a || c) {
      u16 nz = map_lba_range_to_nwy_zones(n, b, 1);
      n->no_acc_yet_zones_read = static_cast<u16>(n->no_acc_yet_zones_read & ~nz);
      if (a) n->no_acc_yet_zones_write = static_cast<u16>(n->no_acc_yet_zones_write & ~nz);
    }
  }
}

void expand(void) {
  if (global_ris && (IoPathVars.expand_running || start_expand())) {
    running_step();
    return;
  }
  // Nothing to move: the processor is given up for a tick. The loop asks
  // again at once while a host request waits on a chunk, and that request
  // looks again only after its own tick, which would never come while this
  // task kept the machine busy (with drives that answer at once, the whole
  // expand ends within that tick).
  OS_sleep(1);
}

void expand_queue(u8 unit, u8 direction, u32 value) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS) return;
  OS_global_lock_guard g;
  ris_array_config& a = array();
  if (a.expand_count >= MAX_LOGICAL_UNITS || in_list(unit)) return;
  a.expanding_units[a.expand_count++] = unit;
  logical_unit& lu = unit_record(unit);
  lu.expand_direction = direction;
  lu.expand_queue_value = value;
  expand_update_cache_status();
  log_state(unit, lu.current.volume_state, VOL_STATE_NEEDS_EXPAND);
  print_ris(unit);
}

void expand_abort(u32 unit, u32 reason) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS) return;
  bool saved = false;
  {
    OS_global_lock_guard g;
    ris_array_config& a = array();
    logical_unit& lu = unit_record(unit);
    lu.expand_abort_reason = static_cast<u8>(reason);
    u32 n = a.expand_count < MAX_LOGICAL_UNITS ? a.expand_count : MAX_LOGICAL_UNITS;
    u32 at = n;
    for (u32 i = 0; i < n; ++i)
      if (a.expanding_units[i] == unit) {
        at = i;
        break;
      }
    if (at < n) {
      for (u32 i = at; i + 1 < n; ++i) a.expanding_units[i] = a.expanding_units[i + 1];
      a.expanding_units[n - 1] = 0;
      --a.expand_count;
      if (at == 0) {
        u32 previous = IoPathVars.expand_running ? VOL_STATE_EXPANDING : VOL_STATE_NEEDS_EXPAND;
        log_state(unit, previous, lu.current.volume_state);
        IoPathVars.expand_running = 0;
        a.check_cache_signature = 0;
        background_stripe_lock_unit = NO_STRIPE_LOCK_UNIT;
        saved = true;
      } else {
        log_state(unit, VOL_STATE_NEEDS_EXPAND, lu.current.volume_state);
      }
    }
  }
  if (saved) {
    save_ris();
    expand_save_progress();
    update_drive_leds(65535);
  }
  bool changed = false;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data& ld = unit_record(u).current;
    if (ld.volume_state == VOL_STATE_UNUSED || overlaps_expanding_volumes(u)) continue;
    if (ld.volume_state == VOL_STATE_NOT_AVAILABLE) {
      update_logical_unit_state(u);
      changed = changed || ld.volume_state != VOL_STATE_NOT_AVAILABLE;
    } else if (ld.volume_state == VOL_STATE_RPI_PENDING) {
      change_volume_state(u, VOL_STATE_NOT_AVAILABLE);
      update_logical_unit_state(u);
      RPI_handle_unit_request(u);
    }
  }
  if (changed) save_ris();
  expand_update_cache_status();
  update_volume_raid_offload(RIS_ANY_UNIT);
}

u32 expand_pending(u32 unit) {
  if (!global_ris) return 0;
  if (unit == RIS_ANY_UNIT) return array().expand_count != 0;
  return in_list(unit);
}

u32 valid_disk_expansion(u32 unit) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS) return 1;
  const logical_data& n = unit_record(unit).current;
  // The drives an expand may use are the drives present now.
  u32 mask = 0;
  for (u32 d = 0; d < 32; ++d)
    if (drive_present(d)) mask |= 1u << d;
  vmk_Memcpy(expand_drive_info, &mask, 4);
  for (u32 i = 0; i < n.drive_count && i < RIS_DRIVE_LIST_ENTRIES; ++i) {
    u8 d = n.drive_list[i];
    if (d >= 32 || !((mask >> d) & 1u)) return 0;
  }
  return 1;
}

u32 drive_being_expanded(u32 drive) {
  if (!global_ris || !IoPathVars.expand_running) return 0;
  u32 unit = xp.unit;
  if (unit >= MAX_LOGICAL_UNITS || unit_record(unit).current.volume_state == VOL_STATE_FAILED) return 0;
  return drive_in_unit(drive, unit) || drive_in_old_unit(drive, unit) ? 1 : 0;
}

u32 expand_running_for_unit(u32 unit) {
  return global_ris && IoPathVars.expand_running && xp.unit == unit ? 1 : 0;
}
u64 expand_blocks_remaining(void) { return xp.blocks_left_to_expand; }

logical_data* expand_old_logical_data(u32 unit) {
  return in_list(unit) ? &unit_record(unit).pre_expand : nullptr;
}
logical_data* expand_new_logical_data(u32 unit) { return in_list(unit) ? &unit_record(unit).current : nullptr; }
u64 expand_blocks_converted(u32 unit) {
  if (!expand_running_for_unit(unit)) return 0;
  // Up: the blocks below the chunk in flight; down: those above it.
  if (xp.direction == kUp) return xp.chunk_start;
  u64 above = xp.chunk_start + xp.chunk_count;
  return above < xp.total_blocks ? xp.total_blocks - above : 0;
}
u32 expand_converts_downward(u32 unit) { return expand_running_for_unit(unit) && xp.direction != kUp ? 1 : 0; }

logical_data* logical_request_to_logical_data(logical_request* request) {
  if (!request) return nullptr;
  bool take = OS_interrupt_status_get() != 0;
  if (take) OS_int_global_disable();
  u32 unit = request->unit;
  if (unit >= MAX_LOGICAL_UNITS) {
    lockup_save_ints_enabled();
    lockup_at(__func__, kFile, __LINE__, LU_REQ_INVALID_UNIT, 0);
  }
  logical_data* chosen = nullptr;
  if (!global_ris) {
    chosen = nullptr;
  } else if (!in_list(unit)) {
    chosen = &unit_record(unit).current;
  } else if (!IoPathVars.expand_running || xp.unit != unit) {
    push_old_cfg(request);
    chosen = &unit_record(unit).pre_expand;
  } else if (request->request_type & RT_EXPAND_OWN) {
    chosen = request->Command == LCMD_READ ? &unit_record(unit).pre_expand : &unit_record(unit).current;
  } else {
    u64 b = request->block, e = request->block + (request->count ? request->count - 1 : 0);
    for (;;) {
      if (!IoPathVars.expand_running || xp.unit != unit || !in_list(unit)) {
        chosen = &unit_record(unit).current;
        break;
      }
      bool up = xp.direction == kUp;
      if (up ? e < xp.chunk_start : b > xp.chunk_end) {
        chosen = &unit_record(unit).current;
        break;
      }
      if (up ? b > xp.chunk_end : e < xp.chunk_start) {
        push_old_cfg(request);
        chosen = &unit_record(unit).pre_expand;
        break;
      }
      host_waiting_on_expanding_stripe = 1;
      sleep_ticks(1);
      host_waiting_on_expanding_stripe = 0;
    }
  }
  if (take) OS_int_global_enable();
  return chosen;
}

void expand_dequeue_req_for_old_cfg(logical_request* request) {
  OS_global_lock_guard g;
  if (!(request->request_type & RT_OLD_LAYOUT)) return;
  if (request->pre_expand_prev)
    request->pre_expand_prev->pre_expand_next = request->pre_expand_next;
  else if (logicals_using_old_cfg_expand == request)
    logicals_using_old_cfg_expand = request->pre_expand_next;
  if (request->pre_expand_next) request->pre_expand_next->pre_expand_prev = request->pre_expand_prev;
  request->pre_expand_next = request->pre_expand_prev = nullptr;
  request->request_type &= ~RT_OLD_LAYOUT;
}
