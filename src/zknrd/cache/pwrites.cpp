// The FLUSH task and what it shares with the host path: taking dirty lines
// from the dirty queue in elevator order, widening a flush over following
// lines, holding back short flushes of partial stripes, sending each flush
// through the RAID path, and its completion.
#include "cache/cache_internal.h"
#include "cache/cache_lending.h"
#include "cache/engine_services.h"
#include "cli/uart.h"
#include "core/sg.h"
#include "halapi/hal_timer.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "raid/reset_recovery.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "ris/vol_state.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

namespace {

constexpr u32 kFlushRequestType = RT_SCSI | RT_FLUSH;  // 0x2000004
constexpr u32 kMaxFlushLines = CACHE_MAX_STRIPE_LINES;
constexpr u32 kFlushParityReads = 0x40;  // request flag bit 6
constexpr u8 ORIG_CACHE = 3;

logical_request* spare_request;
u32 idle_rounds;

bool parity_ft(u8 ft) { return ft == 1 || ft == 3 || ft == 5; }

u32 count_runs(u32 mask) {
  u32 runs = 0;
  for (u32 prev = 0, b = 0; b < 32; ++b) {
    u32 bit = (mask >> (31 - b)) & 1;
    if (bit && !prev) ++runs;
    prev = bit;
  }
  return runs;
}

// First run of set bits: its offset and length.
void first_run(u32 mask, u32* offset, u32* length) {
  u32 o = 0;
  while (o < 32 && !((mask >> (31 - o)) & 1)) ++o;
  u32 l = 0;
  while (o + l < 32 && ((mask >> (31 - o - l)) & 1)) ++l;
  *offset = o;
  *length = l;
}

void signal_lines(u32 bits, const u32* lines, u32 n) { signal_waiting_requests(bits, lines, n); }

void mark_queued_again(u32 line) {
  // A line back on the queue with dirty blocks is queued (usage 0x08).
  cache.usage[line] = static_cast<u8>((cache.usage[line] | CU_DIRTY_Q) & ~CU_FLUSHING);
  DirtyQAdd(line);
}

}  // namespace

// Clean lines included in a flush become dirty lines of it: all blocks
// dirty, on the queue, their status records naming them.
void flush_mark_clean_lines_dirty(const u32* lines, u32 count) {
  OS_global_lock_guard g;
  for (u32 i = 0; i < count; ++i) {
    u32 line = lines[i];
    cache_line& d = cache.table[line];
    d.dirty_bits = 0xFFFFFFFFu;
    d.sequential = 1;
    cache.usage[line] |= CU_DIRTY_Q;
    if (is_write_line(line)) --cache.available_write_lines;
    else if (is_read_line(line)) --cache.available_read_lines;
    DirtyQAddSimple(line);
    write_status_tag(line);
    write_status_mask(line, 0xFFFFFFFFu);
  }
}

namespace {

logical_request* take_request() {
  logical_request* r = spare_request;
  spare_request = nullptr;
  if (!r) r = alloc_logical_request();
  return r;
}

}  // namespace

u32 find_dirty_block(u32 line, u32* offset, u32* length, u32, u32 allow_widening) {
  cache_line& d = cache.table[line];
  if (!d.dirty_bits) {
    UART_Print("Attempting to flush a clean line?! idx=0x%X usg=0x%X dbits=0x%X\n", line, cache.usage[line],
               d.dirty_bits);
    FW_LOCKUP(LU_REQ_INVALID_INTERNAL, line);
  }
  if (d.dirty_bits == 0xFFFFFFFFu) {
    *offset = 0;
    *length = 32;
    return 0;
  }
  u32 o, l;
  first_run(d.dirty_bits, &o, &l);
  if (allow_widening && o && !d.stale_bits) {
    u32 before = run_mask(o, 0);
    if ((d.valid_bits & before) == before) d.dirty_bits |= before;
  }
  first_run(d.dirty_bits, &o, &l);
  u32 after = o + l < 32 ? run_mask(32 - o - l, o + l) : 0;
  if (!(d.dirty_bits & after) || d.stale_bits) {
    *offset = o;
    *length = l;
    return 0;
  }
  if (d.valid_bits == 0xFFFFFFFFu) {
    d.dirty_bits = 0xFFFFFFFFu;
    *offset = 0;
    *length = 32;
    return 0;
  }
  if (count_runs(d.valid_bits) < count_runs(d.dirty_bits)) {
    d.dirty_bits = d.valid_bits;
    first_run(d.dirty_bits, offset, length);
    return 0;
  }
  *offset = o;
  *length = l;
  return (d.line_flags & CLF_FLUSH_FAILED) ? 0 : 1;
}

u32 set_blocks_clean(u32 line, u32 blocks) {
  cache_line& d = cache.table[line];
  d.dirty_bits &= ~blocks;
  if (!d.dirty_bits) {
    if (cache.usage[line] & CU_FLUSH_ERROR) {
      if (cache.lines_perm_locked) --cache.lines_perm_locked;
    }
    if (is_write_line(line)) {
      ++cache.available_write_lines;
      cache.usage[line] &= static_cast<u8>(~(CU_FLUSHING | CU_DIRTY_Q | CU_FLUSH_ERROR));
      return 1;
    }
    if (is_read_line(line)) ++cache.available_read_lines;
    cache.usage[line] &= static_cast<u8>(~(CU_FLUSHING | CU_DIRTY_Q | CU_FLUSH_ERROR));
    return 0;
  }
  mark_queued_again(line);
  if (d.line_flags & CLF_PRIORITY) DirtyQPrioritize(line);
  if ((cache.task_wait_status & CACHE_WAIT_WRITE_SPACE_QUEUED) && !d.redirtied_bits && !(cfg_mccf() & 0x01) &&
      d.volume < CACHE_VOLUMES)
    dirtyQlastTag[d.volume] = d.tag - 1;
  return 0;
}

void reset_flush_errors(void) {
  if (!cache.tables_allocated) return;
  OS_global_lock_guard g;
  for (u32 line = 0; line < cache.num_real_cache_lines; ++line) {
    if (!(cache.usage[line] & CU_FLUSH_ERROR)) continue;
    cache.usage[line] &= static_cast<u8>(~CU_FLUSH_ERROR);
    if (cache.lines_perm_locked) --cache.lines_perm_locked;
    if (cache.table[line].dirty_bits) {
      // Counted as a dirty line again, not as locked.
      mark_queued_again(line);
    }
  }
  cache.state_flags &= static_cast<u8>(~0x02);
}

u32 cache_flush_errors(void) { return cache.lines_perm_locked; }
u32 cache_dirty_lines(void) { return DirtyQLength(); }

// The first volume at or after `from` with a line that holds write-back
// data the drives lack (dirty, being written, or kept after a failed
// write); CACHE_VOLUMES when there is none. `waiting_only` leaves out lines
// kept after a failed write: what is left is still on its way to the drives.
u32 cache_volume_with_unwritten_lines(u32 from, u32 waiting_only) {
  if (!cache.tables_allocated) return CACHE_VOLUMES;
  OS_global_lock_guard g;
  u32 found = CACHE_VOLUMES;
  for (u32 line = 0; line < cache.num_real_cache_lines; ++line) {
    const cache_line& d = cache.table[line];
    u8 u = cache.usage[line];
    if (d.volume < from || d.volume >= found) continue;
    bool kept = (u & CU_FLUSH_ERROR) != 0;
    bool unwritten = kept || d.dirty_bits || (u & (CU_DIRTY_Q | CU_FLUSHING));
    if (unwritten && !(waiting_only && kept)) found = d.volume;
  }
  // Flushes still out for a volume whose lines show nothing more.
  for (u32 v = from; v < found; ++v)
    if (cache.vol[v].outstanding_flushes || cache.vol[v].queued_retries) return v;
  return found;
}

// Makes the request's range free of dirty data: 1 done, 2 a flush must be
// waited for (no-wait; the line recorded), 4 a transfer into a line runs
// (no-wait), 0 a line stayed locked by a flush error.
u32 flush_dirty_blocks(logical_request* request, u32 invalidate, u32 no_wait) {
  cache_request_info* c = cache_info(request);
  u32 n = c->line_count;
  bool reset = false;
  for (;;) {
    u32 wait_line = CACHE_NO_LINE, reason = 0;
    bool error_locked = false;
    {
      OS_global_lock_guard g;
      for (u32 i = 0; i < n; ++i) {
        u32 line = c->lines[i];
        if (line == CACHE_NO_LINE || line >= cache.num_real_cache_lines) continue;
        u8 u = cache.usage[line];
        if (u & CU_DMA_IN) {
          wait_line = line, reason = 2;
          break;
        }
        if (u & CU_FLUSH_ERROR) {
          error_locked = true;
          wait_line = line, reason = 0;
          break;
        }
        if (u & (CU_FLUSHING | CU_DIRTY_Q)) {
          if (u & CU_DIRTY_Q) DirtyQPrioritize(line);
          wait_line = line, reason = 0;
          break;
        }
      }
      if (wait_line == CACHE_NO_LINE) {
        if (invalidate) {
          for (u32 i = 0; i < n; ++i) {
            u32 line = c->lines[i];
            if (line == CACHE_NO_LINE || line >= cache.num_real_cache_lines) continue;
            if (cache.usage[line] & CU_READ_LOCK) {
              // The drives are filling the line: it stays where its fill
              // finds it, holding nothing valid once the fill ends (what the
              // fill reads may be older than what goes to the drives now).
              cache.table[line].valid_bits = 0;
              cache.table[line].redirtied_bits = 0xFFFFFFFFu;
              continue;
            }
            if (is_write_line(line) && !reserved_region(line)) clear_status_record(line);
            empty_line(line);
            cache.table[line].chain_prev = cache.table[line].chain_next = CACHE_NO_LINE;
          }
        }
        return 1;
      }
    }
    if (error_locked) {
      // A request that waited once already for a line whose write had
      // failed, and finds it failed again, is not sent to wait again: the
      // write may fail for as long as the drive is away (its removal not
      // yet handled), and the request would wait that long.
      if (reset || ((request->request_type & RT_CACHE_RETRY) && (c->retry_reasons & 0x01))) return 0;
      reset = true;
      reset_flush_errors();
      continue;
    }
    if (no_wait) {
      c->wait_line = wait_line;
      return reason == 2 ? 4 : 2;
    }
    cache_inline_wait(reason, wait_line);
  }
}

// --------------------------------------------------------------------------
// One flush.

namespace {

// One entry per run of consecutive line addresses; more than the request
// holds go to a list from pool 0, which the request's free gives back.
bool fill_sg(logical_request* r, const u32* lines, u32 n, u32 offset, u32 blocks) {
  u32 entries = 0;
  u64 end = 0;
  for (u32 i = 0; i < n; ++i) {
    u64 a = cache_line_to_address(lines[i]);
    if (i == 0 || a != end) ++entries;
    end = a + CACHE_LINE_BYTES;
  }
  r->sg = r->simple_array;
  if (entries > SG_INLINE_COUNT) {
    r->sg = static_cast<sg_descriptor*>(__mem_alloc(MEM_POOL_LPRAM, 0, entries * sizeof(sg_descriptor)));
    if (!r->sg) {
      r->sg = r->simple_array;
      return false;
    }
  }
  r->sg_count = 0;
  u32 left = blocks * 512;
  for (u32 i = 0; i < n && left; ++i) {
    u64 a = cache_line_to_address(lines[i]) + (i == 0 ? offset * 512 : 0);
    u32 len = CACHE_LINE_BYTES - (i == 0 ? offset * 512 : 0);
    if (len > left) len = left;
    sg_descriptor* last = r->sg_count ? &r->sg[r->sg_count - 1] : nullptr;
    u64 last_end = last ? (static_cast<u64>(last->address_high) << 32 | last->address_low) + last->count : 0;
    if (last && last_end == a) {
      last->count += len;
    } else {
      r->sg[r->sg_count++] = {static_cast<u32>(a), static_cast<u32>(a >> 32), len, 0};
    }
    left -= len;
  }
  return true;
}

// The fill read of a line the FLUSH task marked: from its first block it
// does not hold to its last, the blocks it does hold going to the bit
// bucket, so that no block of the line's own data is overwritten.
bool send_fill_read(u32 line, u32 volume) {
  logical_request* r = take_request();
  vmk_Memset(r, 0, offsetof(logical_request, dma_status));
  u32 invalid;
  u64 tag, address;
  {
    OS_global_lock_guard g;
    invalid = ~cache.table[line].valid_bits;
    tag = cache.table[line].tag;
    address = cache_line_to_address(line);
  }
  u32 first = 0, last = 31;
  while (!((invalid >> (31 - first)) & 1)) ++first;
  while (!((invalid >> (31 - last)) & 1)) --last;
  r->unit = static_cast<u8>(volume);
  r->Command = LCMD_READ;
  r->originator_code = ORIG_CACHE;
  r->fatal_phys_drive = 0xFF;
  r->request_type = kFlushRequestType | (cache.priority_flush ? static_cast<u32>(RT_PRIORITIZED) : 0u);
  r->block = tag * 32 + first;
  r->count = last + 1 - first;
  r->start_time = HAL_API_Timer_ReadLPTimer();
  r->sg = r->simple_array;
  r->sg_count = 0;
  for (u32 b = first; b <= last;) {
    bool want = (invalid >> (31 - b)) & 1;
    u32 e = b;
    while (e + 1 <= last && (((invalid >> (31 - (e + 1))) & 1) != 0) == want) ++e;
    u32 bytes = (e + 1 - b) * 512;
    u64 a = address + b * 512;
    if (want)
      r->sg[r->sg_count++] = {static_cast<u32>(a), static_cast<u32>(a >> 32), bytes, 0};
    else
      r->sg[r->sg_count++] = {SG_BIT_BUCKET_WORD, SG_BIT_BUCKET_WORD, bytes, 0};
    b = e + 1;
  }
  cache_request_info* c = cache_info(r);
  c->first_tag = tag;
  c->line_offset = static_cast<u8>(first);
  c->line_count = 1;
  c->flush_lines = 1;
  c->flush_list = nullptr;
  c->lines[0] = line;
  cache_stat_add(volume, VOL_FLUSH_READ_FILLS, 1);
  execute_logical_request(r);
  return true;
}

// Gathers and sends the flush that starts at `line`; false when nothing
// was sent (held back, or the line was not flushable now).
// The lines of the flush being gathered (the FLUSH task's own).
u32 flush_list[kMaxFlushLines];

bool flush_line(u32 line, u32 from_priority) {
  logical_request* r = nullptr;
  u32* lines = flush_list;
  u32 n = 0, offset = 0, blocks = 0;
  u32 volume;
  bool bit6 = false;
  u32 fill_start = CACHE_NO_LINE;
  {
    OS_global_lock_guard g;
    u8 u = cache.usage[line];
    if (u & (CU_LOCKED | CU_READ_LOCK | CU_FLUSHING | CU_DMA_IN)) return false;
    if (!(u & CU_DIRTY_Q)) {
      UART_Print("DQNext clean line! cache_usage[0x%X]=0x%X, dirty_bits=0x%X\n", line, u,
                 cache.table[line].dirty_bits);
      FW_LOCKUP(LU_REQ_INVALID_INTERNAL, line);
    }
    cache_line& d = cache.table[line];
    volume = d.volume;
    logical_data* ld = volume < CACHE_VOLUMES ? get_logical_data(volume) : nullptr;
    if (!ld) return false;
    cache_volume& v = cache.vol[volume];
    bool parity = parity_ft(ld->fault_tolerance) || ld->fault_tolerance == 4;

    // Stripe alignment: start at the stripe's (or strip's) first dirty line.
    u64 r0 = 0;
    if (parity) r0 = d.tag % v.stripe_lines;
    else if (ld->distribution_factor >= 128) r0 = d.tag & v.strip_line_mask;
    u32 start = line;
    if (r0) {
      u64 t = d.tag - r0;
      u32 s = find_line_in_set(cache_set_of(volume, t), t, volume);
      if (s != CACHE_NO_LINE && s < cache.num_real_cache_lines && cache.usage[s] == CU_DIRTY_Q &&
          cache.table[s].dirty_bits) {
        start = s;
        r0 = 0;
      }
    }
    cache_line& sd = cache.table[start];
    u32 o, l;
    u32 widen = parity && sd.sequential;
    if (find_dirty_block(start, &o, &l, parity, widen) && !IoPathVars.active_write_thru_count &&
        !(cfg_mccf() & 0x800)) {
      // Dirty runs with gaps the line does not hold: the drives fill the
      // gaps first, and a later round writes the line in one piece.
      fill_start = start;
      bool priority = from_priority || (sd.line_flags & CLF_PRIORITY);
      cache.usage[start] |= CU_FLUSHING;
      sd.line_flags = static_cast<u8>((sd.line_flags & CLF_PRIORITY) | CLF_FLUSH_BIT6 | CLF_FILL_READ);
      DirtyQRemove(start);
      cache.priority_flush = priority;
      ++cache.flush_read_reqs_pending;
      ++cache.flush_write_reqs_pending;
      ++cache.flush_requests_pending;
      ++v.outstanding_flushes;
    } else {
      // Otherwise the run found is written, with what follows it.
      lines[n++] = start;
      offset = o;
      blocks = l;
      u32 window = v.stripe_lines > r0 ? static_cast<u32>(v.stripe_lines - r0) : 1;
      if (window > kMaxFlushLines) window = kMaxFlushLines;
      // Following lines in tag order while the write runs on unbroken.
      u32 clean_run = 0;  // clean lines at the end of the gathered ones
      while (o + l == 32 && n < window) {
        u64 t = cache.table[lines[n - 1]].tag + 1;
        if (t * 32 >= ld->blocks_on_volume) break;
        u32 next = find_line_in_set(cache_set_of(volume, t), t, volume);
        if (next == CACHE_NO_LINE || next >= cache.num_real_cache_lines) break;
        u8 nu = cache.usage[next];
        if (nu & CU_FLUSH_ERROR) {
          cache.usage[next] &= static_cast<u8>(~CU_FLUSH_ERROR);
          if (cache.lines_perm_locked) --cache.lines_perm_locked;
          mark_queued_again(next);
          break;
        }
        const cache_line& nd = cache.table[next];
        // An idle clean line holding the whole line's data rides along, so
        // that a stripe (or strip) is written whole.
        if (nu == 0 && !nd.dirty_bits && nd.valid_bits == 0xFFFFFFFFu && !nd.stale_bits && is_write_line(next) &&
            !IoPathVars.active_write_thru_count && !(cfg_mccf() & 0x2000) && (parity || (t & v.strip_line_mask))) {
          lines[n++] = next;
          blocks += 32;
          ++clean_run;
          continue;
        }
        if ((nu & CU_BUSY) || !(nu & CU_DIRTY_Q) || !nd.dirty_bits) break;
        u32 no, nl;
        if (find_dirty_block(next, &no, &nl, parity, 1) || no != 0) break;
        if (clean_run) flush_mark_clean_lines_dirty(lines + n - clean_run, clean_run);
        clean_run = 0;
        lines[n++] = next;
        blocks += nl;
        o = no;
        l = nl;
      }

      // Elevator position.
      dirtyQlastTag[volume] = sd.tag - 1 + ((cfg_mccf() & 0x100) ? n : window);

      // Partial-stripe hold while writes run sequential.
      bool priority = from_priority;
      for (u32 i = 0; i < n; ++i) priority |= (cache.table[lines[i]].line_flags & CLF_PRIORITY) != 0;
      u32 q = v.sequential_avg;
      u32 threshold = 0;
      if (q >= 615) threshold = v.stripe_lines * 32;
      else if (q >= 409) {
        if (cache.available_write_lines > 1024) threshold = v.stripe_lines * 32;
        else if (cache.available_write_lines > 63) threshold = 2 * cache.available_write_lines;
      }
      if (threshold && !priority && blocks < threshold && blocks < ld->blocks_per_row) {
        bool all_held = true;
        for (u32 i = 0; i < n; ++i) all_held &= (cache.table[lines[i]].line_flags & CLF_HELD_ONCE) != 0;
        if (!all_held) {
          ++cache.abandoned_flush_count;
          for (u32 i = 0; i < n; ++i) cache.table[lines[i]].line_flags |= CLF_HELD_ONCE;
          return true;
        }
      }

      // On a volume with parity the flush may have the lines read as it
      // goes; host writes into them then wait for it (line flag bit 2).
      u8 ft = ld->fault_tolerance;
      bit6 = (ft == 1 || ft == 3 || ft == 5) &&
             ((cfg_ccf() & 0x40) || (v.parity_write_penalty <= 999 && !(cfg_ccf() & 0x20)));

      // Clean lines at the end: written with a parity volume's flush that
      // spans half its stripe or more, else left out.
      if (clean_run) {
        if (parity && n * 2 >= v.stripe_lines) {
          flush_mark_clean_lines_dirty(lines + n - clean_run, clean_run);
        } else {
          n -= clean_run;
          blocks -= 32 * clean_run;
        }
      }

      // The lines are being flushed and leave the queue.
      for (u32 i = 0; i < n; ++i) {
        cache.usage[lines[i]] = static_cast<u8>((cache.usage[lines[i]] | CU_FLUSHING));
        cache.table[lines[i]].line_flags = bit6 ? CLF_FLUSH_BIT6 : 0;
        DirtyQRemove(lines[i]);
      }
      cache.priority_flush = priority;
      ++cache.flush_write_reqs_pending;
      ++cache.flush_requests_pending;
      ++v.outstanding_flushes;
    }
  }

  if (fill_start != CACHE_NO_LINE) return send_fill_read(fill_start, volume);
  r = take_request();
  vmk_Memset(r, 0, offsetof(logical_request, dma_status));
  r->unit = static_cast<u8>(volume);
  r->Command = LCMD_WRITE;
  r->originator_code = ORIG_CACHE;
  r->fatal_phys_drive = 0xFF;
  r->request_type = kFlushRequestType | (cache.priority_flush ? static_cast<u32>(RT_PRIORITIZED) : 0u) |
                    (bit6 ? kFlushParityReads : 0u);
  r->block = cache.table[lines[0]].tag * 32 + offset;
  r->count = blocks;
  r->start_time = HAL_API_Timer_ReadLPTimer();
  cache_request_info* c = cache_info(r);
  c->first_tag = cache.table[lines[0]].tag;
  c->line_offset = static_cast<u8>(offset);
  // Without memory for a long list the flush shrinks to what the request
  // holds; the lines left out go back on the queue. Every line but the
  // last of a gathered flush is written whole.
  auto shrink = [&](u32 to) {
    if (n <= to) return;
    {
      OS_global_lock_guard g;
      for (u32 i = to; i < n; ++i) mark_queued_again(lines[i]);
    }
    n = to;
    blocks = n * 32 - offset;
    r->count = blocks;
  };
  c->flush_list = n > CACHE_REQUEST_MAX_LINES ? static_cast<u32*>(__mem_alloc(MEM_POOL_LPRAM, 0, n * 4)) : nullptr;
  if (!c->flush_list) shrink(CACHE_REQUEST_MAX_LINES);
  if (!fill_sg(r, lines, n, offset, blocks)) {
    shrink(SG_INLINE_COUNT);
    fill_sg(r, lines, n, offset, blocks);
  }
  c->line_count = static_cast<u8>(n < 255 ? n : 255);
  c->flush_lines = static_cast<u16>(n);
  for (u32 i = 0; i < n; ++i) flush_lines_of(c)[i] = lines[i];
  cache_stat_add(r->unit, VOL_FLUSH_REQUESTS, 1);
  cache_stat_add(r->unit, VOL_SECTORS_FLUSHED, r->count);
  execute_logical_request(r);
  return true;
}

}  // namespace

void flush_request_complete(logical_request* request) {
  cache_request_info* c = cache_info(request);
  u32 volume = request->unit;
  static u32 collected[kMaxFlushLines];  // under the lock
  u32 ncollected = 0;
  bool failed = request->Status > 3;
  OS_global_lock_guard g;
  cache_volume& v = cache.vol[volume < CACHE_VOLUMES ? volume : 0];
  u32 n = c->flush_lines ? c->flush_lines : 1;
  u32 elapsed = (HAL_API_Timer_ReadLPTimer() - request->start_time) / n;
  v.flush_latency_avg = v.flush_latency_avg * 31 / 32 + (elapsed < 6250 ? elapsed : 6250);
  if (failed && request->Command != LCMD_READ) {
    ++cache.flush_fatal_error_count;
    if (cache.flush_fatal_error_count <= 5 && get_logical_volume_state(volume) != VOL_STATE_FAILED) {
      UART_Print("flush request failed, U%02u LBA=0x%llX count=0x%X st=0x%X\n", volume,
                 static_cast<unsigned long long>(request->block), request->count, request->Status);
      if (cache.flush_fatal_error_count == 5) UART_Print("(not displaying additional flush errors)\n");
    }
  }
  if (cache_module_error()) {
    failed = true;
  }
  if (request->Command == LCMD_READ) {
    // A fill read: the line holds the blocks read, and goes back on the
    // queue to be written.
    u32 line = c->lines[0];
    cache_line& d = cache.table[line];
    if (failed) d.line_flags |= CLF_FLUSH_FAILED;
    else d.valid_bits |= run_mask(request->count, c->line_offset);
    d.line_flags &= static_cast<u8>(~(CLF_FLUSH_BIT6 | CLF_FILL_READ));
    cache.usage[line] &= static_cast<u8>(~CU_FLUSHING);
    if (d.dirty_bits) mark_queued_again(line);
    if (d.line_flags & CLF_PRIORITY) DirtyQPrioritize(line);
    if ((cache.task_wait_status & CACHE_WAIT_WRITE_SPACE_QUEUED) && !d.redirtied_bits && volume < CACHE_VOLUMES) {
      logical_data* ld = get_logical_data(volume);
      if ((ld && ld->fault_tolerance == 2) || (cfg_mccf() & 0x02)) dirtyQlastTag[volume] = d.tag - 1;
    }
    if (cache.flush_read_reqs_pending) --cache.flush_read_reqs_pending;
    if (cache.flush_write_reqs_pending) --cache.flush_write_reqs_pending;
    if (cache.flush_requests_pending) --cache.flush_requests_pending;
    if (v.outstanding_flushes) --v.outstanding_flushes;
    collected[0] = line;
    signal_lines(0x01, collected, 1);
    return;
  }
  u32 left = request->count;
  const u32* lines = flush_lines_of(c);
  for (u32 i = 0; i < c->flush_lines; ++i) {
    u32 line = lines[i];
    cache_line& d = cache.table[line];
    u32 first = i == 0 ? c->line_offset : 0;
    u32 nb = 32 - first < left ? 32 - first : left;
    left -= nb;
    u32 m = run_mask(nb, first);
    if (failed) {
      cache.usage[line] = static_cast<u8>((cache.usage[line] | CU_FLUSH_ERROR) & ~(CU_FLUSHING | CU_DIRTY_Q));
      ++cache.lines_perm_locked;
      d.redirtied_bits = 0;
      d.line_flags |= CLF_FLUSH_FAILED;
      if (cache.lines_perm_locked > cache.num_write_cache_lines / 2) cache.state_flags |= 0x02;
    } else {
      u32 clean = m & ~d.redirtied_bits;
      d.redirtied_bits = 0;
      cache.usage[line] &= static_cast<u8>(~CU_FLUSHING);
      u32 became_clean = set_blocks_clean(line, clean);
      write_status_mask(line, d.dirty_bits);
      if (!d.dirty_bits) d.line_flags = 0;
      if (became_clean && cache.usage[line] == 0 && cache.available_write_lines <= CACHE_CLEAN_LIST_MAX &&
          v.sequential_avg <= 818 && cache.clean_line_list_index < CACHE_CLEAN_LIST_MAX && is_write_line(line))
        cache.clean_line_list[cache.clean_line_list_index++] = line;
    }
    collected[ncollected++] = line;
  }
  if (cache.flush_write_reqs_pending) --cache.flush_write_reqs_pending;
  if (cache.flush_requests_pending) --cache.flush_requests_pending;
  if (v.outstanding_flushes) --v.outstanding_flushes;
  if (c->flush_list) {
    __mem_free(MEM_POOL_LPRAM, c->flush_list);
    c->flush_list = nullptr;
  }
  signal_lines(0x09, collected, ncollected);
}

void dispatch_flush_retries(void) {
  for (;;) {
    logical_request* r;
    {
      OS_global_lock_guard g;
      r = cache.flush_retry_head;
      if (!r) return;
      cache.flush_retry_head = r->next_retry;
      if (!cache.flush_retry_head) cache.flush_retry_tail = nullptr;
    }
    r->request_type |= RT_RETRIED;
    execute_logical_request(r);
  }
}

void turn_batteries_off_if_cache_empty(void) {
  OS_global_lock_guard g;
  if (!backup_power_on || DirtyQLength() || cache.flush_write_reqs_pending || cache.lines_perm_locked ||
      cache.bkgnd_using_cache_ram || cache.wrong_config_signature)
    return;
  turn_batteries_off();
  if (cache.power_up_flush) {
    cache.power_up_flush = 0;
    UART_Print("Power-up-flush complete: Valid data found in write cache has been flushed to disk\n");
  }
}

void Flush_Task(u32) {
  while (!thread_exit()) {
    if (cache.flush_hold || !DirtyQReady() || !configuration_loaded() || IoPathVars.data_trapped ||
        cache.wrong_config_signature) {
      if (cache.letting_flush_run) OS_event_flags_set(&cache.flush_events, EVENT_SLOT_WRITE_CACHE_SPACE, 0);
      OS_sleep(10);
      continue;
    }
    if (DirtyQLength() == 0) {
      turn_batteries_off_if_cache_empty();
      if (fbwcflsh_brnout_restore && !cache.power_up_flush) clear_restore_brownout();
      if (spare_request) {
        free_logical_request(spare_request);
        spare_request = nullptr;
      }
      dispatch_flush_retries();
      if (cache.letting_flush_run) OS_event_flags_set(&cache.flush_events, EVENT_SLOT_WRITE_CACHE_SPACE, 0);
      OS_sleep(1);
      continue;
    }
    dispatch_flush_retries();
    if (!spare_request) spare_request = alloc_logical_request();
    u32 from_priority = 0;
    u32 line = DirtyQNext(&from_priority);
    bool sent = line != CACHE_NO_LINE && flush_line(line, from_priority);
    if (sent) idle_rounds = 1;
    else ++idle_rounds;
    if (cache.letting_flush_run) OS_event_flags_set(&cache.flush_events, EVENT_SLOT_WRITE_CACHE_SPACE, 0);
    if (idle_rounds > 128) {
      ++cache.flush_sleep_count_total;
      idle_rounds = 0;
      OS_sleep(1);
    }
  }
}

// --------------------------------------------------------------------------
// Stopping cache activity.

namespace {

// A volume resting in a state that takes no I/O (failed, members missing
// or wrongly replaced, held back, ejected, overheated): its lines cannot be
// written now.
bool volume_takes_no_io(u32 volume) {
  switch (get_logical_volume_state(volume)) {
    case VOL_STATE_FAILED:
    case VOL_STATE_UNUSED:
    case VOL_STATE_WRONG_REPLACE:
    case VOL_STATE_LOOSE_CABLE:
    case VOL_STATE_NOT_AVAILABLE:
    case VOL_STATE_EJECTED:
    case VOL_STATE_OVERHEATED:
      return true;
    default:
      return false;
  }
}

// Some line locked by a flush error belongs to a volume that can take its
// write now. Lines of the others stay locked, dirty and recorded until their
// volume can (a state change gives them back to the flush) or is deleted:
// sent again they would only fail again, for ever, and dropped they would
// lose acknowledged writes that the volume's drives may yet take (a member
// put back, a failure accepted, the next start).
bool locked_line_can_flush() {
  OS_global_lock_guard g;
  for (u32 line = 0; line < cache.num_real_cache_lines; ++line)
    if ((cache.usage[line] & CU_FLUSH_ERROR) && !volume_takes_no_io(cache.table[line].volume)) return true;
  return false;
}

}  // namespace

int cease_cache_activity(u32 send_retries) {
  // A call that can change nothing since the last one (only lines that
  // cannot be written are left, and nothing else is queued) is not told
  // again: the host's requests ask at every pass while a volume waits.
  static u32 held_at_last_call;
  bool repeat = held_at_last_call && held_at_last_call == cache.lines_perm_locked && DirtyQLength() == 0 &&
                !locked_line_can_flush();
  if (!repeat)
    UART_Print("cease_cache_activity, send_retries=%u task_id=%d\n", send_retries, static_cast<int>(current_task_id()));
  if (!cache.tables_allocated) return 1;
  cache.waiting_for_bufs_to_flush = 1;
  bool unreachable = false;
  for (u32 round = 0;; ++round) {
    bool in_parse = current_task_id() == TASK_PARSE;
    if (in_parse) {
      if (send_retries) dispatch_cache_retries();
      dispatch_flush_retries();
    }
    if (cache.lines_perm_locked && round < 3 && locked_line_can_flush()) {
      // Deleted units' lines go; a failed unit's are kept (above).
      if (round >= 1)
        for (u32 v = 0; v < CACHE_VOLUMES; ++v)
          if (get_logical_volume_state(v) == VOL_STATE_UNUSED) invalidate_cache_for_volume(v);
      reset_flush_errors();
    }
    bool quiet;
    {
      OS_global_lock_guard g;
      quiet = !cache.read_ahead_reqs_pending && !cache.flush_write_reqs_pending && !cache.dma_requests_pending &&
              DirtyQLength() == 0;
      if (send_retries) quiet = quiet && !(cache.task_wait_status & 0xF0F) && !cache.ready_queue_depth;
    }
    // Lines still locked by a flush error after the resets end the wait.
    if (quiet || (cache.lines_perm_locked && round >= 3 && !cache.flush_write_reqs_pending)) break;
    // So does an adapter that has not come back from its reset: its drives
    // take no write until it is back, and the lines stay dirty till then.
    if (any_adapter_unreachable()) {
      unreachable = true;
      break;
    }
    if (thread_exit() && !in_parse && current_task_id() != ~0u) break;
    // The flushes waited for complete under the global lock: a caller that
    // holds it gives it up while it sleeps, else nothing could drain and
    // firmware time would stand still.
    bool held = OS_interrupt_status_get() == 0;
    if (held) OS_int_global_enable();
    OS_sleep(1);
    if (held) OS_int_global_disable();
  }
  cache.waiting_for_bufs_to_flush = 0;
  held_at_last_call = cache.lines_perm_locked && !locked_line_can_flush() ? cache.lines_perm_locked : 0;
  return !unreachable && cache.lines_perm_locked == 0;
}

int flush_write_cache(u32 disable) {
  cache_flush_command_disable = static_cast<u8>(disable ? 1 : 0);
  update_cache_status();
  if (!cease_cache_activity(0)) return -1;
  turn_batteries_off_if_cache_empty();
  // Held lines wait for their volumes' drives: nothing wrote them.
  if (cache_held_for_configuration()) {
    UART_Print("Cache not flushed: write-back data of volumes not present is held\n");
    return -1;
  }
  return 0;
}

int config_stop_cache_activity(void) {
  if (!(cfg_cache_flags() & CACHE_CFG_CONFIGURED)) {
    sob_alert("Cannot stop cache if it's not configured\n");
    return 0;
  }
  if (IoPathVars.data_trapped && DirtyQLength()) {
    UART_Print("Cannot stop cache with data trapped\n");
    return 0;
  }
  cache.trying_to_config = 1;
  update_cache_status();
  invalidate_cache_for_all_failed_volumes();
  if (!cease_cache_activity(1)) {
    cache.trying_to_config = 0;
    UART_Print("config_stop_cache_activity: failed to cease cache activity.\n");
    return 0;
  }
  return 1;
}
