// The cache control block, the line descriptors and usage bytes, the hash
// of lines by volume and tag, the layout of the lines (reserved, write,
// read, virtual), line allocation and the per-volume flush limits.
#include "cache/cache_internal.h"
#include "hal_marlow/fbwc_internal.h"
#include "cli/uart.h"
#include "halapi/hal_services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "core/drive_params.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "raid/drive_queue.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/ris_save.h"
#include "ris/vol_state.h"

cache_state cache;
u8 fbwc_flash_data[FBWC_FLASH_DATA_SIZE];

namespace {

constexpr u32 kMinLines = 68;
constexpr u32 kMaxStripeLines = CACHE_MAX_STRIPE_LINES;

cache_request_info pool_info[LOGICAL_REQUEST_COUNT];
// A request outside the pool (one the firmware or a test keeps apart) has
// its record here, taken at its first use and kept as long as the module
// is loaded: such requests are few and fixed, so running out is a fault.
constexpr u32 kOtherRequests = 32;
struct other_request_info {
  logical_request* request;
  cache_request_info info;
};
other_request_info other_info[kOtherRequests];

u32 floor_log2(u32 v) {
  u32 r = 0;
  while (v >>= 1) ++r;
  return r;
}

u32 gcd(u32 a, u32 b) {
  while (b) {
    u32 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

void flush_limit_table(cache_volume* v, const logical_data* ld) {
  vmk_Memset(v->flush_limit, 0, sizeof v->flush_limit);
  u32 n = cache.num_write_cache_lines >> cache.write_fill_shift;
  if (n > 15) n = 15;
  u32 d = v->data_drives;
  for (u32 i = 0; i <= n; ++i) {
    u32 r = n - i, a, b, cap;
    if (v->parity_volume) {
      u32 g = ld->parity_groups;
      a = g * ((d > 5 ? 2 * d : 4 * r) * r + 2);
      b = g * (r * r / 3 + r * d / 5);
      cap = g * d * 75 / 4;
    } else {
      a = 3 * r * d;
      b = n ? d * r * r / n : 0;
      cap = 75 * d;
    }
    if (cap > 777) cap = 777;
    v->flush_limit[i][0] = static_cast<u16>(a < cap ? a : cap);
    v->flush_limit[i][1] = static_cast<u16>(b < cap ? b : cap);
  }
}

u32 stripe_lines_of(const logical_data* ld, u32 d) {
  u32 bpr = ld->blocks_per_row;
  u32 df = ld->distribution_factor;
  u32 lines;
  if (ld->fault_tolerance == 1 || ld->fault_tolerance == 3 || ld->fault_tolerance == 4 ||
      ld->fault_tolerance == 5) {
    lines = bpr ? bpr / gcd(bpr, 32) : 1;  // lcm(bpr, 32) / 32
  } else {
    lines = d * 32;
    if (bpr / 32 > lines && bpr < 31744) lines = bpr / 32;
    constexpr u32 kMaxTransfer = 2048;  // blocks the controller takes in one request
    if (d && df && lines * 32 / d / df > kMaxTransfer) lines = d * df;
  }
  if (lines > kMaxStripeLines) lines = kMaxStripeLines;
  return lines ? lines : 1;
}

// Lines are handed out one at a time from the clean list, then by a scan of
// the write lines' usage bytes. Each taken line is locked.
u32 take_write_line() {
  while (cache.clean_line_list_index) {
    u32 line = cache.clean_line_list[--cache.clean_line_list_index];
    if (line <= cache.last_write_line && cache.usage[line] == 0) return line;
  }
  u32 n = cache.last_write_line - cache.first_write_line + 1;
  for (u32 i = 0; i < n; ++i) {
    u32 line = cache.scan_position;
    cache.scan_position = line + 1 > cache.last_write_line ? cache.first_write_line : line + 1;
    if (cache.usage[line] == 0) return line;
  }
  return CACHE_NO_LINE;
}

void list_unlink(u32 line, u32* head, u32* tail) {
  cache_line& d = cache.table[line];
  if (d.list_prev != CACHE_NO_LINE) cache.table[d.list_prev].list_next = d.list_next;
  else *head = d.list_next;
  if (d.list_next != CACHE_NO_LINE) cache.table[d.list_next].list_prev = d.list_prev;
  else *tail = d.list_prev;
  d.list_prev = d.list_next = CACHE_NO_LINE;
}

void list_append(u32 line, u32* head, u32* tail) {
  cache_line& d = cache.table[line];
  d.list_prev = *tail;
  d.list_next = CACHE_NO_LINE;
  if (*tail != CACHE_NO_LINE) cache.table[*tail].list_next = line;
  else *head = line;
  *tail = line;
}

void list_prepend(u32 line, u32* head, u32* tail) {
  cache_line& d = cache.table[line];
  d.list_next = *head;
  d.list_prev = CACHE_NO_LINE;
  if (*head != CACHE_NO_LINE) cache.table[*head].list_prev = line;
  else *tail = line;
  *head = line;
}

}  // namespace

void virtual_entry_to_tail(u32 line) {
  list_unlink(line, &cache.virtual_list_head, &cache.virtual_list_tail);
  list_append(line, &cache.virtual_list_head, &cache.virtual_list_tail);
}

cache_request_info* cache_info(logical_request* request) {
  if (logical_pool_start && request >= logical_pool_start && request < logical_pool_start + LOGICAL_REQUEST_COUNT)
    return &pool_info[request - logical_pool_start];
  OS_global_lock_guard g;
  for (other_request_info& o : other_info) {
    if (o.request == request) return &o.info;
    if (!o.request) {
      o.request = request;
      return &o.info;
    }
  }
  FW_LOCKUP(LU_REQ_INVALID_INTERNAL, kOtherRequests);
}

u64 cache_line_to_address(u32 line) {
  // The whole line must lie inside the backed region.
  if ((static_cast<u64>(line) + 1) * CACHE_LINE_BYTES > wcxc_ram_size) return 0;
  return wcxc_ram_start + static_cast<u64>(line) * CACHE_LINE_BYTES;
}

u32 fill_lreq_cache_info(logical_request* request) {
  cache_request_info* c = cache_info(request);
  u32 offset = static_cast<u32>(request->block & 31);
  u32 count = request->count;
  u32 n = ((count - 1) >> 5) + 1;
  u32 rest = count & 31 ? count & 31 : 32;
  if (rest + offset > 32) ++n;
  c->line_offset = static_cast<u8>(offset);
  c->first_tag = request->block >> 5;
  c->first_set = cache_set_of(request->unit, c->first_tag);
  c->line_count = static_cast<u8>(n > 255 ? 255 : n);
  return n;
}

u32 find_line_in_set(u32 set, u64 tag, u32 volume) {
  if (!cache.set_heads) return CACHE_NO_LINE;
  for (u32 line = cache.set_heads[set & 0x7FFF]; line != CACHE_NO_LINE; line = cache.table[line].set_next)
    if (cache.table[line].tag == tag && cache.table[line].volume == volume) return line;
  return CACHE_NO_LINE;
}

void move_line_to_new_set(u32 line, u32 set) {
  cache_line& d = cache.table[line];
  if (d.set != 0xFFFF) {
    if (d.set_prev != CACHE_NO_LINE) cache.table[d.set_prev].set_next = d.set_next;
    else cache.set_heads[d.set] = d.set_next;
    if (d.set_next != CACHE_NO_LINE) cache.table[d.set_next].set_prev = d.set_prev;
    d.set = 0xFFFF;
    d.set_prev = d.set_next = CACHE_NO_LINE;
  }
  if (set == 0xFFFF) return;
  d.set = static_cast<u16>(set);
  d.set_prev = CACHE_NO_LINE;
  d.set_next = cache.set_heads[set];
  if (d.set_next != CACHE_NO_LINE) cache.table[d.set_next].set_prev = line;
  cache.set_heads[set] = line;
}

u32 is_write_line(u32 line) {
  return cache.write_cache_on && line >= cache.first_write_line && line <= cache.last_write_line;
}
u32 is_read_line(u32 line) {
  return cache.read_cache_on && line >= cache.first_read_line && line <= cache.last_read_line;
}
u32 reserved_region(u32 line) {
  return cache.reserved_lines && line >= cache.first_reserved && line <= cache.last_reserved;
}

// How many of the request's line numbers (positions first to n - 1) are
// real lines, write lines, and lines the backup power keeps (from the first
// battery-backed line to the last write line).
u32 count_real_lines(logical_request* request, u32 first, u32 n) {
  const cache_request_info* c = cache_info(request);
  u32 count = 0;
  for (u32 i = first; i < n && i < CACHE_REQUEST_MAX_LINES; ++i)
    if (c->lines[i] < cache.num_real_cache_lines) ++count;
  return count;
}
u32 count_write_lines(logical_request* request, u32 n) {
  const cache_request_info* c = cache_info(request);
  u32 count = 0;
  for (u32 i = 0; i < n && i < CACHE_REQUEST_MAX_LINES; ++i)
    if (c->lines[i] != CACHE_NO_LINE && is_write_line(c->lines[i])) ++count;
  return count;
}
u32 count_battery_backed_lines(logical_request* request, u32 n) {
  if (!cache.write_cache_on) return 0;
  const cache_request_info* c = cache_info(request);
  u32 count = 0;
  for (u32 i = 0; i < n && i < CACHE_REQUEST_MAX_LINES; ++i)
    if (c->lines[i] >= cache.first_battery_backed_line && c->lines[i] <= cache.last_write_line) ++count;
  return count;
}

u32 unit_hogging_write_cache(const cache_volume* v) {
  return v->simple_count + v->tree_count > cache.vol_max_write_cache_lines;
}

u32 drives_too_busy(const logical_data* unit) {
  u32 members = unit->drive_count;
  if (!members) return 1;
  for (u32 i = 0; i < members && i < RIS_DRIVE_LIST_ENTRIES; ++i) {
    u32 d = unit->drive_list[i];
    if (d >= PDD_DRIVES) continue;
    if (pdd[d].queued + pdd[d].outstanding < 32) return 0;
  }
  return 1;
}

void empty_line(u32 line) {
  cache_line& d = cache.table[line];
  move_line_to_new_set(line, 0xFFFF);
  d.tag = ~0ull;
  d.volume = CACHE_VOLUMES;
  d.valid_bits = d.dirty_bits = d.redirtied_bits = d.stale_bits = 0;
  d.line_flags = 0;
}

u32 cache_is_enabled(void) { return cache.enabled; }

// The volume's drive class from its first member: 0 a solid-state SAS
// drive, 1 a SAS drive of 14000 rpm or more or a solid-state SATA drive, 4
// any other. The bandwidths that could clear the fast-drive flag are never
// measured, so the flag is class < data drives.
u32 UpdateMinDriveForQBoundary(u32 volume, const logical_data* ld) {
  cache_volume& v = cache.vol[volume];
  u32 drive = ld->drive_count ? ld->drive_list[0] : PDD_DRIVES;
  u16 cls = 4;
  if (drive < PDD_DRIVES) {
    const drive_parms* p = drive_record(drive);
    bool ssd = p && p->rpm == DRIVE_RPM_NON_ROTATING;
    u8 type = PALDeviceType(drive);
    if (type == PAL_DEVICE_SAS && ssd) cls = 0;
    else if ((type == PAL_DEVICE_SAS && p && p->rpm >= 14000) || (type == PAL_DEVICE_SATA && ssd)) cls = 1;
  }
  v.drive_class = cls;
  v.fast_drive = cls < v.data_drives ? 1 : 0;
  return v.fast_drive;
}

u32 initialize_cache(u32 read_mib, u32 write_mib, u32 map_low, u32 map_high) {
  // Lines and status records laid over held lines would overwrite them:
  // only a host's discard (discard_held_lines) frees the memory.
  if (cache_held_for_configuration()) {
    UART_Print("Cache not initialized: it holds write-back data of volumes not present\n");
    return 0;
  }
  UART_Print("Initializing cache: Write=%u MiB, Read=%u MiB\n", write_mib, read_mib);
  if (!cache.trying_to_config && !cease_cache_activity(1)) return 0;
  OS_global_lock_guard g;
  cache.virtual_count = CACHE_VIRTUAL_ENTRIES;
  vmk_Memset(cache.inline_wait_total, 0, sizeof cache.inline_wait_total);
  cache.read_cache_on = cache.write_cache_on = 0;
  cache.first_write_line = cache.last_write_line = 0;
  cache.first_read_line = cache.last_read_line = 0;
  cache.num_write_cache_lines = cache.num_read_cache_lines = 0;
  cache.total_cache_lines = cache.num_real_cache_lines + CACHE_VIRTUAL_ENTRIES;

  bool fresh = !cache.tables_allocated;
  if (!cache.tables_allocated) {
    u32 total = cache.total_cache_lines;
    cache.table = static_cast<cache_line*>(__mem_alloc(MEM_POOL_LPRAM, 0, total * sizeof(cache_line)));
    cache.usage = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, total));
    cache.clean_line_list = static_cast<u32*>(__mem_alloc(MEM_POOL_LPRAM, 0, CACHE_CLEAN_LIST_MAX * 4));
    u64 dq = DirtyQMemBytes(cache.num_real_cache_lines);
    cache.dirtyq_memory = __mem_alloc(MEM_POOL_LPRAM, 0, static_cast<u32>(dq));
    cache.set_heads = static_cast<u32*>(__mem_alloc(MEM_POOL_LPRAM, 0, CACHE_SETS * 4));
    if (!cache.table || !cache.usage || !cache.clean_line_list || !cache.dirtyq_memory || !cache.set_heads) return 0;
    DirtyQInit(cache.num_real_cache_lines, cache.dirtyq_memory);
    cache.tables_allocated = 1;
  }

  for (u32 v = 0; v < CACHE_VOLUMES; ++v)
    cache.vol[v].cache_disabled = static_cast<u8>(((v < 32 ? map_low >> v : map_high >> (v - 32)) & 1));
  if (map_low == 0xFFFFFFFFu && map_high == 0xFFFFFFFFu) return 0;
  if (read_mib * 64 >= 1 && read_mib * 64 < kMinLines) return 0;
  if (write_mib != 0 && (write_mib * 64 < kMinLines || write_mib * 64 < cache.reserved_lines)) return 0;

  if (write_mib) {
    cache.first_write_line = 0;
    cache.last_write_line = write_mib * 64 - 1;
    cache.num_write_cache_lines = write_mib * 64;
    cache.write_cache_on = 1;
    cache.scan_position = 0;
    cache.clean_line_list_index = 0;
  }
  if (read_mib) {
    cache.first_read_line = write_mib ? cache.last_write_line + 1 : 0;
    cache.last_read_line = cache.first_read_line + read_mib * 64 - 1;
    if (cache.last_read_line >= cache.num_real_cache_lines - 1) cache.last_read_line = cache.num_real_cache_lines - 2;
    cache.num_read_cache_lines = cache.last_read_line - cache.first_read_line + 1;
    cache.read_cache_on = 1;
  }

  // Every line and usage byte starts empty; the dirty queue with them.
  for (u32 i = 0; i < cache.total_cache_lines; ++i) {
    cache_line& d = cache.table[i];
    u8 taken = fresh ? 0 : d.module_taken;
    vmk_Memset(&d, 0, sizeof d);
    d.module_taken = taken;
    d.tag = ~0ull;
    d.volume = CACHE_VOLUMES;
    d.set = 0xFFFF;
    d.chain_prev = d.chain_next = d.set_prev = d.set_next = d.list_prev = d.list_next = CACHE_NO_LINE;
    d.dq_prev = d.dq_next = i;
    cache.usage[i] = 0;
  }
  DirtyQInit(cache.num_real_cache_lines, cache.dirtyq_memory);
  cache.contents_changed = 0;
  cache.invalidate_pending = 0;
  cache.read_list_head = cache.read_list_tail = CACHE_NO_LINE;
  if (cache.read_cache_on)
    for (u32 i = cache.first_read_line; i <= cache.last_read_line; ++i)
      list_append(i, &cache.read_list_head, &cache.read_list_tail);
  cache.first_virtual = cache.num_real_cache_lines;
  cache.last_virtual = cache.num_real_cache_lines + CACHE_VIRTUAL_ENTRIES - 1;
  cache.virtual_list_head = cache.virtual_list_tail = CACHE_NO_LINE;
  for (u32 i = cache.first_virtual; i <= cache.last_virtual; ++i)
    list_append(i, &cache.virtual_list_head, &cache.virtual_list_tail);

  for (u32 s = 0; s < CACHE_SETS; ++s) cache.set_heads[s] = CACHE_NO_LINE;
  cache.state_flags = 0;
  cache.lines_perm_locked = 0;
  cache.retired_lines = 0;
  cache.available_read_lines = cache.num_read_cache_lines;
  cache.available_write_lines = cache.num_write_cache_lines;
  cache.write_fill_shift = static_cast<u8>(cache.num_write_cache_lines >= 16 ? floor_log2(cache.num_write_cache_lines) - 3 : 0);
  if (!cache.write_cache_on) cache.state_flags |= 0x08;

  if (cache.reserved_lines) {
    for (u32 i = cache.first_reserved; i <= cache.last_reserved; ++i) {
      cache.usage[i] |= CU_LOCKED;
      if (is_write_line(i)) --cache.available_write_lines;
      else if (is_read_line(i)) --cache.available_read_lines;
    }
  }
  // Lines the cache module took stay out of the cache as the reserved ones do.
  for (u32 i = 0; i < cache.num_real_cache_lines; ++i) {
    if (!cache.table[i].module_taken || reserved_region(i)) continue;
    cache.usage[i] |= CU_LOCKED;
    if (is_write_line(i)) --cache.available_write_lines;
    else if (is_read_line(i)) --cache.available_read_lines;
  }
  cache.vol_max_write_cache_lines = cache.num_write_cache_lines;

  cache.last_pwrite_configured_unit = 0;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    cache_volume& cv = cache.vol[v];
    u8 disabled = cv.cache_disabled;
    vmk_Memset(&cv, 0, sizeof cv);
    cv.cache_disabled = disabled;
    cv.write_chain_end = cache.first_write_line;
    cv.flush_latency_avg = 3200;
    cv.sequential_avg = 127;
    cv.drive_class = 4;
    cv.simple_head = cv.simple_tail = CACHE_NO_LINE;
    cv.stripe_lines = 1;
    dirtyQlastTag[v] = 0;
    logical_data* ld = configuration_loaded() ? get_logical_data(v) : nullptr;
    if (!ld) continue;
    cv.parity_volume = ld->fault_tolerance == 1 || ld->fault_tolerance == 3 || ld->fault_tolerance == 4 ||
                       ld->fault_tolerance == 5;
    cv.media_flag = (ld->drive_type_mix >= 4 && ld->drive_type_mix <= 6) && ld->volume_state != VOL_STATE_UNUSED;
    cv.data_drives = ld->primary_drive_count;
    cv.penalty_step = cv.parity_volume && !cv.media_flag && ld->drive_count ? 3000 / ld->drive_count : 0;
    cv.parity_write_penalty = cv.penalty_step / 2;
    if (cache.num_write_cache_lines && !cv.cache_disabled) UpdateMinDriveForQBoundary(v, ld);
    if (ld->volume_state != VOL_STATE_UNUSED) {
      cache.last_pwrite_configured_unit = v;
      flush_limit_table(&cv, ld);
      cv.stripe_lines = stripe_lines_of(ld, cv.data_drives);
      u32 df = ld->distribution_factor;
      cv.strip_line_mask = static_cast<u16>(df >= 32 && (df & (df - 1)) == 0 ? df / 32 - 1 : 0);
    }
  }
  return 1;
}

// Assigns lines to the request's n positions. Mode 1 takes write lines,
// mode 0 read-fill lines, mode 2 virtual entries. 1 assigned, 2 no room.
u32 cache_allocate_lines(logical_request* request, u32 present, u32 n, u32 mode) {
  OS_global_lock_guard g;
  if (cache.remove_lines_pending) remove_lines_from_use();
  cache_request_info* c = cache_info(request);
  u32 taken[CACHE_REQUEST_MAX_LINES];
  u32 ntaken = 0;
  // Write lines are needed where no battery-backed line is (present, or
  // counted here when all ones), read-fill lines where no real line is,
  // virtual entries where neither a line nor an entry is.
  u32 need = 0;
  if (mode == 1) {
    if (present == CACHE_NO_LINE) present = count_battery_backed_lines(request, n);
    need = n - present;
  } else if (mode == 0) {
    need = n - count_real_lines(request, 0, n);
  } else {
    for (u32 i = 0; i < n; ++i)
      if (c->lines[i] == CACHE_NO_LINE) ++need;
  }
  auto give_back = [&]() {
    for (u32 k = 0; k < ntaken; ++k) cache.usage[taken[k]] = 0;
    return 2u;
  };
  if (mode == 1 || mode == 0) {
    if (mode == 1 && need > cache.available_write_lines) return 2;
    if (mode == 0 && need > cache.available_write_lines + cache.available_read_lines) return 2;
    for (u32 k = 0; k < need; ++k) {
      u32 line = CACHE_NO_LINE;
      if (mode == 0 && cache.read_cache_on && cache.available_read_lines >= cache.num_read_cache_lines / 8) {
        for (u32 l = cache.read_list_head; l != CACHE_NO_LINE; l = cache.table[l].list_next)
          if (cache.usage[l] == 0) {
            line = l;
            list_unlink(l, &cache.read_list_head, &cache.read_list_tail);
            list_append(l, &cache.read_list_head, &cache.read_list_tail);
            break;
          }
      }
      if (line == CACHE_NO_LINE && cache.write_cache_on) line = take_write_line();
      if (line == CACHE_NO_LINE) return give_back();
      cache.usage[line] = CU_LOCKED;
      taken[ntaken++] = line;
    }
  } else {
    for (u32 k = 0; k < need; ++k) {
      u32 line = CACHE_NO_LINE;
      for (u32 l = cache.virtual_list_head; l != CACHE_NO_LINE; l = cache.table[l].list_next)
        if (cache.usage[l] == 0) {
          line = l;
          break;
        }
      if (line == CACHE_NO_LINE) return give_back();
      list_unlink(line, &cache.virtual_list_head, &cache.virtual_list_tail);
      list_append(line, &cache.virtual_list_head, &cache.virtual_list_tail);
      cache.usage[line] = CU_LOCKED;
      taken[ntaken++] = line;
    }
  }

  u32 next = 0;
  u32 prev = CACHE_NO_LINE;
  for (u32 i = 0; i < n; ++i) {
    u32 line = c->lines[i];
    if (line != CACHE_NO_LINE) {
      bool keep = mode == 2 ? line >= cache.num_real_cache_lines
                            : (line < cache.num_real_cache_lines && (mode != 1 || is_write_line(line)));
      if (keep) {
        prev = line;
        continue;
      }
      if (cache.usage[line] > CU_LOCKED) {
        give_back();
        return 2;
      }
      // A read line or virtual entry holding the range is dropped.
      empty_line(line);
      cache.usage[line] = 0;
      if (line >= cache.num_real_cache_lines) {
        list_unlink(line, &cache.virtual_list_head, &cache.virtual_list_tail);
        list_prepend(line, &cache.virtual_list_head, &cache.virtual_list_tail);
      } else if (is_read_line(line)) {
        list_unlink(line, &cache.read_list_head, &cache.read_list_tail);
        list_prepend(line, &cache.read_list_head, &cache.read_list_tail);
      }
    }
    line = taken[next++];
    cache_line& d = cache.table[line];
    d.tag = c->first_tag + i;
    d.volume = request->unit;
    d.valid_bits = d.dirty_bits = d.redirtied_bits = d.stale_bits = 0;
    d.line_flags = 0;
    d.read_xfers = d.write_xfers = 0;
    d.ra_hits = d.stream_count = 0;
    move_line_to_new_set(line, cache_set_of(request->unit, d.tag));
    c->lines[i] = line;
    if (mode == 1) {
      cache_volume& v = cache.vol[request->unit];
      d.chain_prev = d.chain_next = CACHE_NO_LINE;
      u32 before = prev != CACHE_NO_LINE ? prev : v.write_chain_end;
      if (before != CACHE_NO_LINE && before < cache.num_real_cache_lines && cache.table[before].volume == d.volume &&
          cache.table[before].tag + 1 == d.tag) {
        cache.table[before].chain_next = line;
        d.chain_prev = before;
      }
      v.write_chain_end = line;
    }
    prev = line;
  }
  return 1;
}

// --------------------------------------------------------------------------
// Lines the cache module takes for its own use.

// Lays the cache out again over the lines from `first_line` on, with the
// read share the module recorded (none recorded: the stored sizes stay),
// and saves the configuration.
void reconfigure_cache_table(u32 first_line) {
  u32 percent = cmm_original_read_percent();
  if (percent < 65535) {
    u32 lines = first_line < cache.num_real_cache_lines ? cache.num_real_cache_lines - first_line : 0;
    if (first_line && lines > available_cache_size_MiB() * 64) lines = available_cache_size_MiB() * 64;
    if (percent > 100) percent = 100;
    u32 read_lines = percent * lines / 100;
    u32 read_mib = read_lines / 64;
    u32 write_mib = (lines - read_lines) / 64;
    // Write lines must lie in the memory the backup power keeps: what the
    // share gives beyond it is read cache.
    u32 backed = wcxc_ram_size >> 20;
    if (memory_module == 1 && backed && write_mib > backed) {
      read_mib += write_mib - backed;
      write_mib = backed;
    }
    cfg_set_sizes(cfg_total_mib(), cfg_non_backed_mib(), write_mib, read_mib);
  }
  initialize_cache(cfg_read_mib(), cfg_write_mib(), cfg_disable_map(0), cfg_disable_map(1));
  save_ris();
}

u32 cache_lines_lock_unsafe(u32 first, u32 count) {
  if (!cache.tables_allocated) return 0;
  OS_global_lock_guard g;
  for (u32 i = first; i < first + count && i < cache.num_real_cache_lines; ++i) cache.usage[i] = CU_LOCKED;
  return 1;
}

// Takes lines first to first + count - 1 from the cache: 0 done, all ones
// when the cache could not be stopped or a line of the range is in use.
u32 cache_lines_lock(u32 first, u32 count) {
  if (!cache.tables_allocated || count == 0 || first >= cache.num_real_cache_lines ||
      count > cache.num_real_cache_lines - first)
    return CACHE_NO_LINE;
  if (!config_stop_cache_activity()) return CACHE_NO_LINE;
  bool taken = true;
  {
    OS_global_lock_guard g;
    for (u32 i = first; i < first + count; ++i) {
      if (cache.usage[i] != 0) {
        for (u32 k = first; k < i; ++k) cache.usage[k] = 0;
        taken = false;
        break;
      }
      cache.usage[i] = CU_LOCKED;
    }
    // Every later layout and invalidation keeps them out of the cache.
    for (u32 i = first; taken && i < first + count; ++i) cache.table[i].module_taken = 1;
  }
  if (!taken) {
    // The cache runs on as it was.
    config_reenable_cache();
    return CACHE_NO_LINE;
  }
  reconfigure_cache_table(first + count);
  config_reenable_cache();
  return 0;
}

// Gives lines first to first + count - 1 back to the cache.
u32 cache_lines_unlock(u32 first, u32 count) {
  if (!cache.tables_allocated || first >= cache.num_real_cache_lines || count > cache.num_real_cache_lines - first)
    return CACHE_NO_LINE;
  if (!config_stop_cache_activity()) return CACHE_NO_LINE;
  {
    OS_global_lock_guard g;
    for (u32 i = first; i < first + count; ++i) {
      if (!(cache.usage[i] & CU_LOCKED)) UART_Print(" unlock_cache_lines: cache line not locked. 0x%X\n", i);
      cache.usage[i] &= static_cast<u8>(~CU_LOCKED);
      cache.table[i].module_taken = 0;
    }
  }
  reconfigure_cache_table(first == cmm_get_first_line() ? 0 : first);
  config_reenable_cache();
  return 0;
}

// --------------------------------------------------------------------------
// The controller block's cache settings. Sizes sit in the six words at
// 0x200 (total, non-backed, write and read MiB, read and write parity-error
// counts), the parity-error log in the 24 words at 0x210, the recorded
// reason and the battery count in the two bytes after the flags byte, the
// cache-failure map in the per-unit bits at 0x294.

namespace {
ris_controller* ctlr() { return global_ris ? &global_ris->ctlr : nullptr; }
}  // namespace

u32 configuration_loaded(void) { return global_ris != nullptr; }
u32 cfg_total_mib(void) { return ctlr() ? ctlr()->words200[0] : 0; }
u32 cfg_non_backed_mib(void) { return ctlr() ? ctlr()->words200[1] : 0; }
u32 cfg_write_mib(void) { return ctlr() ? ctlr()->words200[2] : 0; }
u32 cfg_read_mib(void) { return ctlr() ? ctlr()->words200[3] : 0; }
void cfg_set_sizes(u32 total, u32 non_backed, u32 write, u32 read) {
  if (!ctlr()) return;
  ctlr()->words200[0] = static_cast<u16>(total);
  ctlr()->words200[1] = static_cast<u16>(non_backed);
  ctlr()->words200[2] = static_cast<u16>(write);
  ctlr()->words200[3] = static_cast<u16>(read);
}
u8 cfg_cache_flags(void) { return ctlr() ? ctlr()->cache_flags : 0; }
void cfg_set_cache_flags(u8 flags) {
  if (ctlr()) ctlr()->cache_flags = flags;
}
u8 cfg_recorded_reason(void) { return ctlr() ? ctlr()->reserved_20d[0] : 0; }
void cfg_set_recorded_reason(u8 reason) {
  if (ctlr()) ctlr()->reserved_20d[0] = reason;
}
u8 cfg_ccf(void) { return ctlr() ? ctlr()->cache_cfg_flags : 0; }
u32 cfg_mccf(void) { return ctlr() ? ctlr()->mccf : 0; }
u32 cfg_disable_map(u32 word) { return ctlr() && word < 2 ? ctlr()->unit_cache_disabled[word] : 0; }
void cfg_mark_cache_failure(u32 volume) {
  if (ctlr() && volume < 64) ctlr()->unit_forced_failure[volume / 32] |= 1u << (volume % 32);
}
u16* cfg_parity_counts(void) {
  static u16 none[2];
  return ctlr() ? &ctlr()->words200[4] : none;
}
u32* cfg_parity_log(void) {
  static u32 none[24];
  return ctlr() ? ctlr()->words210 : none;
}
