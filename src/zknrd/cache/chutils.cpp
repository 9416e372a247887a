// The cache's host path: host reads and writes of a volume, the transfers
// between host buffers and cache lines, the retry queues and waits on which
// parked requests sleep, and invalidation.
#include "cache/cache_internal.h"
#include "cache/engine_services.h"
#include "cli/uart.h"
#include "halapi/ciss.h"
#include "halapi/ecc.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_callback.h"
#include "halapi/hal_dma_engine.h"
#include "halapi/hal_services.h"
#include "hal_marlow/hal_ram.h"
#include "halapi/hal_timer.h"
#include "kernel/spinlock.h"
#include "kernel/vmk.h"
#include "monitor/pms.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "raid/reset_recovery.h"
#include "raid/stripe_lock.h"
#include "resource/logical_request.h"
#include "resource/request_pools.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/vol_state.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"
#include "zk_nrd/zknrd_cmd.h"

namespace {

constexpr u32 kBypassLines = 65;
constexpr u32 kHostSgLimit = 255;

struct retry_list {
  logical_request* head;
  logical_request* tail;
};
retry_list retry_queue[3];
retry_list ready_queue;
u32 last_write_space_volume;

void append(retry_list* l, logical_request* r) {
  cache_info(r)->next = nullptr;
  if (l->tail) cache_info(l->tail)->next = r;
  else l->head = r;
  l->tail = r;
}

logical_request* pop(retry_list* l) {
  logical_request* r = l->head;
  if (!r) return nullptr;
  l->head = cache_info(r)->next;
  if (!l->head) l->tail = nullptr;
  return r;
}

void sleep_a_tick() {
  bool held = !OS_interrupt_status_get();
  if (held) OS_int_global_enable();
  OS_sleep(1);
  if (held) OS_int_global_disable();
}

// The firmware's view of host buffer i of the request, or null.
u8* host_buffer(logical_request* request, u32 i) {
  const listbuff* command = static_cast<const listbuff*>(request->parent);
  const sg_descriptor& d = request->sg[i];
  if (!(request->request_type & RT_HOST) || !command || command == ps.orlin_cmd_parent)
    return static_cast<u8*>(OS_phys_to_virt(static_cast<u64>(d.address_high) << 32 | d.address_low));
  if (!command->command) return nullptr;
  const CommandList_struct* c = command->command;
  u64 tag = static_cast<u64>(c->TagUpper) << 32 | c->TagLower;
  return static_cast<u8*>(OS_GetCissBufferVirtAddr(tag, CISS_BUFFER_DATA, i));
}

bool module_lines() { return memory_module == 1 && wcxc_ram_size; }

// Moves `bytes` between a host buffer (its bus address, and the firmware's
// view of it) and cache memory at line/offset.
bool move_line_bytes(u32 line, u32 byte_offset, u64 host_bus, u8* host, u32 bytes, bool to_line) {
  if (module_lines() && is_read_line(line)) {
    // Read lines beside the module's memory are the host's: a plain copy.
    u8* p = read_line_memory(line);
    if (!p || !host) return false;
    if (to_line) vmk_Memcpy(p + byte_offset, host, bytes);
    else vmk_Memcpy(host, p + byte_offset, bytes);
    return true;
  }
  u64 line_address = cache_line_to_address(line);
  if (module_lines()) {
    if (!line_address || !host_bus) return false;
    hal_status_record r{};
    r.sequence_count = 1;
    u64 at = line_address + byte_offset;
    if (to_line)
      HAL_API_DMA_SimpleMove(DMA_SRC_HOST_PHYSICAL | DMA_DEST_MODULE | DMA_WAIT, host_bus, at, bytes, as_dma_record(&r));
    else
      HAL_API_DMA_SimpleMove(DMA_DEST_HOST_PHYSICAL | DMA_SRC_MODULE | DMA_WAIT, at, host_bus, bytes, as_dma_record(&r));
    return !(r.status & HAL_STATUS_DMA_ERROR);
  }
  // Lines in the host's region are reached by the processor.
  if (!host || !rc_ram_start || (static_cast<u64>(line) + 1) * CACHE_LINE_BYTES > rc_ram_size) return false;
  u8* p = rc_ram_start + static_cast<u64>(line) * CACHE_LINE_BYTES + byte_offset;
  if (to_line) vmk_Memcpy(p, host, bytes);
  else vmk_Memcpy(host, p, bytes);
  return true;
}

// Every line of the request in the module's memory: the move goes to the
// engine as one command over two lists, the host's buffers and the lines
// (adjacent lines merged into one entry). The lists are built here into the
// caller's arrays; false when the request cannot be moved so (a line in the
// host's read cache, a host list the cache side cannot follow): it is then
// moved a piece at a time.
constexpr u32 kCacheEntries = 130;
struct xfer_lists {
  dma_sg_entry lines[kCacheEntries];
  dma_sg_entry host[kHostSgLimit];
  dma_cdb_request q;
};

bool build_lists(logical_request* request, u32 direction, xfer_lists* x) {
  cache_request_info* c = cache_info(request);
  u32 n = c->line_count;
  u32 total = request->count * 512;
  if (!module_lines() || !HAL_DMA_engine_ready() || !n || !request->sg || !request->sg_count ||
      request->sg_count > kHostSgLimit)
    return false;
  // Room as the host's list needs it: 66 entries beside a list of 64 or
  // fewer, else 130.
  u32 room = request->sg_count <= SG_INLINE_COUNT ? 66 : kCacheEntries;
  u32 entries = 0;
  u64 end = 0;
  u32 done = 0;
  for (u32 i = 0; i < n && done < total; ++i) {
    if (!is_write_line(c->lines[i])) return false;
    u64 a = cache_line_to_address(c->lines[i]);
    if (!a) return false;
    u32 off = i == 0 ? c->line_offset * 512u : 0;
    u32 len = CACHE_LINE_BYTES - off;
    if (len > total - done) len = total - done;
    a += off;
    if (entries && end == a) {
      x->lines[entries - 1].length += len;
    } else {
      if (entries == room) return false;
      x->lines[entries] = {static_cast<u32>(a), static_cast<u32>(a >> 32), len, {DMA_SG_ENTRY_MODULE, 0, 0}, 0};
      ++entries;
    }
    end = a + len;
    done += len;
  }
  if (done != total) return false;
  u32 hosts = 0;
  done = 0;
  for (u32 i = 0; i < request->sg_count && done < total; ++i) {
    const sg_descriptor& d = request->sg[i];
    u32 len = d.count < total - done ? d.count : total - done;
    if (!len) continue;
    x->host[hosts++] = {d.address_low, d.address_high, len, {0, 0, 0}, 0};
    done += len;
  }
  if (done != total) return false;
  dma_cdb_request& q = x->q;
  q = {};
  q.operation = DMA_OP_SG_MOVE;
  q.flags = direction ? DMA_CDB_TO_HOST | DMA_CDB_ENGINE_SRC : DMA_CDB_FROM_HOST | DMA_CDB_ENGINE_DEST;
  q.total_length = total;
  q.source_count = static_cast<u16>(direction ? entries : hosts);
  q.source = direction ? x->lines : x->host;
  q.destination_count = static_cast<u16>(direction ? hosts : entries);
  q.destination = direction ? x->host : x->lines;
  return true;
}

// The move over lists, waited for; *ok tells how it went. false when the
// request cannot be moved so.
bool move_by_lists(logical_request* request, u32 direction, bool* ok) {
  xfer_lists x;
  if (!build_lists(request, direction, &x)) return false;
  hal_status_record r{};
  r.sequence_count = 1;
  x.q.record = as_dma_record(&r);
  if (HAL_API_DMA_SendCDB(&x.q) != 0) {
    *ok = false;
    return true;
  }
  while (__atomic_load_n(&r.sequence_count, __ATOMIC_ACQUIRE) != 0) {
    HAL_DMA_HWInterrupt();
    cpu_relax();
  }
  *ok = !(r.status & HAL_STATUS_DMA_ERROR);
  return true;
}

// The transfer is left to the engine: its lines count it (usage 0x40 into
// the lines, 0x80 out of them) until its completion, which gives them back
// and answers the host (cache_dma_complete, then the host command). For a
// write, what each line holds now is kept, so that a failed transfer can
// leave the lines as they were. Called before the write marks its blocks.
void mark_xfer(logical_request* request, u32 direction) {
  cache_request_info* c = cache_info(request);
  u32 n = c->line_count;
  OS_global_lock_guard g;
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    cache_line& d = cache.table[line];
    if (direction) {
      cache.usage[line] |= CU_DMA_OUT;
      ++d.read_xfers;
    } else {
      c->before_valid[i] = d.valid_bits;
      c->before_dirty[i] = d.dirty_bits;
      c->before_redirtied[i] = d.redirtied_bits;
      c->before_usage[i] = cache.usage[line];
      cache.usage[line] |= CU_DMA_IN;
      ++d.write_xfers;
    }
  }
  ++cache.dma_requests_pending;
  c->xfer_lines = static_cast<u8>(n);
  c->xfer_direction = static_cast<u8>(direction);
  request->cache_dma_status = static_cast<u16>(request->cache_dma_status | CACHE_DMA_NO_WAIT_RUNNING);
  hal_status_record& r = request->dma_status;
  r.status = 0;
  r.sequence_count = 1;
  r.host_command = nullptr;
  SetDMACallback(nullptr, request, DMA_CALLBACK_LOGICAL);
  AddLogicalTo_DMA_WaitQ(request);
}

// Sends the marked transfer. One the engine refuses is completed here as a
// failed one.
void send_xfer(logical_request* request, xfer_lists* x) {
  x->q.record = as_dma_record(&request->dma_status);
  if (HAL_API_DMA_SendCDB(&x->q) == 0) return;
  hal_callback done;
  {
    OS_global_lock_guard g;
    hal_status_record& r = request->dma_status;
    r.status = static_cast<u16>(r.status | HAL_STATUS_DMA_ERROR);
    r.sequence_count = 0;
    done = r.callback;
  }
  if (done) done(&request->dma_status);
}

u32 line_mask_for(const cache_request_info* c, u32 count, u32 position) {
  u32 first = position == 0 ? c->line_offset : 0;
  u32 start_block = position * 32 + first - c->line_offset;
  u32 n = count - start_block;
  if (n > 32 - first) n = 32 - first;
  return run_mask(n, first);
}

bool write_back_allowed(const cache_volume& v, const logical_data* ld) {
  if (cache.state_flags) return false;
  if (v.media_flag && !v.parity_volume) return false;
  u8 s = ld->volume_state;
  return s == VOL_STATE_OK || s == VOL_STATE_DEGRADED || s == VOL_STATE_NEEDS_REBUILD || s == VOL_STATE_REBUILDING;
}

// The request's data moved without the caller waiting on the engine: the
// host command is answered here, and the caller's cache completion frees it.
u8 finish_from_cache(logical_request* request) {
  {
    OS_global_lock_guard g;
    request->cache_dma_status = static_cast<u16>(request->cache_dma_status | CACHE_DMA_NO_WAIT_RUNNING);
    if (request->cache_dma_status & HAL_STATUS_DMA_ERROR) {
      UART_Print("NO_DMA_WAIT_CACHE completed w/ error=0x%X\n", request->cache_dma_status);
      request->Status = LSTATUS_FAILED;
      if (listbuff* command = (request->request_type & RT_HOST) ? static_cast<listbuff*>(request->parent) : nullptr)
        command->error_flags |= LSTATUS_FAILED;
    }
  }
  cache_logical_complete_isr(request, 1);
  return CACHE_RESULT_FINISHED;
}

u8 park(logical_request* request, u32 reason, u32 n) {
  unlock_cache_lines(request, n);
  queue_cache_retry(request, reason);
  return CACHE_RESULT_PARKED;
}

// Sends the lines' dirty data to the drives (and drops them when asked):
// 0 the request goes to the drives, a park, or the failure code.
u8 flush_then_media(logical_request* request, u32 n, u32 invalidate, u8 failure) {
  u32 r = flush_dirty_blocks(request, invalidate, 1);
  if (r == 1) {
    unlock_cache_lines(request, n);
    return 0;
  }
  if (r == 2) return park(request, 0, n);
  if (r == 4) return park(request, 2, n);
  unlock_cache_lines(request, n);
  return failure;
}

u8 module_failed_path(logical_request* request, logical_data* ld, u32 n, u8 failed_code, u8 flush_code) {
  handle_cache_module_error();
  if (ld->volume_state == VOL_STATE_FAILED) {
    unlock_cache_lines(request, n);
    return failed_code;
  }
  return flush_then_media(request, n, 0, flush_code);
}

// Marks the written blocks in each line and queues new dirty lines.
void absorb(logical_request* request, u32 n, u32 sequential) {
  cache_request_info* c = cache_info(request);
  OS_global_lock_guard g;
  u32 now = HAL_API_Timer_ReadLPTimer();
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    cache_line& d = cache.table[line];
    u32 m = line_mask_for(c, request->count, i);
    if ((cache.usage[line] & CU_FLUSHING) && (d.dirty_bits & m)) d.redirtied_bits |= m;
    d.line_flags &= static_cast<u8>(~CLF_HELD_ONCE);
    d.valid_bits |= m;
    d.dirty_bits |= m;
    d.stale_bits &= ~m;
    d.write_time = now;
    d.sequential = static_cast<u8>(sequential ? 1 : 0);
    cache.contents_changed = 1;
    if (!(cache.usage[line] & CU_DIRTY_Q)) {
      write_status_tag(line);
      if (cache.usage[line] & CU_FLUSH_ERROR) {
        // An ordinary dirty line again: counted once, not also as locked
        // when its next flush cleans it.
        cache.usage[line] &= static_cast<u8>(~CU_FLUSH_ERROR);
        if (cache.lines_perm_locked) --cache.lines_perm_locked;
      } else if (is_write_line(line)) {
        --cache.available_write_lines;
      } else if (is_read_line(line)) {
        --cache.available_read_lines;
      }
      cache.usage[line] |= CU_DIRTY_Q;
      DirtyQAddSimple(line);
    } else if (d.dq_prev != line || (cache.usage[line] & CU_FLUSHING) == 0) {
      DirtyQAddSimple(line);
    }
    if (!(cache.usage[line] & CU_DMA_IN)) write_status_mask(line, d.dirty_bits);
  }
  // Dirty lines are kept over a power loss only while backup power is on:
  // the flush, finding no dirty line while this write's data moved in, may
  // have switched it off since the write switched it on.
  turn_batteries_on();
}

// A write whose data could not be moved into its lines: nothing of it is
// kept. Lines it took anew are emptied (they name no data, and no status
// record was written for them); lines that held data keep their dirty
// blocks and records as they were, and blocks of the range that were clean
// are no longer trusted (a piece that did move may have overwritten them),
// so a later read goes to the drives for them.
void drop_failed_write(logical_request* request, u32 n) {
  cache_request_info* c = cache_info(request);
  OS_global_lock_guard g;
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    if (line >= cache.num_real_cache_lines) continue;
    cache_line& d = cache.table[line];
    u32 m = line_mask_for(c, request->count, i);
    d.valid_bits &= ~(m & ~d.dirty_bits);
    if (d.valid_bits || d.dirty_bits || (cache.usage[line] & ~CU_LOCKED)) continue;
    if (d.chain_prev != CACHE_NO_LINE && d.chain_prev < cache.num_real_cache_lines &&
        cache.table[d.chain_prev].chain_next == line)
      cache.table[d.chain_prev].chain_next = d.chain_next;
    if (d.chain_next != CACHE_NO_LINE && d.chain_next < cache.num_real_cache_lines &&
        cache.table[d.chain_next].chain_prev == line)
      cache.table[d.chain_next].chain_prev = d.chain_prev;
    if (d.volume < CACHE_VOLUMES && cache.vol[d.volume].write_chain_end == line)
      cache.vol[d.volume].write_chain_end = d.chain_prev != CACHE_NO_LINE ? d.chain_prev : cache.first_write_line;
    empty_line(line);
    d.chain_prev = d.chain_next = CACHE_NO_LINE;
  }
}

// A write into lines being flushed, on a volume with parity: each such
// line raises the volume's parity write penalty, and a line whose flush
// reads it for parity as it goes (line flag bit 2) makes the write wait for
// that flush (the line is returned). Without a wait the penalty eases by 1.
u32 parity_penalty(logical_request* request, const logical_data* ld, u32 n) {
  cache_volume& v = cache.vol[request->unit];
  u8 ft = ld->fault_tolerance;
  if (ft != 1 && ft != 3 && ft != 5 && !cache.flush_read_reqs_pending) return CACHE_NO_LINE;
  cache_request_info* c = cache_info(request);
  OS_global_lock_guard g;
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    if (line >= cache.num_real_cache_lines || !(cache.usage[line] & CU_FLUSHING)) continue;
    if (v.parity_write_penalty < 16 * v.penalty_step) v.parity_write_penalty += v.penalty_step;
    if (cache.table[line].line_flags & CLF_FLUSH_BIT6) return line;
  }
  if (v.parity_write_penalty) --v.parity_write_penalty;
  return CACHE_NO_LINE;
}

// With the write cache half full a writer of a volume that holds its share
// waits for one round of the FLUSH task, unless host reads are running or
// ran lately, or the volume already has flushes enough under way.
void let_flush_run(const cache_volume& v) {
  if (current_task_id() != TASK_PARSE) return;
  {
    OS_global_lock_guard g;
    u32 level = cache.available_write_lines >> cache.write_fill_shift;
    if (level > 15) level = 15;
    if (cache.available_write_lines >= cache.num_write_cache_lines / 2 || (cfg_mccf() & 0x480) ||
        IoPathVars.active_host_read_count || v.simple_count + v.tree_count < cache.num_write_cache_lines / 256 ||
        v.outstanding_flushes >= v.flush_limit[level][1] / 2u ||
        HAL_API_Timer_ReadLPTimer() - IoPathVars.host_reads_idle_time <= 100)
      return;
    ++cache.flash_flush_total;
    cache.letting_flush_run = 1;
  }
  u32 actual;
  OS_event_flags_get(&cache.flush_events, EVENT_SLOT_WRITE_CACHE_SPACE, 0, &actual, 1);
  cache.letting_flush_run = 0;
}

// Too many host elements, or more than the cache-side list would take:
// such a request goes around the cache as a large one does.
bool sg_too_big(const logical_request* request) {
  return request->sg_count > kHostSgLimit;
}

}  // namespace

// Whether the request meets lines the drives are filling or data is being
// moved into: 1 nothing met; 4 the request meets a line a write's data is
// moving into; 2 a read, or a write (0x30), meets a line being filled (the line is
// recorded), so that the fill cannot later overwrite what the write put
// there; 3 a write to media (0x31) met one: its blocks are marked as written
// behind the fill's back, which then does not take them as valid, and the
// write goes to the drives.
u32 wait_for_read_data(logical_request* request, u32 command) {
  cache_request_info* c = cache_info(request);
  u32 n = c->line_count;
  u32 result = 1;
  bool prioritised = false;
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    if (line == CACHE_NO_LINE || line >= cache.num_real_cache_lines) continue;
    u8 u;
    {
      OS_global_lock_guard g;
      u = cache.usage[line];
    }
    // A line whose data is still moving in from an earlier write: reads
    // wait for it, and so do writes, so that a line has one write transfer
    // at a time and a failed one can give back exactly what it changed.
    if (u & CU_DMA_IN) {
      c->wait_line = line;
      return 4;
    }
    if (!(u & CU_READ_LOCK)) continue;
    if (!prioritised) {
      prioritised = true;
      prioritize_cache_physicals(request);
    }
    if (command != LCMD_WRITE_VERIFY) {
      c->wait_line = line;
      return 2;
    }
    OS_global_lock_guard g;
    cache.table[line].redirtied_bits |= line_mask_for(c, request->count, i);
    result = 3;
  }
  return result;
}

u32 check_lines_in_cache(logical_request* request, u32 first, u32 n) {
  cache_request_info* c = cache_info(request);
  OS_global_lock_guard g;
  u32 found = 0;
  for (u32 i = first; i < n; ++i) {
    u64 tag = c->first_tag + i;
    u32 line = find_line_in_set(cache_set_of(request->unit, tag), tag, request->unit);
    c->lines[i] = line;
    if (line != CACHE_NO_LINE) {
      cache.usage[line] |= CU_LOCKED;
      ++found;
    }
  }
  return found;
}

void unlock_cache_lines(logical_request* request, u32 n) {
  cache_request_info* c = cache_info(request);
  OS_global_lock_guard g;
  for (u32 i = 0; i < n && i < CACHE_REQUEST_MAX_LINES; ++i) {
    u32 line = c->lines[i];
    if (line != CACHE_NO_LINE && line < cache.total_cache_lines) cache.usage[line] &= static_cast<u8>(~CU_LOCKED);
  }
}

// Moves the request's data between its host buffers and its lines
// (direction 1 to the host, 0 into the cache); the move is always waited
// for. Status < 4 on success.
u32 xfer_cache_data(logical_request* request, u32 direction, u32 wait) {
  cache_request_info* c = cache_info(request);
  u32 n = c->line_count;
  u32 started = wait && IoPathVars.pms_running ? HAL_API_Timer_ReadLPTimer() : 0;
  {
    OS_global_lock_guard g;
    for (u32 i = 0; i < n; ++i) {
      u32 line = c->lines[i];
      cache.usage[line] |= direction ? CU_DMA_OUT : CU_DMA_IN;
      if (direction) ++cache.table[line].read_xfers;
      else ++cache.table[line].write_xfers;
    }
    ++cache.dma_requests_pending;
  }
  bool ok = true;
  u32 total = request->count * 512;
  u32 done = 0;
  u32 sg = 0, sg_off = 0;
  if (move_by_lists(request, direction, &ok)) done = total;
  while (ok && done < total) {
    if (sg >= request->sg_count) {
      ok = false;
      break;
    }
    u32 in_sg = request->sg[sg].count - sg_off;
    if (in_sg == 0) {
      ++sg, sg_off = 0;
      continue;
    }
    u32 pos_bytes = c->line_offset * 512 + done;
    u32 position = pos_bytes / CACHE_LINE_BYTES;
    u32 in_line = CACHE_LINE_BYTES - pos_bytes % CACHE_LINE_BYTES;
    u32 piece = in_sg < in_line ? in_sg : in_line;
    if (total - done < piece) piece = total - done;
    u8* host = host_buffer(request, sg);
    u64 bus = static_cast<u64>(request->sg[sg].address_high) << 32 | request->sg[sg].address_low;
    if ((!host && !module_lines()) || position >= n) {
      ok = false;
      break;
    }
    ok = move_line_bytes(c->lines[position], pos_bytes % CACHE_LINE_BYTES, bus + sg_off, host ? host + sg_off : nullptr,
                         piece, direction == 0);
    done += piece;
    sg_off += piece;
  }
  {
    OS_global_lock_guard g;
    for (u32 i = 0; i < n; ++i) {
      u32 line = c->lines[i];
      cache_line& d = cache.table[line];
      if (direction) {
        if (d.read_xfers && --d.read_xfers == 0) cache.usage[line] &= static_cast<u8>(~CU_DMA_OUT);
      } else {
        if (d.write_xfers && --d.write_xfers == 0) cache.usage[line] &= static_cast<u8>(~CU_DMA_IN);
      }
    }
    --cache.dma_requests_pending;
  }
  if (wait && IoPathVars.pms_running) pms_record.percent_waiting_for_dma += HAL_API_Timer_ReadLPTimer() - started;
  if (!ok) request->cache_dma_status = static_cast<u16>(request->cache_dma_status | HAL_STATUS_DMA_ERROR);
  return ok ? 0 : 4;
}

u32 cache_module_error(void) { return wcxc_cache_error_status & 1; }

void cache_stat_add(u32 volume, u32 offset, u32 n) {
  if (!IoPathVars.pms_running || volume >= CACHE_VOLUMES) return;
  u8* field = pms_record.VolumeData + volume * 320 + offset;
  u32 v;
  vmk_Memcpy(&v, field, 4);
  v += n;
  vmk_Memcpy(field, &v, 4);
}

void handle_cache_module_error(void) {
  OS_global_lock_guard g;
  if (cache.module_error_handled) return;
  cache.module_error_handled = 1;
  cache.module_error_seen = 1;
  cache_module_write_error = 1;
  turn_batteries_off();
  update_cache_status();
  for (u32 line = 0; line < cache.num_real_cache_lines; ++line) {
    const cache_line& d = cache.table[line];
    if (d.dirty_bits && d.volume < CACHE_VOLUMES) {
      cfg_mark_cache_failure(d.volume);
      change_volume_state(d.volume, 1);
    }
  }
}

// --------------------------------------------------------------------------
// Reads: hits served from the lines, misses remembered in virtual entries,
// reads widened to whole lines that the drives fill, and read-ahead.

u64 read_line_bus(u32 line) {
  if (!is_read_line(line) || !rc_ram_start) return 0;
  // Beside the module's memory the first read line is at the start of the
  // host's region; without a module the lines are all there.
  u64 offset = module_lines() ? static_cast<u64>(line - cache.first_read_line) * CACHE_LINE_BYTES
                              : static_cast<u64>(line) * CACHE_LINE_BYTES;
  if (offset + CACHE_LINE_BYTES > rc_ram_size) return 0;
  return rc_ram_phys_start + offset;
}

u8* read_line_memory(u32 line) {
  u64 bus = read_line_bus(line);
  return bus ? rc_ram_start + (bus - rc_ram_phys_start) : nullptr;
}

u32 ra_threshold_reached(logical_request* request, u32 n) {
  cache_request_info* c = cache_info(request);
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    if (line != CACHE_NO_LINE && line >= cache.num_real_cache_lines && cache.table[line].stream_count > 4) return 1;
  }
  return 0;
}

u32 ra_limit_reached(logical_request* request, u32 n) {
  cache_request_info* c = cache_info(request);
  bool reached = false;
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    if (line == CACHE_NO_LINE) continue;
    cache_line& d = cache.table[line];
    if (d.ra_hits < 255) ++d.ra_hits;
    if (d.stream_count > 1) reached = true;
    if (request->count >= 513) {
      u32 need = i == 0 ? (c->line_offset ? 2 : 1) : 1;
      if (d.ra_hits < need) reached = true;
    }
  }
  return reached;
}

void bump_limit_counts(logical_request* request, u32 n) {
  cache_request_info* c = cache_info(request);
  u32 top = 0;
  for (u32 i = 0; i < n; ++i)
    if (c->lines[i] != CACHE_NO_LINE && cache.table[c->lines[i]].stream_count > top)
      top = cache.table[c->lines[i]].stream_count;
  u8 next = static_cast<u8>(top < 254 ? top + 1 : 255);
  for (u32 i = 0; i < n; ++i)
    if (c->lines[i] != CACHE_NO_LINE) cache.table[c->lines[i]].stream_count = next;
}

// The virtual entry for the line after the request: the next read there
// is taken for a stream (stream count 5) and widened.
u32 create_virt_entry_after_this_lreq(logical_request* request) {
  cache_request_info* c = cache_info(request);
  u64 tag = c->first_tag + c->line_count;
  OS_global_lock_guard g;
  if (find_line_in_set(cache_set_of(request->unit, tag), tag, request->unit) != CACHE_NO_LINE) return 0;
  for (u32 line = cache.virtual_list_head; line != CACHE_NO_LINE; line = cache.table[line].list_next) {
    if (cache.usage[line]) continue;
    cache_line& d = cache.table[line];
    d.tag = tag;
    d.volume = request->unit;
    d.stream_count = 5;
    d.ra_hits = 0;
    d.valid_bits = d.stale_bits = 0;
    move_line_to_new_set(line, cache_set_of(request->unit, tag));
    virtual_entry_to_tail(line);
    return 1;
  }
  return 0;
}

namespace {

constexpr u32 kCandidateMaxBlocks = 512;
constexpr u32 kMaxPendingReadAheads = 4;
constexpr u32 kReadAheadLines = 68;
constexpr u32 kDeepReadAheadLines = 16;
constexpr u32 kRoomForReadAhead = 68;
// Request flag bit 19: the request's list holds bus addresses of the read
// cache's memory.
constexpr u32 RT_READ_CACHE_MEMORY = 0x00080000;

struct read_fill_slot {
  u32 sg_count;  // 0: free
  sg_descriptor* sg;
  sg_descriptor inline_sg[SG_INLINE_COUNT];
};
read_fill_slot fill_slots[CACHE_READ_FILL_SLOTS];
u8 fill_slot_wait;

bool real_line(u32 line) { return line != CACHE_NO_LINE && line < cache.num_real_cache_lines; }

// The request's list over its lines: one entry per run of adjacent lines.
bool sg_over_lines(logical_request* r, const u32* lines, u32 n) {
  r->sg = r->simple_array;
  r->sg_count = 0;
  for (u32 i = 0; i < n; ++i) {
    u64 a = read_line_bus(lines[i]);
    if (!a) return false;
    sg_descriptor* last = r->sg_count ? &r->sg[r->sg_count - 1] : nullptr;
    if (last && (static_cast<u64>(last->address_high) << 32 | last->address_low) + last->count == a) {
      last->count += CACHE_LINE_BYTES;
      continue;
    }
    if (r->sg_count == SG_INLINE_COUNT) return false;
    r->sg[r->sg_count++] = {static_cast<u32>(a), static_cast<u32>(a >> 32), CACHE_LINE_BYTES, 0};
  }
  return true;
}

// Every line the drives fill is a clean read line the fill may overwrite.
bool fillable(const cache_request_info* c, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    if (!is_read_line(line) || (cache.usage[line] & ~CU_LOCKED) || cache.table[line].dirty_bits ||
        !read_line_bus(line))
      return false;
  }
  return true;
}

void read_lock(cache_request_info* c, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    cache.usage[c->lines[i]] |= CU_READ_LOCK;
    cache.table[c->lines[i]].stale_bits = cache.table[c->lines[i]].redirtied_bits = 0;
  }
  c->fill_lines = static_cast<u8>(n);
  ++cache.read_ahead_reqs_pending;
}

// A read-ahead of `lines` lines from the line after position `from` of the
// triggering read, which ends within the volume; null when none is sent.
logical_request* read_ahead(logical_request* request, const logical_data* ld, u64 first_tag, u32 lines) {
  if (logical_requests_available() <= THREAD_LOGICAL_COUNT + 8) return nullptr;
  u64 end = ld->blocks_on_volume / CACHE_LINE_BLOCKS;
  if (first_tag >= end) return nullptr;
  if (first_tag + lines > end) lines = static_cast<u32>(end - first_tag);
  if (ld->distribution_factor > 64) {
    // Ends on a strip boundary.
    u64 strip_lines = ld->distribution_factor / CACHE_LINE_BLOCKS;
    u64 cut = (first_tag + lines) % strip_lines;
    if (cut && lines > cut) lines -= static_cast<u32>(cut);
  }
  if (!lines) return nullptr;
  logical_request* ra = alloc_logical_request();
  vmk_Memset(ra, 0, offsetof(logical_request, dma_status));
  ra->unit = request->unit;
  ra->Command = LCMD_READ;
  ra->originator_code = 3;
  ra->fatal_phys_drive = 0xFF;
  ra->request_type = RT_SCSI | RT_CACHE_READ_FILL | RT_READ_CACHE_MEMORY;
  ra->block = first_tag * CACHE_LINE_BLOCKS;
  ra->count = lines * CACHE_LINE_BLOCKS;
  ra->start_time = HAL_API_Timer_ReadLPTimer();
  fill_lreq_cache_info(ra);
  cache_request_info* c = cache_info(ra);
  c->retry_reasons = 0;
  c->fill_slot = CACHE_NO_FILL_SLOT;
  c->fill_lines = 0;
  // Lines already there end the read-ahead before them.
  u32 present = check_lines_in_cache(ra, 0, lines);
  u32 n = lines;
  for (u32 i = 0; i < lines; ++i)
    if (real_line(c->lines[i])) {
      n = i;
      break;
    }
  if (present) unlock_cache_lines(ra, lines);
  bool sent = false;
  if (n) {
    ra->count = n * CACHE_LINE_BLOCKS;
    c->line_count = static_cast<u8>(n);
    for (u32 i = 0; i < n; ++i) c->lines[i] = CACHE_NO_LINE;
    check_lines_in_cache(ra, 0, n);  // the virtual entries among them
    if (cache_allocate_lines(ra, 0, n, 0) == 1) {
      OS_global_lock_guard g;
      if (fillable(c, n) && sg_over_lines(ra, c->lines, n)) {
        read_lock(c, n);
        sent = true;
      }
    }
    unlock_cache_lines(ra, n);
  }
  if (!sent) {
    free_logical_request(ra);
    return nullptr;
  }
  ra->cache_companion = ra;
  if (n == kDeepReadAheadLines) ++cache.deep_read_ahead_total;
  cache_stat_add(ra->unit, VOL_READ_AHEAD_SECTORS, ra->count);
  return ra;
}

// The first group of 16 lines from the 16-line boundary after `next` whose
// first line is not cached, looking at no more groups than the free read
// lines, the read cache and the read's size allow; all ones for none.
u64 deep_read_ahead_start(logical_request* request, u64 next) {
  u32 groups;
  {
    OS_global_lock_guard g;
    cache.outstanding_avg = cache.outstanding_avg * 63 / 64 + IoPathVars.cmds;
    if (cache.outstanding_avg / 64 >= 7 && request->count >= 128 && !(cfg_ccf() & 0x10)) return ~0ull;
    u32 bits = 0;
    for (u32 c = request->count; c; c >>= 1) ++bits;
    groups = cache.available_read_lines / 32;
    if (cache.num_read_cache_lines / 64 < groups) groups = cache.num_read_cache_lines / 64;
    if (2 * bits < groups) groups = 2 * bits;
  }
  u64 first = (next + kDeepReadAheadLines - 1) / kDeepReadAheadLines * kDeepReadAheadLines;
  OS_global_lock_guard g;
  for (u32 k = 0; k < groups; ++k) {
    u64 tag = first + static_cast<u64>(k) * kDeepReadAheadLines;
    if (!real_line(find_line_in_set(cache_set_of(request->unit, tag), tag, request->unit))) return tag;
  }
  return ~0ull;
}

// After a hit: when one of the next three lines is not cached, the lines
// from it are read ahead (four times the read's lines, at most 68); when
// all three are, a deeper group of 16 lines may be.
u8 read_ahead_after_hit(logical_request* request, const logical_data* ld, u32 n) {
  cache_request_info* c = cache_info(request);
  if (cache.available_write_lines + cache.available_read_lines < kRoomForReadAhead) return 0;
  {
    OS_global_lock_guard g;
    if (ra_limit_reached(request, n)) return 0;
  }
  u64 next = c->first_tag + n;
  u64 from = ~0ull;
  {
    OS_global_lock_guard g;
    for (u32 k = 0; k < 3 && from == ~0ull; ++k) {
      u64 tag = next + k;
      u32 line = find_line_in_set(cache_set_of(request->unit, tag), tag, request->unit);
      if (!real_line(line)) from = tag;
    }
  }
  u32 lines = 4 * n;
  if (lines < 4) lines = 4;
  if (lines > kReadAheadLines) lines = kReadAheadLines;
  if (from == ~0ull) {
    // The next lines are there already: while the host keeps few requests
    // outstanding, or reads little at a time, a group of 16 lines further
    // on is read instead.
    from = deep_read_ahead_start(request, next);
    if (from == ~0ull) return 0;
    lines = kDeepReadAheadLines;
  }
  logical_request* ra = read_ahead(request, ld, from, lines);
  if (!ra) return 0;
  {
    OS_global_lock_guard g;
    bump_limit_counts(request, n);
  }
  request->cache_companion = ra;
  return CACHE_RESULT_COMPANION;
}

// A miss widened to whole lines: the drives fill them and the host's
// blocks are copied from them when they are done. 0 when the read was
// widened, else 1 (the read goes to the drives as it is).
u32 widen(logical_request* request, const logical_data* ld, u32 n) {
  cache_request_info* c = cache_info(request);
  u32 e = n >= 2 ? n : 3;
  u32 total = n + e;
  if (total > kReadAheadLines) total = kReadAheadLines;
  u64 end = ld->blocks_on_volume / CACHE_LINE_BLOCKS;
  if (c->first_tag + total > end) total = c->first_tag + n <= end ? static_cast<u32>(end - c->first_tag) : 0;
  if (ld->distribution_factor > 64 && total > n) {
    u64 strip_lines = ld->distribution_factor / CACHE_LINE_BLOCKS;
    u64 cut = (c->first_tag + total) % strip_lines;
    // Only a widening that crosses into the next strip is cut back to it.
    if (cut && cut < total && total - cut >= n) total -= static_cast<u32>(cut);
  }
  if (total < n || total == 0) return 1;
  for (u32 i = n; i < total; ++i) c->lines[i] = CACHE_NO_LINE;
  check_lines_in_cache(request, n, total);
  for (u32 i = n; i < total; ++i)
    if (real_line(c->lines[i])) {
      // A line already cached ends the widening before it.
      unlock_cache_lines(request, total);
      check_lines_in_cache(request, 0, n);
      total = i;
      break;
    }
  if (cache_allocate_lines(request, 0, total, 0) != 1) {
    unlock_cache_lines(request, total);
    return 1;
  }
  {
    OS_global_lock_guard g;
    if (!fillable(c, total)) {
      unlock_cache_lines(request, total);
      return 1;
    }
  }
  // A free slot keeps the host's list while the lines take its place.
  u32 slot = CACHE_READ_FILL_SLOTS;
  for (;;) {
    {
      OS_global_lock_guard g;
      for (u32 k = 0; k < CACHE_READ_FILL_SLOTS && slot == CACHE_READ_FILL_SLOTS; ++k)
        if (!fill_slots[k].sg_count) slot = k;
      if (slot < CACHE_READ_FILL_SLOTS) {
        read_fill_slot& f = fill_slots[slot];
        f.sg_count = request->sg_count ? request->sg_count : 1;
        f.sg = request->sg;
        if (request->sg == request->simple_array) vmk_Memcpy(f.inline_sg, request->simple_array, sizeof f.inline_sg);
        fill_slot_wait = 0;
        break;
      }
      fill_slot_wait = 1;
    }
    sleep_a_tick();
  }
  c->saved_block = request->block;
  c->saved_count = request->count;
  c->saved_offset = c->line_offset;
  c->saved_line_count = c->line_count;
  c->fill_slot = static_cast<u8>(slot);
  {
    OS_global_lock_guard g;
    if (!sg_over_lines(request, c->lines, total)) {
      // Not reachable for lines fillable() took; the request stays as it was.
      read_fill_slot& f = fill_slots[slot];
      request->sg = f.sg;
      request->sg_count = f.sg_count;
      if (f.sg == request->simple_array) vmk_Memcpy(request->simple_array, f.inline_sg, sizeof f.inline_sg);
      f.sg_count = 0;
      c->fill_slot = CACHE_NO_FILL_SLOT;
      unlock_cache_lines(request, total);
      return 1;
    }
    read_lock(c, total);
  }
  request->block = c->first_tag * CACHE_LINE_BLOCKS;
  request->count = total * CACHE_LINE_BLOCKS;
  c->line_offset = 0;
  c->line_count = static_cast<u8>(total);
  request->request_type |= RT_CACHE_READ_FILL | RT_READ_CACHE_MEMORY;
  request->cache_companion = nullptr;
  unlock_cache_lines(request, total);
  return 0;
}

u8 read_request(logical_request* request, logical_data* ld, u32 n) {
  cache_request_info* c = cache_info(request);
  cache_volume& v = cache.vol[request->unit];
  c->fill_lines = 0;
  c->fill_slot = CACHE_NO_FILL_SLOT;
  bool candidate = cache.read_cache_on && request->count <= kCandidateMaxBlocks &&
                   !IoPathVars.active_write_thru_count && (!v.media_flag || IoPathVars.cmds < 5);
  // Lines being filled or moved are waited for.
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    if (!real_line(line)) continue;
    u8 u = cache.usage[line];
    if (u & CU_DMA_IN) {
      c->wait_line = line;
      return park(request, 2, n);
    }
    if (u & CU_READ_LOCK) {
      c->wait_line = line;
      return park(request, 1, n);
    }
  }
  bool hit = true;
  bool any_real = false, any_virtual = false;
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    if (line == CACHE_NO_LINE) {
      hit = false;
      continue;
    }
    if (!real_line(line)) {
      any_virtual = true;
      hit = false;
      continue;
    }
    any_real = true;
    u32 m = line_mask_for(c, request->count, i);
    if ((cache.table[line].valid_bits & m) != m || (cache.table[line].stale_bits & m)) hit = false;
  }
  if (hit) {
    cache_stat_add(request->unit, VOL_CACHE_HITS, 1);
    {
      xfer_lists x;
      if (build_lists(request, 1, &x)) {
        mark_xfer(request, 1);
        u8 companion = candidate ? read_ahead_after_hit(request, ld, n) : 0;
        unlock_cache_lines(request, n);
        send_xfer(request, &x);
        return static_cast<u8>(CACHE_RESULT_FINISHED | companion);
      }
    }
    xfer_cache_data(request, 1, 1);
    if (cache_module_error()) return module_failed_path(request, ld, n, 0x13, 0x23);
    u8 companion = candidate ? read_ahead_after_hit(request, ld, n) : 0;
    unlock_cache_lines(request, n);
    return static_cast<u8>(finish_from_cache(request) | companion);
  }
  cache_stat_add(request->unit, VOL_CACHE_MISSES, 1);
  if (!candidate || cache.read_ahead_reqs_pending > kMaxPendingReadAheads) {
    if (any_real) return flush_then_media(request, n, 0, 0x63);
    unlock_cache_lines(request, n);
    return 0;
  }
  // A candidate looks at the line after it too: a stream's next read
  // finds its entry there.
  u32 m = n;
  if (n < CACHE_REQUEST_MAX_LINES) {
    c->lines[n] = CACHE_NO_LINE;
    check_lines_in_cache(request, n, n + 1);
    if (real_line(c->lines[n])) unlock_cache_lines(request, n + 1), check_lines_in_cache(request, 0, n);
    else m = n + 1;
    if (m > n && c->lines[n] != CACHE_NO_LINE) any_virtual = true;
  }
  if (!any_real && !any_virtual) {
    // Remembered: a read that follows it is seen as a stream.
    u32 r = cache_allocate_lines(request, 0, m, 2);
    unlock_cache_lines(request, m);
    return r == 1 || r == 2 ? 0 : 0x73;
  }
  if (any_real && count_write_lines(request, n) == count_real_lines(request, 0, n)) {
    unlock_cache_lines(request, m);
    check_lines_in_cache(request, 0, n);
    return flush_then_media(request, n, 0, 0x83);
  }
  if (!any_real) {
    bool stream;
    {
      OS_global_lock_guard g;
      stream = ra_threshold_reached(request, m);
    }
    if (!stream) {
      u32 r = cache_allocate_lines(request, 0, m, 2);
      if (r == 1) {
        OS_global_lock_guard g;
        bump_limit_counts(request, m);
      }
      unlock_cache_lines(request, m);
      return 0;
    }
  }
  if (m > n) {
    // The widening looks at the lines after the read again.
    unlock_cache_lines(request, m);
    check_lines_in_cache(request, 0, n);
  }
  if (any_real) {
    // Lines holding part of the range must be clean read lines to be filled.
    u32 r = flush_dirty_blocks(request, 0, 1);
    if (r == 2) return park(request, 0, n);
    if (r == 4) return park(request, 2, n);
    if (r != 1) {
      unlock_cache_lines(request, n);
      return 0xA3;
    }
  }
  if (widen(request, ld, n) == 0) return 0;
  if (any_real) return flush_then_media(request, n, 0, 0x93);
  unlock_cache_lines(request, n);
  return 0;
}

}  // namespace

// The drives are done with a widened read or a read-ahead: the lines that
// read well hold their blocks, and a widened read's host gets its blocks.
void read_fill_complete(logical_request* request) {
  cache_request_info* c = cache_info(request);
  u32 n = c->fill_lines;
  if (!n) return;
  bool failed = request->Status > 3;
  if (c->fill_slot != CACHE_NO_FILL_SLOT) {
    OS_global_lock_guard g;
    read_fill_slot& f = fill_slots[c->fill_slot];
    request->block = c->saved_block;
    request->count = c->saved_count;
    c->line_offset = c->saved_offset;
    c->line_count = c->saved_line_count;
    request->sg = f.sg;
    request->sg_count = f.sg_count;
    if (f.sg == request->simple_array) vmk_Memcpy(request->simple_array, f.inline_sg, sizeof f.inline_sg);
    f.sg_count = 0;
    c->fill_slot = CACHE_NO_FILL_SLOT;
    request->request_type &= ~RT_READ_CACHE_MEMORY;
  }
  u32 lines[CACHE_REQUEST_MAX_LINES];
  {
    OS_global_lock_guard g;
    for (u32 i = 0; i < n; ++i) {
      u32 line = c->lines[i];
      lines[i] = line;
      cache_line& d = cache.table[line];
      if (failed) {
        ++cache.read_ahead_fatal_err_count;
        d.stream_count = 2;
        d.valid_bits = 0;
      } else {
        d.valid_bits |= ~(d.stale_bits | d.redirtied_bits);
        cache.contents_changed = 1;
      }
      d.stale_bits = d.redirtied_bits = 0;
      // The host's copy below reads the lines: they stay taken until it is done.
      cache.usage[line] = static_cast<u8>((cache.usage[line] & ~CU_READ_LOCK) | CU_LOCKED);
    }
  }
  if (request->cache_companion != request && !failed) {
    if (xfer_cache_data(request, 1, 1) >= 4) failed = true;
  }
  if (failed && request->cache_companion != request) request->Status |= LSTATUS_FAILED;
  {
    OS_global_lock_guard g;
    for (u32 i = 0; i < n; ++i) cache.usage[lines[i]] &= static_cast<u8>(~CU_LOCKED);
    c->fill_lines = 0;
    if (cache.read_ahead_reqs_pending) --cache.read_ahead_reqs_pending;
  }
  signal_waiting_requests(0x0A, lines, n);
}

u8 cache_process_host_request(logical_request* request, logical_data* ld) {
  u32 unit = request->unit;
  if (!cache.tables_allocated || unit >= CACHE_VOLUMES || cache.vol[unit].cache_disabled) return 0;
  cache_request_info* c = cache_info(request);
  bool retry = request->request_type & RT_CACHE_RETRY;
  u32 n = retry ? c->line_count : fill_lreq_cache_info(request);
  if (!retry) c->retry_reasons = 0;

  // Large requests go around the cache once no line of the range holds data
  // the drives lack.
  if (n > kBypassLines || sg_too_big(request)) {
    invalidate_cache_for_big_request(request);
    return c->wait_line == CACHE_NO_LINE - 1 ? 0x03 : 0;
  }
  cache_volume& v = cache.vol[unit];
  u32 present = check_lines_in_cache(request, 0, n);

  if (request->Command == LCMD_WRITE || request->Command == LCMD_WRITE_VERIFY) {
    bool media = request->Command == LCMD_WRITE_VERIFY || !write_back_allowed(v, ld);
    u32 s = 0;
    if (request->Command == LCMD_WRITE) {
      OS_global_lock_guard g;
      v.activity = 1;
      u64 before = c->first_tag - 1;
      if (request->block == v.next_expected_lba ||
          (c->first_tag && find_line_in_set(cache_set_of(unit, before), before, unit) != CACHE_NO_LINE))
        s = 8;
      v.sequential_avg = v.sequential_avg + s - v.sequential_avg / 128;
      if ((cfg_ccf() & 0x80) && !s) media = true;
    }
    if (!retry) v.next_expected_lba = request->block + request->count;
    // Lines the drives are filling: a write waits for the fill; a write to
    // media goes to the drives at once, the range leaving the cache (a line
    // being filled stays for its fill, which takes none of it as valid).
    if (present && count_real_lines(request, 0, n)) {
      u32 w = wait_for_read_data(request, request->Command);
      if (w == 2) return park(request, 1, n);
      if (w == 4) return park(request, 2, n);
      if (w == 3) return flush_then_media(request, n, 1, 0xC3);
    }
    if (media) {
      if (present) return flush_then_media(request, n, 1, 0xC3);
      unlock_cache_lines(request, n);
      return 0;
    }
    u32 backed = count_battery_backed_lines(request, n);
    if (backed != n) {
      bool hold = false;
      if (!retry) {
        OS_global_lock_guard g;
        bool short_of_space = cache.available_write_lines < cache.num_write_cache_lines / 2 ||
                              (cache.task_wait_status & CACHE_WAIT_WRITE_SPACE_QUEUED);
        hold = short_of_space && (v.write_space_head || unit_hogging_write_cache(&v));
      }
      u32 r = hold ? 2 : cache_allocate_lines(request, backed, n, 1);
      if (r != 1 && r != 2) {
        unlock_cache_lines(request, n);
        return 0xD3;
      }
      if (r == 2) {
        bool to_media = (cfg_ccf() & 0x08) ||
                        (!s && request->count > 128 && v.fast_drive && !(cfg_ccf() & 0x04));
        if (to_media) {
          if (present) return flush_then_media(request, n, 1, 0xC3);
          unlock_cache_lines(request, n);
          return 0;
        }
        return park(request, 3, n);
      }
    }
    if (u32 line = parity_penalty(request, ld, n); line != CACHE_NO_LINE) {
      c->wait_line = line;
      return park(request, 0, n);
    }
    if (cache_module_error()) return module_failed_path(request, ld, n, 0xE3, 0xF3);
    turn_batteries_on();
    {
      // Lines all in the module's memory: the engine moves the data while
      // the task goes on, and its completion answers the host.
      xfer_lists x;
      if (build_lists(request, 0, &x)) {
        mark_xfer(request, 0);
        absorb(request, n, s);
        cache_stat_add(unit, VOL_POSTED_WRITES, 1);
        unlock_cache_lines(request, n);
        send_xfer(request, &x);
        let_flush_run(v);
        return CACHE_RESULT_FINISHED;
      }
    }
    u32 moved = xfer_cache_data(request, 0, 1);
    let_flush_run(v);
    if (cache_module_error()) return module_failed_path(request, ld, n, 0xE3, 0xF3);
    if (moved >= 4) {
      // The host is told the write failed; the lines are left as they were.
      drop_failed_write(request, n);
      unlock_cache_lines(request, n);
      return finish_from_cache(request);
    }
    absorb(request, n, s);
    cache_stat_add(unit, VOL_POSTED_WRITES, 1);
    unlock_cache_lines(request, n);
    return finish_from_cache(request);
  }

  return read_request(request, ld, n);
}

// --------------------------------------------------------------------------
// Retries and waits.

logical_request* cache_retry_queue_head(u32 reason) { return reason < 3 ? retry_queue[reason].head : nullptr; }
logical_request* cache_ready_queue_head(void) { return ready_queue.head; }

void queue_cache_retry(logical_request* request, u32 reason) {
  cache_request_info* c = cache_info(request);
  u32 line = c->wait_line;
  bool let_flush_run = false;
  bool passed = false;
  {
    OS_global_lock_guard g;
    ++cache.retry_wait_total[reason];
    cache.task_wait_status |= 1u << (reason + 8);
    c->retry_reasons |= static_cast<u8>(1u << reason);
    ++cache.vol[request->unit].queued_retries;
    request->request_type |= RT_CACHE_RETRY;
    if (reason == 3) {
      cache_volume& v = cache.vol[request->unit];
      c->next = nullptr;
      if (v.write_space_tail) cache_info(v.write_space_tail)->next = request;
      else v.write_space_head = request;
      v.write_space_tail = request;
      return;
    }
    if (line < cache.total_cache_lines) {
      ++cache.table[line].waiters[reason];
      if (reason == 0 && (cache.usage[line] & CU_DIRTY_Q) && !(cache.usage[line] & CU_FLUSHING)) {
        DirtyQPrioritize(line);
        let_flush_run = true;
      }
    }
    append(&retry_queue[reason], request);
    // What the request waits for may have ended since it was seen (a
    // transfer or fill completes on another thread): then nobody would
    // signal the line again, and the request is made ready at once.
    if (line < cache.total_cache_lines) {
      static constexpr u8 kWaitedFor[3] = {CU_FLUSHING | CU_DIRTY_Q | CU_FLUSH_ERROR, CU_READ_LOCK, CU_DMA_IN};
      passed = !(cache.usage[line] & kWaitedFor[reason]);
    }
  }
  if (passed) {
    signal_waiting_requests(1u << reason, &line, 1);
    return;
  }
  if (let_flush_run && current_task_id() == TASK_PARSE) {
    u32 actual;
    cache.letting_flush_run = 1;
    OS_event_flags_get(&cache.flush_events, EVENT_SLOT_WRITE_CACHE_SPACE, 0, &actual, 1);
    cache.letting_flush_run = 0;
  }
}

// Moves requests waiting for the listed lines to the ready queue and wakes
// whoever waits.
void signal_waiting_requests(u32 bits, const u32* lines, u32 count) {
  bool ready = false;
  {
    OS_global_lock_guard g;
    if ((bits & 0x08) && (cache.task_wait_status & CACHE_WAIT_WRITE_SPACE_QUEUED)) {
      cache.retries_ready |= 0x08;
      ready = true;
    }
    for (u32 reason = 0; reason < 3; ++reason) {
      if (!(bits & (1u << reason)) || !retry_queue[reason].head) continue;
      retry_list keep{};
      while (logical_request* r = pop(&retry_queue[reason])) {
        u32 w = cache_info(r)->wait_line;
        bool listed = count == 0;
        for (u32 i = 0; i < count && !listed; ++i) listed = lines[i] == w;
        if (listed) {
          if (w < cache.total_cache_lines && cache.table[w].waiters[reason]) --cache.table[w].waiters[reason];
          append(&ready_queue, r);
          ++cache.ready_queue_depth;
          cache.retries_ready |= static_cast<u8>(1u << reason);
          ready = true;
        } else {
          append(&keep, r);
        }
      }
      retry_queue[reason] = keep;
      if (!keep.head) cache.task_wait_status &= ~(1u << (reason + 8));
    }
  }
  OS_event_flags_set(&cache.flush_events, EVENT_SLOT_CACHE_WAIT, 0);
  if (ready) wake_parse_task();
}

void dispatch_cache_retries(void) {
  for (;;) {
    logical_request* r;
    {
      OS_global_lock_guard g;
      r = pop(&ready_queue);
      if (!r) {
        cache.retries_ready &= 0x08;
        break;
      }
      if (cache.ready_queue_depth) --cache.ready_queue_depth;
      if (cache.vol[r->unit].queued_retries) --cache.vol[r->unit].queued_retries;
    }
    execute_logical_request(r);
  }
  // Write space was freed: the volumes' waiting writers, round-robin.
  for (;;) {
    logical_request* r = nullptr;
    {
      OS_global_lock_guard g;
      if (!(cache.retries_ready & 0x08)) return;
      u32 last = cache.last_pwrite_configured_unit;
      for (u32 k = 0; k <= last && !r; ++k) {
        u32 v = (last_write_space_volume + 1 + k) % (last + 1);
        cache_volume& cv = cache.vol[v];
        if (!cv.write_space_head) continue;
        r = cv.write_space_head;
        cv.write_space_head = cache_info(r)->next;
        if (!cv.write_space_head) cv.write_space_tail = nullptr;
        if (cv.queued_retries) --cv.queued_retries;
        last_write_space_volume = v;
      }
      if (!r) {
        cache.retries_ready &= static_cast<u8>(~0x08);
        cache.task_wait_status &= ~CACHE_WAIT_WRITE_SPACE_QUEUED;
        return;
      }
    }
    u32 before = cache.vol[r->unit].queued_retries;
    execute_logical_request(r);
    // The request came straight back: no more space for now.
    if (cache.vol[r->unit].queued_retries > before) {
      OS_global_lock_guard g;
      cache.retries_ready &= static_cast<u8>(~0x08);
      return;
    }
  }
}

void cache_inline_wait(u32 reason, u32 line) {
  {
    OS_global_lock_guard g;
    cache.inline_wait_line = line;
    if (line < cache.total_cache_lines) ++cache.table[line].waiters[reason];
    cache.task_wait_status |= 1u << reason;
    ++cache.inline_wait_total[reason];
  }
  u32 actual;
  OS_event_flags_get(&cache.flush_events, EVENT_SLOT_CACHE_WAIT, 0, &actual, 1);
  OS_global_lock_guard g;
  cache.task_wait_status &= ~(1u << reason);
  if (line < cache.total_cache_lines && cache.table[line].waiters[reason]) --cache.table[line].waiters[reason];
}

// --------------------------------------------------------------------------
// Completions of work the cache handed on.

u32 cache_xfer_outstanding(logical_request* request) {
  OS_global_lock_guard g;
  return cache_info(request)->xfer_lines != 0;
}

// The end of a transfer left to the engine: each line gives the transfer
// back; after a write the status records of queued lines take the lines'
// dirty blocks. A failed write leaves each line as it was before it (the
// blocks it would have changed that were clean are no longer trusted, and a
// line it took anew is emptied), and the host is told of the failure.
void cache_dma_complete(logical_request* request) {
  cache_request_info* c = cache_info(request);
  u32 waiting[CACHE_REQUEST_MAX_LINES];
  u32 nwaiting = 0;
  bool space = false;
  {
    OS_global_lock_guard g;
    u32 n = c->xfer_lines;
    if (!n) return;
    bool failed = request->dma_status.status & HAL_STATUS_DMA_ERROR;
    bool write = c->xfer_direction == 0;
    for (u32 i = 0; i < n; ++i) {
      u32 line = c->lines[i];
      cache_line& d = cache.table[line];
      if (!write) {
        if (d.read_xfers && --d.read_xfers == 0) cache.usage[line] &= static_cast<u8>(~CU_DMA_OUT);
      } else {
        if (failed) {
          u32 m = line_mask_for(c, request->count, i);
          d.dirty_bits = (d.dirty_bits & ~m) | (c->before_dirty[i] & m);
          d.valid_bits = (d.valid_bits & ~m) | (c->before_valid[i] & c->before_dirty[i] & m);
          d.redirtied_bits = (d.redirtied_bits & ~m) | (c->before_redirtied[i] & m);
          if (!d.dirty_bits && !(c->before_usage[i] & CU_DIRTY_Q) && (cache.usage[line] & CU_DIRTY_Q) &&
              !(cache.usage[line] & CU_FLUSHING)) {
            // The write queued a line that held nothing dirty: it leaves
            // the queue and counts as free write space again.
            DirtyQRemove(line);
            cache.usage[line] &= static_cast<u8>(~CU_DIRTY_Q);
            if (is_write_line(line)) ++cache.available_write_lines;
            clear_status_record(line);
            space = true;
          }
        }
        if (d.write_xfers && --d.write_xfers == 0) cache.usage[line] &= static_cast<u8>(~CU_DMA_IN);
        if (!(cache.usage[line] & CU_DMA_IN) && (cache.usage[line] & CU_DIRTY_Q))
          write_status_mask(line, d.dirty_bits);
        if (failed && !d.valid_bits && !d.dirty_bits && !cache.usage[line]) {
          empty_line(line);
          d.chain_prev = d.chain_next = CACHE_NO_LINE;
        }
      }
      if (d.waiters[2] && nwaiting < CACHE_REQUEST_MAX_LINES) waiting[nwaiting++] = line;
    }
    if (failed) {
      request->Status = static_cast<u8>(request->Status | LSTATUS_FAILED);
      if (listbuff* command = (request->request_type & RT_HOST) ? static_cast<listbuff*>(request->parent) : nullptr)
        command->error_flags |= LSTATUS_FAILED;
    }
    c->xfer_lines = 0;
    if (cache.dma_requests_pending) --cache.dma_requests_pending;
  }
  if (nwaiting) signal_waiting_requests(0x04, waiting, nwaiting);
  if (space) signal_waiting_requests(0x08, nullptr, 0);
}

void cache_write_through_complete(logical_request* request) {
  if (!cache.tables_allocated || request->unit >= CACHE_VOLUMES) return;
  cache_request_info* c = cache_info(request);
  OS_global_lock_guard g;
  for (u32 i = 0; i < c->line_count && i < CACHE_REQUEST_MAX_LINES; ++i) {
    u64 tag = (request->block >> 5) + i;
    u32 line = find_line_in_set(cache_set_of(request->unit, tag), tag, request->unit);
    if (line == CACHE_NO_LINE) continue;
    cache_line& d = cache.table[line];
    d.valid_bits = d.dirty_bits;
    if (cache.usage[line] & CU_READ_LOCK) d.stale_bits |= ~d.dirty_bits;
  }
}

// --------------------------------------------------------------------------
// Invalidation and retired lines.

void invalidate_cache(void) {
  if (!cache.tables_allocated) return;
  OS_global_lock_guard g;
  for (u32 line = 0; line < cache.total_cache_lines; ++line) {
    // Off the dirty queue before its tag or volume changes.
    if (line < cache.num_real_cache_lines && DirtyQReady()) DirtyQRemove(line);
    cache_line& d = cache.table[line];
    d.tag = ~0ull;
    d.volume = CACHE_VOLUMES;
    d.set = 0xFFFF;
    d.set_prev = d.set_next = CACHE_NO_LINE;
    d.valid_bits = d.dirty_bits = d.stale_bits = d.redirtied_bits = 0;
    d.dq_prev = d.dq_next = line;
    if (!reserved_region(line)) {
      // A line the cache module took stays its own.
      cache.usage[line] = d.module_taken ? CU_LOCKED : 0;
      // Nothing is kept any more: no record may name the line's old data.
      if (is_write_line(line)) clear_status_record(line);
    }
  }
  for (u32 s = 0; s < CACHE_SETS; ++s) cache.set_heads[s] = CACHE_NO_LINE;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) DirtyQClearVolume(v);
  cache.available_write_lines = cache.num_write_cache_lines;
  cache.available_read_lines = cache.num_read_cache_lines;
  for (u32 i = 0; i < cache.num_real_cache_lines; ++i) {
    if (!reserved_region(i) && !cache.table[i].module_taken) continue;
    if (is_write_line(i)) --cache.available_write_lines;
    else if (is_read_line(i)) --cache.available_read_lines;
  }
  cache.lines_perm_locked = 0;
  cache.clean_line_list_index = 0;
  cache.contents_changed = 0;
}

void invalidate_cache_for_volume(u32 volume) {
  if (!cache.tables_allocated || volume >= CACHE_VOLUMES || !cache.contents_changed || cache.bkgnd_using_cache_ram)
    return;
  for (;;) {
    {
      OS_global_lock_guard g;
      if (!cache.vol[volume].queued_retries && !cache.read_ahead_reqs_pending && !cache.dma_requests_pending &&
          !cache.vol[volume].outstanding_flushes)
        break;
    }
    // Flushes that wait for an adapter that does not answer end only when
    // it is back: the lines stay as they are (a caller that must drop them
    // refuses first).
    if (any_adapter_unreachable()) {
      UART_Print("U%02u's cache lines not dropped: their writes wait for an adapter that does not answer\n", volume);
      return;
    }
    if (current_task_id() == TASK_PARSE) {
      dispatch_cache_retries();
      dispatch_flush_retries();
    }
    // The flushes complete under the global lock: a caller that holds it
    // gives it up while it sleeps.
    bool held = OS_interrupt_status_get() == 0;
    if (held) OS_int_global_enable();
    OS_sleep(1);
    if (held) OS_int_global_disable();
  }
  OS_global_lock_guard g;
  DirtyQClearVolume(volume);
  bool space = false;
  bool any_valid = false, any_dirty = false;
  for (u32 line = 0; line < cache.num_real_cache_lines; ++line) {
    cache_line& d = cache.table[line];
    if (d.volume != volume) {
      any_valid |= d.valid_bits != 0;
      any_dirty |= d.dirty_bits != 0 || (cache.usage[line] & CU_FLUSH_ERROR);
      continue;
    }
    if (cache.usage[line] & CU_FLUSH_ERROR) {
      if (cache.lines_perm_locked) --cache.lines_perm_locked;
      if (is_write_line(line)) ++cache.available_write_lines;
      else if (is_read_line(line)) ++cache.available_read_lines;
    } else if (cache.usage[line] & CU_DIRTY_Q) {
      if (is_write_line(line)) ++cache.available_write_lines;
      else if (is_read_line(line)) ++cache.available_read_lines;
    }
    if (cache.usage[line] & (CU_DIRTY_Q | CU_FLUSH_ERROR)) space = true;
    if (is_write_line(line) && !reserved_region(line)) clear_status_record(line);
    empty_line(line);
    d.dq_prev = d.dq_next = line;
    d.chain_prev = d.chain_next = CACHE_NO_LINE;
    if (!reserved_region(line)) cache.usage[line] = 0;
  }
  cache.vol[volume].write_chain_end = cache.first_write_line;
  if (!any_valid) cache.contents_changed = 0;
  if (!any_dirty) {
    cache.power_up_flush = 0;
    turn_batteries_off();
  }
  if (space) signal_waiting_requests(0x08, nullptr, 0);
}

u32 flush_and_invalidate_cache_for_volume(u32 volume) {
  if (!cache.tables_allocated || volume >= CACHE_VOLUMES) return 1;
  for (;;) {
    bool waiting = false;
    {
      OS_global_lock_guard g;
      for (u32 line = 0; line < cache.num_real_cache_lines; ++line) {
        cache_line& d = cache.table[line];
        u8 u = cache.usage[line];
        // A line whose flush failed has nothing more to give: it goes with
        // the rest.
        if (d.volume != volume || (u & CU_FLUSH_ERROR)) continue;
        if (!(u & (CU_DIRTY_Q | CU_FLUSHING | CU_DMA_IN)) && !d.dirty_bits) continue;
        waiting = true;
        if ((u & CU_DIRTY_Q) && !(d.line_flags & CLF_PRIORITY)) DirtyQPrioritize(line);
      }
    }
    // Nothing would flush them (the flush held, data trapped, the cache
    // laid out for another configuration, the tasks stopping): they are
    // dropped as they are.
    if (!waiting || cache.flush_hold || IoPathVars.data_trapped || cache.wrong_config_signature ||
        tasks_told_to_stop())
      break;
    // Their writes wait for an adapter that does not answer, and end only
    // once it is back: the lines stay, and the caller is told.
    if (any_adapter_unreachable()) {
      UART_Print("U%02u's write-back data not written: its writes wait for an adapter that does not answer\n",
                 volume);
      return 0;
    }
    if (current_task_id() == TASK_PARSE) {
      dispatch_cache_retries();
      dispatch_flush_retries();
    }
    OS_sleep(1);
  }
  invalidate_cache_for_volume(volume);
  return 1;
}

namespace {
// The lines of a volume that hold data its drives lack.
u32 unwritten_lines_of(u32 volume) {
  if (!cache.tables_allocated) return 0;
  OS_global_lock_guard g;
  u32 n = 0;
  for (u32 line = 0; line < cache.num_real_cache_lines; ++line)
    if (cache.table[line].volume == volume &&
        (cache.table[line].dirty_bits || (cache.usage[line] & (CU_DIRTY_Q | CU_FLUSH_ERROR))))
      ++n;
  return n;
}
}  // namespace

void invalidate_cache_for_all_failed_volumes(void) {
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    u8 s = get_logical_volume_state(v);
    if (s != VOL_STATE_FAILED && s != VOL_STATE_UNUSED) continue;
    // A failed volume's acknowledged writes go with its lines: it must not
    // come back as good over its drives' older blocks.
    u32 before = s == VOL_STATE_FAILED ? unwritten_lines_of(v) : 0;
    invalidate_cache_for_volume(v);
    if (before && !unwritten_lines_of(v)) record_failed_volume_lines_dropped(v, before);
  }
}

// Waits until no line of the request's range holds data the drives lack;
// a write's lines are emptied. A line locked by a flush error is reset once;
// one still locked the second time marks the request (code 0x03).
void invalidate_cache_for_big_request(logical_request* request) {
  cache_request_info* c = cache_info(request);
  c->wait_line = CACHE_NO_LINE;
  if (!cache.tables_allocated || !cache.enabled) return;
  u64 first = request->block >> 5;
  u64 last = (request->block + request->count - 1) >> 5;
  bool write = request->Command != LCMD_READ;
  bool reset_once = false;
  for (;;) {
    bool quiet = true;
    {
      OS_global_lock_guard g;
      for (u64 tag = first; tag <= last; ++tag) {
        u32 line = find_line_in_set(cache_set_of(request->unit, tag), tag, request->unit);
        if (line == CACHE_NO_LINE || line >= cache.num_real_cache_lines) continue;
        u8 u = cache.usage[line];
        cache_line& d = cache.table[line];
        if (u & CU_FLUSH_ERROR) {
          if (reset_once) {
            c->wait_line = CACHE_NO_LINE - 1;
            return;
          }
          quiet = false;
          continue;
        }
        if (u & (CU_LOCKED | CU_DIRTY_Q | CU_DMA_IN | CU_FLUSHING)) {
          quiet = false;
          if (u & CU_DIRTY_Q) DirtyQPrioritize(line);
          continue;
        }
        if (write && (u & CU_READ_LOCK)) {
          // The drives are filling the line: it stays for its fill, which
          // takes none of it as valid (what the fill reads may be older than
          // what this write puts on the drives).
          d.valid_bits = 0;
          d.redirtied_bits = 0xFFFFFFFFu;
        } else if (write && d.valid_bits) {
          if (is_write_line(line) && !reserved_region(line)) clear_status_record(line);
          empty_line(line);
          d.chain_prev = d.chain_next = CACHE_NO_LINE;
        }
      }
    }
    if (quiet) return;
    {
      OS_global_lock_guard g;
      bool locked = false;
      for (u64 tag = first; tag <= last && !locked; ++tag) {
        u32 line = find_line_in_set(cache_set_of(request->unit, tag), tag, request->unit);
        locked = line != CACHE_NO_LINE && line < cache.num_real_cache_lines && (cache.usage[line] & CU_FLUSH_ERROR);
      }
      if (locked && !reset_once) {
        reset_once = true;
        reset_flush_errors();
      }
    }
    sleep_a_tick();
  }
}

u32 cache_clear_range_for_drives(logical_request* request) {
  invalidate_cache_for_big_request(request);
  return cache_info(request)->wait_line != CACHE_NO_LINE - 1;
}

void track_ecc_errors(u32 line) {
  if (!cache.tables_allocated || line >= cache.num_real_cache_lines) return;
  cache_line& d = cache.table[line];
  if (d.ecc_errors < 255) ++d.ecc_errors;
  if (d.ecc_errors == 200) {
    cache.usage[line] |= CU_RETIRED;
    cache.remove_lines_pending = 1;
  }
}

void remove_lines_from_use(void) {
  bool busy = false;
  for (u32 line = 0; line < cache.num_real_cache_lines; ++line) {
    if (!(cache.usage[line] & CU_RETIRED)) continue;
    if (cache.usage[line] != CU_RETIRED) {
      busy = true;
      continue;
    }
    if (cache.table[line].tag == ~0ull && cache.table[line].set == 0xFFFF && cache.table[line].line_flags == 0xFF)
      continue;
    empty_line(line);
    cache.table[line].line_flags = 0xFF;  // counted
    if (is_write_line(line) && cache.available_write_lines) --cache.available_write_lines;
    else if (is_read_line(line) && cache.available_read_lines) --cache.available_read_lines;
    ++cache.retired_lines;
  }
  cache.remove_lines_pending = busy;
  if (cache.retired_lines > 9) {
    cache_too_many_retired = 1;
    update_cache_status();
  }
}

u32 check_inconsistency_expected_due_to_new_dirt(u32 unit, u64 block, u32 count) {
  if (!cache.tables_allocated || !cache.write_cache_on || unit >= CACHE_VOLUMES || !count) return 0;
  OS_global_lock_guard g;
  for (u64 tag = block >> 5; tag <= (block + count - 1) >> 5; ++tag) {
    u32 line = find_line_in_set(cache_set_of(unit, tag), tag, unit);
    if (line == CACHE_NO_LINE || line >= cache.num_real_cache_lines) continue;
    if ((cache.usage[line] & (CU_FLUSHING | CU_READ_LOCK)) || cache.table[line].redirtied_bits) return 1;
  }
  return 0;
}

void check_flush_prioritization_needed(logical_request* flush) {
  cache_request_info* c = cache_info(flush);
  OS_global_lock_guard g;
  const u32* lines = flush_lines_of(c);
  for (u32 i = 0; i < c->flush_lines; ++i)
    if (lines[i] < cache.total_cache_lines && (cache.table[lines[i]].line_flags & CLF_PRIORITY)) {
      flush->request_type |= RT_PRIORITIZED;
      return;
    }
}

u32 is_read_cache_addr(u64 address) {
  return rc_ram_size && address >= rc_ram_phys_start && address < rc_ram_phys_start + rc_ram_size;
}
u64 read_cache_controller_address(u64 address) {
  return reinterpret_cast<uintptr_t>(rc_ram_start) + (address - rc_ram_phys_start);
}
u8 cache_flags(void) { return cache.state_flags; }

void adjust_vol_max_write_cache_lines(void) {
  OS_global_lock_guard g;
  if (!cache.enabled || !configuration_loaded() || cache.num_write_cache_lines < 65) return;
  u32 active = 0;
  if (!(cfg_mccf() & 0x1000)) {
    for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
      if (cache.vol[v].activity || cache.vol[v].write_space_head) ++active;
      cache.vol[v].activity = 0;
    }
  }
  cache.vol_max_write_cache_lines = active ? cache.num_write_cache_lines / active : cache.num_write_cache_lines;
}
