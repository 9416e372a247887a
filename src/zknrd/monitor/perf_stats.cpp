// Performance statistics: one record, pms_record, that the I/O paths add to
// while a collection runs, the once-a-second sampling step, and the three
// controller commands that start, read and stop a collection.
//
// Latencies are differences of the low-precision timer (100,000 counts a
// second); each sum is 32 bits with a wrap counter beside it. The hooks run
// on the completion and submission paths and take no lock of their own; the
// sampling step runs in the heartbeat with the global lock held, and the
// commands take it around the zeroing and the copy.
#include "monitor/perf_stats.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bkgnd/bkgnd.h"
#include "bmic/bmic_handler.h"
#include "cache/cache.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "core/ldd.h"
#include "halapi/ciss.h"
#include "halapi/hal_timer.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "raid/drive_queue.h"
#include "raid/stripe_lock.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "ris/vol_state.h"
#include "tasks/dispatch_internal.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"
#include "tasks/request_type.h"

pms_record_struct pms_record;
u32 pms_latency_wraps;
u32 pms_last_tick_time;
u32 pms_idle_ticks;
u32 pms_timer_interrupts;
u64 pms_sample_sums[PMS_SAMPLES];

namespace {

constexpr u32 kUnits = 64;
constexpr u32 kDrives = 32;
constexpr u32 kCountsPerTenth = 10000;  // low-precision timer counts in 0.1 s
constexpr u32 kMaxUnitCounts = 0x00200040;
constexpr u32 kFixedFieldsLength = 104;
constexpr u32 kRawDivisor = 128;
constexpr u32 kLastZone = 15;
constexpr u32 kLastBucket = 11;

// The management processor's commands handed over and answered (they run
// one at a time).
u32 management_begun;
u32 management_ended;

// The counts at the last look for idle time.
struct activity {
  u32 submitted, completed;  // logical requests
  u32 management_ended;
};
activity idle_seen;

// The busy and interval totals since load, which no collection clears (64
// bits: the busy total passes 32 bits within two months).
pms_load_mark load_totals;

// Counts the time since the last step (rounded to tenths) into the
// collection's interval and the total since load, from `t`.
void count_interval(u32 t) {
  const u32 tenths = static_cast<u32>((u64{t - pms_last_tick_time} + kCountsPerTenth / 2) / kCountsPerTenth);
  pms_last_tick_time = t;
  pms_record.sample_interval += tenths;
  load_totals.interval += tenths;
}

// A 32-bit accumulator of the record that others add to (in timer counts,
// it wraps after some 12 hours): the once-a-second step counts its wraps.
struct wrap_watch {
  u32 wraps;
  u32 seen;
  void tick(u32 value) {
    if (value < seen) ++wraps;
    seen = value;
  }
  u64 total(u32 value) const { return static_cast<u64>(wraps + (value < seen ? 1 : 0)) << 32 | value; }
};
wrap_watch active_watch;     // percent_active
wrap_watch dma_watch;        // percent_waiting_for_dma
wrap_watch host_copy_watch;  // host_copy_wait_ticks

u32 now() { return HAL_API_Timer_ReadLPTimer(); }

// Adds to a 32-bit sum; true when the sum wrapped.
bool add_wrapping(u32* sum, u32 value) {
  u32 before = *sum;
  *sum = before + value;
  return *sum < before;
}

void raise_max(u32* max, u32 value) {
  if (value > *max) *max = value;
}

u64 wide(u32 wraps, u32 sum) { return static_cast<u64>(wraps) << 32 | sum; }

// An average, 0 when there is nothing to divide by (at most 32 bits).
u32 divide(u64 sum, u64 by) { return by ? static_cast<u32>(std::min<u64>(sum / by, 0xFFFFFFFFu)) : 0; }

bool is_write(u8 command) { return command == LCMD_WRITE || command == LCMD_WRITE_VERIFY; }

// The write cache's lines in use, in blocks.
u32 cache_blocks_in_use() {
  u32 used = cache.num_write_cache_lines > cache.available_write_lines
                 ? cache.num_write_cache_lines - cache.available_write_lines
                 : 0;
  return used * CACHE_LINE_BLOCKS;
}

constexpr u32 kSamples = PMS_SAMPLES;

// Zeroes the record and its companions and starts a new period. Global
// lock held.
void reset_collection() {
  // The time since the last step still counts since load.
  count_interval(now());
  memset(&pms_record, 0, sizeof pms_record);
  for (ldd_record& l : ldd) {
    l.read_latency_wraps = l.write_latency_wraps = 0;
    l.last_read_end = l.last_write_end = 0;
  }
  for (pdd_record& p : pdd) p.latency_wraps = p.last_completion_time = 0;
  pms_latency_wraps = 0;
  memset(pms_sample_sums, 0, sizeof pms_sample_sums);
  active_watch = dma_watch = host_copy_watch = {};
  pms_idle_ticks = 0;
  pms_timer_interrupts = 0;
  host_copy_wait_ticks = 0;
  u32 t = now();
  IoPathVars.logical_io_start_time = t;
  pms_last_tick_time = t;
  pms_update_vol_flags();
}

// What the read takes of the companions with the copy.
struct read_companions {
  u32 wraps;
  u32 ticks;
  u64 samples[kSamples];
  u64 active;    // percent_active and percent_waiting_for_dma in 64 bits
  u64 dma_wait;
  u32 read_wraps[kUnits];
  u32 write_wraps[kUnits];
  u32 outstanding[kUnits];
  u32 drive_wraps[kDrives];
};

// The resource and cache samples: the current free physical and logical
// requests, free transfer sectors, largest free transfer block, free
// general memory, locked stripes, stripe waiters, the write cache's blocks
// in use and the dirty queue's length.
void current_samples(u32 (&s)[kSamples]) {
  s[0] = physical_requests_available();
  s[1] = logical_requests_available();
  s[2] = XRRAM_Avail();
  s[3] = XRRAM_Largest();
  s[4] = MEM_Avail(MEM_POOL_LPRAM);
  s[5] = locked_stripes;
  s[6] = locked_stripe_waiting;
  s[7] = cache_blocks_in_use();
  s[8] = DirtyQLength();
}
// The record's fields of the samples, in the same order.
void sample_fields(pms_record_struct* r, u32* (&f)[kSamples]) {
  u32* fields[kSamples] = {&r->free_physical_reqs, &r->free_logical_reqs, &r->free_total_xbuf_sectors,
                           &r->free_largest_xbuf_sectors, &r->free_total_heap_space, &r->locked_stripes,
                           &r->locked_stripe_waiting, &r->cache_sample, &r->dirty_queue_sample};
  for (u32 i = 0; i < kSamples; ++i) f[i] = fields[i];
}

pms_volume_record& volume_of(pms_record_struct* r, u32 u) {
  return *reinterpret_cast<pms_volume_record*>(r->VolumeData + u * sizeof(pms_volume_record));
}
pms_drive_record& drive_of(pms_record_struct* r, u32 d) {
  return *reinterpret_cast<pms_drive_record*>(r->PhysicalDriveData + d * sizeof(pms_drive_record));
}

// Sums become their averages (or, with no sampling step yet, the current
// values).
void averages(pms_record_struct* r, const read_companions& c) {
  r->percent_busy = pms_calculate_percent_busy(r);
  u64 t = 10ull * r->sample_interval;
  r->percent_active = t ? static_cast<u32>(std::min<u64>(c.active / t, 1000)) : 0;
  r->percent_waiting_for_dma = t ? static_cast<u32>(std::min<u64>(c.dma_wait / t, 1000)) : 0;
  r->command_latency = divide(wide(c.wraps, r->command_latency), r->command_count);
  u32* fields[kSamples];
  sample_fields(r, fields);
  u32 current[kSamples];
  if (!c.ticks) current_samples(current);
  for (u32 i = 0; i < kSamples; ++i) *fields[i] = c.ticks ? static_cast<u32>(c.samples[i] / c.ticks) : current[i];
  for (u32 u = 0; u < kUnits; ++u) {
    pms_volume_record& v = volume_of(r, u);
    v.VOL_avg_read_latency = divide(wide(c.read_wraps[u], v.VOL_avg_read_latency), v.VOL_logical_reads);
    v.VOL_avg_write_latency = divide(wide(c.write_wraps[u], v.VOL_avg_write_latency), v.VOL_logical_writes);
    v.VOL_ave_queue_depth = c.ticks ? v.VOL_ave_queue_depth / c.ticks : c.outstanding[u];
  }
  for (u32 d = 0; d < kDrives; ++d) {
    pms_drive_record& p = drive_of(r, d);
    u64 requests = u64{p.PHYS_read_requests} + p.PHYS_write_requests;
    p.PHYS_avg_request_latency = divide(wide(c.drive_wraps[d], p.PHYS_avg_request_latency), requests);
  }
}

// Every latency sum as its 64-bit value divided by 128, kept in 32 bits.
void raw_sums(pms_record_struct* r, const read_companions& c) {
  r->command_latency = static_cast<u32>(wide(c.wraps, r->command_latency) / kRawDivisor);
  for (u32 u = 0; u < kUnits; ++u) {
    pms_volume_record& v = volume_of(r, u);
    v.VOL_avg_read_latency = static_cast<u32>(wide(c.read_wraps[u], v.VOL_avg_read_latency) / kRawDivisor);
    v.VOL_avg_write_latency = static_cast<u32>(wide(c.write_wraps[u], v.VOL_avg_write_latency) / kRawDivisor);
  }
  for (u32 d = 0; d < kDrives; ++d) {
    pms_drive_record& p = drive_of(r, d);
    p.PHYS_avg_request_latency = static_cast<u32>(wide(c.drive_wraps[d], p.PHYS_avg_request_latency) / kRawDivisor);
  }
}

// Moves the copy into the chosen layout in place; the full one stays as it is.
void lay_out(pms_record_struct* r, const pms_layout& l) {
  r->structure_version = l.version;
  r->total_structure_length = l.length;
  r->offset_to_volume_data = l.volume_offset;
  r->offset_to_physical_data = l.drive_offset;
  if (l.record_sizes) r->record_sizes = l.record_sizes;
  if (l.version == PMS_LAYOUT_110.version) return;
  u8* base = reinterpret_cast<u8*>(r);
  // Each record moves down (never up), so the earlier ones are moved first.
  for (u32 u = 0; u < kUnits; ++u)
    memmove(base + l.volume_offset + u * l.volume_bytes, r->VolumeData + u * sizeof(pms_volume_record),
                l.volume_bytes);
  memmove(base + l.drive_offset, r->PhysicalDriveData, sizeof r->PhysicalDriveData);
}

}  // namespace

const pms_layout& pms_layout_for(u32 options) {
  if (options & PMS_OPTION_FULL) return PMS_LAYOUT_110;
  if (options & PMS_OPTION_CURRENT) return PMS_LAYOUT_109;
  return PMS_LAYOUT_105;
}

u32 pms_size_bucket(u32 blocks) {
  if (blocks <= 1) return 0;
  u32 bits = static_cast<u32>(std::bit_width(blocks - 1));
  return bits < kLastBucket ? bits : kLastBucket;
}

u32 pms_zone_shift(u64 blocks) {
  // 60 less the leading zeros: a volume of fewer than 8 blocks would shift by
  // a negative amount, so small volumes keep every block in its own zone.
  int bits = std::bit_width(blocks);
  return bits > 4 ? static_cast<u32>(bits - 4) : 0;
}

u32 pms_vol_flags(u32 unit) {
  const logical_data* ld = bmic_unit_in_use(unit);
  return ld ? 1u | pms_zone_shift(ld->blocks_on_volume) << 1 : 0;
}

void pms_update_vol_flags(void) {
  for (u32 u = 0; u < kUnits; ++u) pms_volume(u).VOL_flags = pms_vol_flags(u);
}

u32 pms_calculate_percent_busy(const pms_record_struct* record) {
  if (record->sample_interval == 0) return 0;
  u32 busy = record->percent_busy / record->sample_interval;
  return busy < 100 ? busy : 100;
}

u32 pms_percent_busy_since(pms_load_mark* mark) {
  const u64 busy = load_totals.busy - mark->busy;
  const u64 interval = load_totals.interval - mark->interval;
  *mark = load_totals;
  if (interval == 0) return 0;
  return static_cast<u32>(std::min<u64>(busy / interval, 100));
}

// ---------------------------------------------------------------------------
// Hooks of the I/O paths

void pms_count_logicals(logical_request* request) {
  u32 u = request->unit;
  if (u >= kUnits) return;
  pms_volume_record& v = pms_volume(u);
  const logical_data* ld = request->ld;
  u32 k = ld ? ld->distribution_factor : 0;
  u64 first = request->block;
  u32 n = request->count;
  // Crossing a strip boundary within one strip's length; a layout without
  // strips (strip size 0) has none to cross.
  bool unaligned = k != 0 && n > 1 && n <= k && n > k - first % k;
  if (request->Command == LCMD_READ) {
    ++v.VOL_logical_reads;
    v.VOL_sectors_read += n;
    if (unaligned) ++v.VOL_unaligned_reads;
    if (first != ldd[u].last_read_end) ++v.VOL_non_seq_reads;
    ldd[u].last_read_end = first + n;
  } else if (is_write(request->Command)) {
    ++v.VOL_logical_writes;
    v.VOL_sectors_written += n;
    if (unaligned) ++v.VOL_unaligned_writes;
    if (first != ldd[u].last_write_end) ++v.VOL_non_seq_writes;
    ldd[u].last_write_end = first + n;
  }
}

void pms_calculate_logical_latency(logical_request* request) {
  ++pms_record.logical_request_count;
  u32 u = request->unit;
  if (u >= kUnits) return;
  listbuff* command = host_command_of(request);
  u32 latency = command ? now() - command->start_time : 0;
  pms_volume_record& v = pms_volume(u);
  u32 shift = v.VOL_flags >> 1 & 0x3F;
  u64 zone = request->block >> shift;
  u32 z = zone < kLastZone ? static_cast<u32>(zone) : kLastZone;
  u32 bucket = pms_size_bucket(request->count);
  if (request->Command == LCMD_READ) {
    if (add_wrapping(&v.VOL_avg_read_latency, latency)) ++ldd[u].read_latency_wraps;
    raise_max(&v.VOL_max_read_latency, latency);
    ++v.VOL_read_reqs_by_lba_zone[z];
    ++v.VOL_read_reqs_by_size[bucket];
  } else if (is_write(request->Command)) {
    if (add_wrapping(&v.VOL_avg_write_latency, latency)) ++ldd[u].write_latency_wraps;
    raise_max(&v.VOL_max_write_latency, latency);
    ++v.VOL_write_reqs_by_lba_zone[z];
    ++v.VOL_write_reqs_by_size[bucket];
  }
  if (request->completion_flags & LREQ_COALESCED) ++v.VOL_coalesced_reqs;
}

void pms_calculate_physical_latency(physical_request* request) {
  u32 d = request->actual_drive;
  if (d < kDrives) {
    u32 t = now();
    u32 latency = t - request->start_time;
    pms_drive_record& p = pms_drive(d);
    pdd_record& q = pdd[d];
    if (add_wrapping(&p.PHYS_avg_request_latency, latency)) ++q.latency_wraps;
    raise_max(&p.PHYS_max_request_latency, latency);
    if (q.last_completion_time) raise_max(&p.PHYS_max_wait_betw_cmpl, t - q.last_completion_time);
    bool more = q.queued || __atomic_load_n(&q.outstanding, __ATOMIC_RELAXED);
    q.last_completion_time = more ? t : 0;
  }
  if (IoPathVars.preq_logging) log_preq(request, request->start_time);
}

void pms_calculate_cmdlist_latency(listbuff* command) {
  if (add_wrapping(&pms_record.command_latency, now() - command->start_time)) ++pms_latency_wraps;
  ++pms_record.command_count;
}

void pms_count_drive_command(u32 drive, u32 writes) {
  if (drive >= kDrives) return;
  pms_drive_record& p = pms_drive(drive);
  ++(writes ? p.PHYS_write_requests : p.PHYS_read_requests);
}

void pms_note_drive_queue_depth(u32 drive, u32 depth) {
  if (drive < kDrives) raise_max(&pms_drive(drive).PHYS_max_queue_depth, depth);
}

namespace {

// Whether no logical request started or finished since the last look and
// none is outstanding, the management processor's polling left out; the
// look is remembered. Global lock held.
//
// Its commands pass through the same counts as the host's. Each one it
// handed over since the last look, and the one outstanding then, may have
// started and finished in between, and the one outstanding now may be
// counted as started: so much activity is its own, and more is load.
bool idle_since_last_look() {
  const u32 submitted = __atomic_load_n(&IoPathVars.logical_io_submitted, __ATOMIC_RELAXED);
  const u32 completed = __atomic_load_n(&IoPathVars.logical_io_completed, __ATOMIC_RELAXED);
  const u32 own = management_begun - idle_seen.management_ended;
  const u32 own_outstanding = management_begun - management_ended;
  const bool idle = submitted - idle_seen.submitted <= own && completed - idle_seen.completed <= own &&
                    submitted - completed <= own_outstanding;
  idle_seen = {submitted, completed, management_ended};
  return idle;
}

}  // namespace

void pms_management_command_begun(void) { ++management_begun; }
void pms_management_command_ended(void) { ++management_ended; }

void pms_idle_tick(void) {
  OS_global_lock_guard g;
  if (idle_since_last_look()) ++pms_idle_ticks;
}

// Heartbeat, global lock held.
void pms_timer_tick(void) {
  count_interval(now());
  // Outside a collection the IDLE task counts no tenths: a second in which
  // no logical request started or finished, with none outstanding, is idle
  // as a whole, so the busy figure the black box samples stays true.
  if (!IoPathVars.pms_running && idle_since_last_look()) pms_idle_ticks = 10;
  if (pms_idle_ticks <= 9) {
    pms_record.percent_busy += (10 - pms_idle_ticks) * 100;
    load_totals.busy += (10 - pms_idle_ticks) * 100;
  }
  pms_idle_ticks = 0;
  if (!IoPathVars.pms_running) return;

  ++pms_timer_interrupts;
  for (u32 u = 0; u < kUnits; ++u)
    pms_volume(u).VOL_ave_queue_depth +=
        cache.vol[u].queued_retries + __atomic_load_n(&IoPathVars.unit_host_requests[u], __ATOMIC_RELAXED);
  u32 current[kSamples];
  current_samples(current);
  u32* fields[kSamples];
  sample_fields(&pms_record, fields);
  for (u32 i = 0; i < kSamples; ++i) {
    *fields[i] += current[i];
    pms_sample_sums[i] += current[i];
  }
  active_watch.tick(pms_record.percent_active);
  dma_watch.tick(pms_record.percent_waiting_for_dma);
  host_copy_watch.tick(host_copy_wait_ticks);
}

// ---------------------------------------------------------------------------
// Controller commands

u32 bmic_pms_start(logical_request* request) {
  OS_global_lock_guard g;
  if (!global_ris || IoPathVars.pms_running) {
    request->Status = LSTATUS_INVALID;
    return 1;
  }
  reset_collection();
  IoPathVars.pms_running = 1;
  // The IDLE task counts idle tenths only while a collection runs.
  OS_event_flags_set(&Bkgnd_Events, EVENT_SLOT_IDLE, 0);
  return 1;
}

u32 bmic_pms_stop(logical_request*) {
  OS_global_lock_guard g;
  reset_collection();
  IoPathVars.pms_running = 0;
  return 1;
}

u32 bmic_pms_read_record(logical_request* request) {
  if (!IoPathVars.pms_running) {
    request->Status = LSTATUS_INVALID;
    return 1;
  }
  const u32 options = static_cast<u32>(request->block >> 8) & 0xFF;
  auto* copy = static_cast<pms_record_struct*>(bmic_alloc(sizeof(pms_record_struct)));
  auto* c = static_cast<read_companions*>(bmic_alloc(sizeof(read_companions)));
  {
    OS_global_lock_guard g;
    memcpy(copy, &pms_record, sizeof pms_record);
    u32 t = now();
    u32 active_now = t - IoPathVars.logical_io_start_time;
    copy->percent_active += active_now;
    c->active = active_watch.total(pms_record.percent_active) + active_now;
    // The synchronous copies of the host-copy path count their waits apart.
    copy->percent_waiting_for_dma += host_copy_wait_ticks;
    c->dma_wait = dma_watch.total(pms_record.percent_waiting_for_dma) + host_copy_watch.total(host_copy_wait_ticks);
    memcpy(c->samples, pms_sample_sums, sizeof pms_sample_sums);
    count_interval(t);
    c->wraps = pms_latency_wraps;
    c->ticks = pms_timer_interrupts;
    for (u32 u = 0; u < kUnits; ++u) {
      c->read_wraps[u] = ldd[u].read_latency_wraps;
      c->write_wraps[u] = ldd[u].write_latency_wraps;
      c->outstanding[u] =
          cache.vol[u].queued_retries + __atomic_load_n(&IoPathVars.unit_host_requests[u], __ATOMIC_RELAXED);
    }
    for (u32 d = 0; d < kDrives; ++d) c->drive_wraps[d] = pdd[d].latency_wraps;
  }

  copy->max_unit_counts = kMaxUnitCounts;
  copy->fixed_fields_length = kFixedFieldsLength;
  copy->volume_mask = 0;
  for (u32 u = 0; u < kUnits; ++u) {
    pms_volume_record& v = volume_of(copy, u);
    bool used = bmic_unit_in_use(u) != nullptr;
    if (used && u < 32) copy->volume_mask |= 1u << u;
    v.VOL_flags = used ? v.VOL_flags | 1u : v.VOL_flags & ~1u;
  }
  for (u32 d = 0; d < kDrives; ++d)
    drive_of(copy, d).PHYS_flags = (drive_present(d) ? 2u : 0u) | (configured(d) ? 1u : 0u);

  if (options & PMS_OPTION_RAW)
    raw_sums(copy, *c);
  else
    averages(copy, *c);
  const pms_layout& layout = pms_layout_for(options);
  lay_out(copy, layout);

  {
    OS_global_lock_guard g;
    if (options & PMS_OPTION_RESET) reset_collection();
    pms_update_vol_flags();
  }
  bmic_send(request, copy, layout.length);
  bmic_free(c);
  bmic_free(copy);
  return 1;
}
