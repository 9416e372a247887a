// The console's "cache" and "cache_table" sections and the cache's
// integrity check: the cache record, per-unit statistics of its lines and
// queues, the sets' occupancy, and the line table row by row, each checked
// against the hash of lines by unit and tag.
#include <cstddef>

#include "cache/cache_internal.h"
#include "cli/cli.h"
#include "cli/show_printers.h"
#include "cli/uart.h"
#include "os/os.h"
#include "resource/cli_break.h"
#include "resource/dump.h"
#include "resource/mem.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/vol_state.h"

// Expands to the name as text, a count of 1, the size and the offset of one member, so an entry
// follows the structure when a member moves or changes size.
#define F(type, field) #field, 1, sizeof(type::field), offsetof(type, field)
// For array members: n must be the member's real element count, because the element size is the
// whole size divided by n.
#define A(type, field, n) #field, n, sizeof(type::field) / (n), offsetof(type, field)

namespace {

// Describes one cache_volume with offsets from its own start. The "cache_vol" entry of
// cache_fields refers to it and gives CACHE_VOLUMES as the count and sizeof(cache_volume) as the
// step. The entry with the null name closes the list and must stay last.
const field_desc cache_vol_fields[] = {
    {F(cache_volume, cache_disabled)},
    {F(cache_volume, media_flag)},
    {F(cache_volume, parity_volume)},
    {F(cache_volume, data_drives)},
    {F(cache_volume, simple_count)},
    {F(cache_volume, tree_count)},
    {F(cache_volume, activity)},
    {F(cache_volume, queued_retries)},
    {F(cache_volume, write_space_head)},
    {F(cache_volume, write_space_tail)},
    {F(cache_volume, stripe_lines)},
    {F(cache_volume, strip_line_mask)},
    {F(cache_volume, outstanding_flushes)},
    {F(cache_volume, flush_latency_avg)},
    {A(cache_volume, flush_limit, 32)},
    {F(cache_volume, parity_write_penalty)},
    {F(cache_volume, penalty_step)},
    {F(cache_volume, sequential_avg)},
    {F(cache_volume, write_chain_end)},
    {F(cache_volume, fast_drive)},
    {F(cache_volume, drive_class)},
    {F(cache_volume, next_expected_lba)},
    {nullptr, 0, 0, 0},
};

}  // namespace

// The cache record as "show cache" dumps it.
const field_desc cache_fields[] = {
    {F(cache_state, enabled)},
    {F(cache_state, fastboot_logging_on)},
    {F(cache_state, bkgnd_using_cache_ram)},
    {F(cache_state, waiting_for_bufs_to_flush)},
    {F(cache_state, dma_requests_pending)},
    {F(cache_state, total_cache_lines)},
    {F(cache_state, num_real_cache_lines)},
    {F(cache_state, num_write_cache_lines)},
    {F(cache_state, available_write_lines)},
    {F(cache_state, simple_dirty_list_length)},
    {F(cache_state, vol_max_write_cache_lines)},
    {F(cache_state, clean_line_list_index)},
    {F(cache_state, num_read_cache_lines)},
    {F(cache_state, available_read_lines)},
    {"cache_vol", CACHE_VOLUMES, sizeof(cache_volume), offsetof(cache_state, vol), cache_vol_fields},
    {F(cache_state, last_pwrite_configured_unit)},
    {F(cache_state, letting_flush_run)},
    {F(cache_state, flush_read_reqs_pending)},
    {F(cache_state, flush_write_reqs_pending)},
    {F(cache_state, lines_perm_locked)},
    {F(cache_state, abandoned_flush_count)},
    {F(cache_state, flush_sleep_count_total)},
    {F(cache_state, flush_fatal_error_count)},
    {F(cache_state, flash_flush_total)},
    {F(cache_state, priority_flush_line_busy)},
    {F(cache_state, retries_ready)},
    {F(cache_state, task_wait_status)},
    {A(cache_state, retry_wait_total, 4)},
    {F(cache_state, ready_queue_depth)},
    {F(cache_state, read_ahead_reqs_pending)},
    {F(cache_state, deep_read_ahead_total)},
    {F(cache_state, read_ahead_fatal_err_count)},
    {nullptr, 0, 0, 0},
};

#undef F
#undef A

namespace {

// Tag of a line that holds no blocks. Being the largest u64, it also serves as the start value for
// the minimum searches in print_unit_statistics.
constexpr u64 kNoTag = ~0ull;
// Marks a line that is in no set; print_set_statistics also shows it as the busiest set when every
// set is empty.
constexpr u32 kNoSet = 0xFFFF;
constexpr u8 kStuck = 0x10;  // usage bit "Stuck_"
constexpr u8 kDirty = 0x08;  // usage bit "Dirty_"
// Indexed by bit number, so the order is the layout of the usage byte: 0x18 is bits 3 and 4,
// "Dirty_" and "Stuck_".
const char* const kUsageNames[8] = {"Locked", "R_Lock", "F_Lock", "Dirty_", "Stuck_", "ECCErr", "DMA_Wr", "DMA_Rd"};
const char* const kFlagNames[8] = {"FSkipped", "Priority", "NoNewWrt", "FRd_Pend", "F_Rd_Err", "Rsvd5", "Rsvd6", "Rsvd7"};

// Must hold before any walk of the line table or the sets. The usage array is not covered, so code
// that reads it tests cache.usage as well.
bool have_lines() { return cache.total_cache_lines && cache.table && cache.set_heads; }
bool in_use(const cache_line& d) { return d.tag != kNoTag; }

// The units the statistics cover: in use, with caching not disabled.
bool unit_shown(u32 u) { return get_logical_volume_state(u) != VOL_STATE_UNUSED && !cache.vol[u].cache_disabled; }

// Per-unit counts of the bits of the usage and the flags bytes; false when
// a break ended it.
bool print_bit_table(const u32 (*counts)[8], const char* const* names) {
  // The header waits for the first unit that has a count, so a table without any set bit prints
  // nothing at all.
  bool header = false;
  for (u32 u = 0; u < CACHE_VOLUMES; ++u) {
    if (!unit_shown(u)) continue;
    bool any = false;
    for (u32 b = 0; b < 8; ++b) any = any || counts[u][b];
    if (!any) continue;
    if (cli_check_break_requested()) return false;
    if (!header) {
      UART_Print("\n  ");
      for (u32 b = 0; b < 8; ++b) UART_Print(" %9s", names[b]);
      UART_Print("\n");
      header = true;
    }
    UART_Print("U%02u:", u);
    for (u32 b = 0; b < 8; ++b) {
      // A zero becomes a dash in the same ten columns that a number takes, which keeps the row
      // under its header.
      if (counts[u][b])
        UART_Print("%8u  ", counts[u][b]);
      else
        UART_Print("       -  ");
    }
    UART_Print("\n");
  }
  return true;
}

// valid and dirty count lines with at least one such bit, valid32 and dirty32 those with all 32
// set. The limits are kept as tags and turned into block addresses only when printed.
struct unit_lines {
  u32 valid, valid32, dirty, dirty32;
  u64 min_valid, max_valid, min_dirty, max_dirty;
};

// Per-unit statistics of the cache's lines and queues: false when a break
// ended them.
bool print_unit_statistics() {
  UART_Print("\n     seq_w_trend  saw_w_trend  seq_r_trend  acc_flush_lat  disable_DPW\n");
  for (u32 u = 0; u < CACHE_VOLUMES; ++u) {
    if (!unit_shown(u)) continue;
    if (cli_check_break_requested()) return false;
    const cache_volume& v = cache.vol[u];
    // The second and third columns are the constant -1 for every unit; only the other three come
    // from the cache record.
    UART_Print("U%02u:%11u  %11d  %11d  %13u  %11u\n", u, v.sequential_avg, -1, -1, v.flush_latency_avg,
               v.parity_write_penalty);
  }
  UART_Print("\n     simple_dq_len  sorted_dq_len  flush_reqs  active?  wc_hog?  retry_q_len\n");
  for (u32 u = 0; u < CACHE_VOLUMES; ++u) {
    if (!unit_shown(u)) continue;
    if (cli_check_break_requested()) return false;
    const cache_volume& v = cache.vol[u];
    UART_Print("U%02u:%13u  %13u  %10u  %7u  %7u  %11u\n", u, v.simple_count, v.tree_count, v.outstanding_flushes,
               v.activity, unit_hogging_write_cache(&v), v.queued_retries);
  }
  // True here means that no break came, so cli_show_cache goes on to the set statistics, which
  // cope with an empty cache themselves.
  if (!have_lines() || !cache.usage) return true;

  // Static storage keeps these per-unit arrays off the stack. They therefore hold the last run's
  // counts until the loop below clears them, and are shared between calls, which cli_show_cache's
  // global lock keeps apart.
  static u32 usage_bits[CACHE_VOLUMES][8], flag_bits[CACHE_VOLUMES][8];
  static unit_lines units[CACHE_VOLUMES];
  for (u32 u = 0; u < CACHE_VOLUMES; ++u) {
    for (u32 b = 0; b < 8; ++b) usage_bits[u][b] = flag_bits[u][b] = 0;
    // The minimums start at the largest value and the maximums at 0, so the first line counted
    // replaces the minimum whatever its tag.
    units[u] = unit_lines{0, 0, 0, 0, kNoTag, 0, kNoTag, 0};
  }
  for (u32 i = 0; i < cache.total_cache_lines; ++i) {
    const cache_line& d = cache.table[i];
    // The volume number indexes the arrays below, so a line with one out of range is left out of
    // the counts.
    if (d.volume >= CACHE_VOLUMES) continue;
    u8 usage = cache.usage[i];
    for (u32 b = 0; b < 8; ++b) {
      if (usage >> b & 1) ++usage_bits[d.volume][b];
      if (d.line_flags >> b & 1) ++flag_bits[d.volume][b];
    }
    unit_lines& l = units[d.volume];
    if (d.valid_bits) {
      ++l.valid;
      if (d.valid_bits == 0xFFFFFFFFu) ++l.valid32;
      if (d.tag < l.min_valid) l.min_valid = d.tag;
      if (d.tag > l.max_valid) l.max_valid = d.tag;
    }
    if (d.dirty_bits) {
      ++l.dirty;
      if (d.dirty_bits == 0xFFFFFFFFu) ++l.dirty32;
      if (d.tag < l.min_dirty) l.min_dirty = d.tag;
      if (d.tag > l.max_dirty) l.max_dirty = d.tag;
    }
  }
  // A break in the first table also suppresses the second, since the second call is then not
  // evaluated.
  if (!print_bit_table(usage_bits, kUsageNames) || !print_bit_table(flag_bits, kFlagNames)) return false;

  UART_Print("\n     valid  valid32  dirty  dirty32  min_Valid_LBA  max_Valid_LBA  min_Dirty_LBA  max_Dirty_LBA\n");
  for (u32 u = 0; u < CACHE_VOLUMES; ++u) {
    const unit_lines& l = units[u];
    if (!unit_shown(u) || !l.valid) continue;
    if (cli_check_break_requested()) return false;
    // A unit without dirty lines still has the all-ones start value as its minimum; 0 is printed
    // for it, as its maximum already is 0.
    u64 min_dirty = l.dirty ? l.min_dirty : 0;
    UART_Print("U%02u:%6u %8u %6u %8u  0x%011llX  0x%011llX  0x%011llX  0x%011llX\n", u, l.valid, l.valid32, l.dirty,
               l.dirty32, static_cast<unsigned long long>(l.min_valid * CACHE_LINE_BLOCKS),
               static_cast<unsigned long long>(l.max_valid * CACHE_LINE_BLOCKS),
               static_cast<unsigned long long>(min_dirty * CACHE_LINE_BLOCKS),
               static_cast<unsigned long long>(l.max_dirty * CACHE_LINE_BLOCKS));
  }
  return true;
}

// How the lines fill the sets.
void print_set_statistics() {
  // Zero when there is no table, which keeps both loops from touching the null pointers and lets
  // the summary print zeros.
  u32 total = have_lines() ? cache.total_cache_lines : 0;
  u32 in_sets = 0, without = 0, busiest = kNoSet, busiest_lines = 0;
  for (u32 s = 0; s < CACHE_SETS && total; ++s) {
    u32 lines = 0;
    for (u32 x = cache.set_heads[s]; x != CACHE_NO_LINE; x = cache.table[x].set_next) {
      // Checked before the line is read; leaving the loop also skips the step expression, which
      // would index the table with the same bad number.
      if (x >= total) {
        UART_Print("   *** set 0x%X: line 0x%X is beyond the line table\n", s, x);
        break;
      }
      // A chain without a loop cannot hold more than all the lines, so one more link after that
      // many means it runs in a circle. This is what ends the walk then.
      if (lines == total) {
        UART_Print("   *** set 0x%X: list longer than its pool\n", s);
        break;
      }
      ++lines;
      const cache_line& d = cache.table[x];
      u32 calc = cache_set_of(d.volume, d.tag);
      // The stored set must match for each line found, but the set calculated from unit and tag is
      // compared only for a line in use, since the empty tag says nothing about where a line
      // belongs.
      if (d.set != s || (d.tag != kNoTag && calc != s))
        sob_error("Cache line index %u indicates set=%u, found in set=%u & calc_set=%u!\n", x, d.set, s, calc);
    }
    in_sets += lines;
    // Strictly greater, so the lowest numbered of several equally full sets is reported.
    if (lines > busiest_lines) {
      busiest_lines = lines;
      busiest = s;
    }
  }
  for (u32 i = 0; i < total; ++i) without += cache.table[i].set == kNoSet;
  UART_Print("\nNUM_SETS            = %u\n", CACHE_SETS);
  UART_Print("total_lines_in_sets = %u (of %u total lines)\n", in_sets, total);
  UART_Print("lines_without_set   = %u\n", without);
  // Adding half of 32768 before the shift rounds to the nearest whole number: 50000 lines give
  // 66384 >> 15 = 2, for a true average of about 1.5. The shift stands for a division by the
  // number of sets and must follow CACHE_SETS if that changes.
  UART_Print("average_set_depth   = %u\n", (in_sets + 16384) >> 15);
  UART_Print("busiest_set         = %u (%u lines)\n", busiest, busiest_lines);
  // Lines not reached through a set should be exactly those marked as having none. With 1000
  // lines, 990 reached and 8 marked, 10 differs from 8 and the alert is raised.
  if (total - in_sets != without) sob_alert("Inconsistent # of lines in sets!\n");
}

// The cache_table section's selection.
struct table_selection {
  // At most one of block and unit is set; with neither, selected() falls back to lines that have
  // something to show.
  bool block = false;
  bool unit = false;
  u64 tag = 0;
  u32 unit_number = 0;
};

// detail overrides any selection. A block selects by tag alone, so lines of several units can
// match it. Without a selection a line is shown if it has a usage bit or valid data.
bool selected(const table_selection& s, u32 detail, const cache_line& d, u8 usage) {
  if (detail) return true;
  if (s.block) return d.tag == s.tag;
  if (s.unit) return d.volume == s.unit_number;
  return usage || d.valid_bits;
}

// The pairs of in-use lines with one unit and tag come from a hash of the
// lines by their set (a function of unit and tag): for each line, the later
// lines of its bucket, in index order. Without memory for it every later
// line is compared.
class duplicate_finder {
 public:
  // Builds singly linked buckets in two arrays: heads_ by set, next_ by line. If either allocation
  // fails, nothing is built and after() scans the table instead. The buckets are a snapshot, so
  // the table must not change while the object lives; cli_check_cache holds the global lock for
  // that.
  explicit duplicate_finder(u32 lines) : lines_(lines) {
    heads_ = static_cast<u32*>(__mem_alloc(MEM_POOL_LPRAM, 0, CACHE_SETS * sizeof(u32)));
    next_ = static_cast<u32*>(__mem_alloc(MEM_POOL_LPRAM, 0, lines * sizeof(u32)));
    if (!heads_ || !next_) return;
    for (u32 s = 0; s < CACHE_SETS; ++s) heads_[s] = CACHE_NO_LINE;
    for (u32 i = lines; i-- > 0;) {
      const cache_line& d = cache.table[i];
      // A free line is not linked and its next_ entry is never written, so after() may be started
      // only from a line in use.
      if (!in_use(d)) continue;
      u32 b = cache_set_of(d.volume, d.tag);
      next_[i] = heads_[b];
      heads_[b] = i;
    }
  }
  // The two pointers are tested separately because one allocation may have succeeded where the
  // other failed.
  ~duplicate_finder() {
    if (heads_) __mem_free(MEM_POOL_LPRAM, heads_);
    if (next_) __mem_free(MEM_POOL_LPRAM, next_);
  }
  // A copy would free the same two arrays a second time.
  duplicate_finder(const duplicate_finder&) = delete;
  duplicate_finder& operator=(const duplicate_finder&) = delete;

  // The next candidate after j for line i (start with j = i), or all ones.
  u32 after(u32 j) const {
    // Lines with different units or tags can share a bucket, and the scan below does not compare
    // at all, so the caller must check both fields of each candidate.
    if (heads_ && next_) return next_[j];
    for (u32 k = j + 1; k < lines_; ++k)
      if (in_use(cache.table[k])) return k;
    return CACHE_NO_LINE;
  }

 private:
  u32 lines_;
  u32* heads_ = nullptr;
  u32* next_ = nullptr;
};

void dump_line(u32 line) { dump_hex(&cache.table[line], sizeof(cache_line), DUMP_HEX_INDEX); }

// Checks the cache's line table against its sets; 1 when something is
// wrong (and printed), else 0. With allow_break a console break ends it.
u8 cli_check_cache(u32 allow_break);

}  // namespace

// The global lock covers the whole output, so the record, the unit counts and the set walk
// describe one state. The record itself is dumped even without a RIS image; the parts after it
// need the image and at least one configured unit.
void cli_show_cache(void) {
  OS_global_lock_guard lock;
  dump_data_struct(&cache, sizeof cache, cache_fields, 0, 0);
  if (!global_ris) return;
  UART_Print("  DirtyQLength (total)             = %u\n", DirtyQLength());
  UART_Print("  DirtyQPriorityLinesWaiting?      = %u\n", DirtyQPriorityLinesWaiting());
  if (!global_ris->array_config.configured_units) return;
  // A break during the unit statistics ends the section, without the set walk.
  if (!print_unit_statistics()) return;
  print_set_statistics();
}

void cli_show_cache_table(int count, char** words, u32 detail) {
  OS_global_lock_guard lock;
  table_selection sel;
  // With detail the third word is "all", so there is no selection to read.
  if (!detail && count > 2) {
    char* w = words[2];
    // The comparison stops at the first character that differs, the terminator included, so a
    // short word is not read past its end. A word that fits neither form leaves the default
    // selection.
    if (w[0] == 'l' && w[1] == 'b' && w[2] == 'a' && w[3] == '=') {
      u64 block = aton(w + 4);
      sel.block = true;
      // The low five bits are the block's place within its 32-block line: block 0x1234 lies in the
      // line with tag 0x91.
      sel.tag = block >> 5;
      UART_Print("BLOCK 0x%llX SPECIFIED (tag 0x%llX)\n", static_cast<unsigned long long>(block),
                 static_cast<unsigned long long>(sel.tag));
    } else if (w[0] == 'u' && w[1] == 'n' && w[2] == 'i' && w[3] == 't' && w[4] == '=') {
      sel.unit = true;
      // A unit that cannot be read, or past 8 bits, selects no line.
      const u64 unit = aton_max(w + 5, 0xFF);
      sel.unit_number = cli_number_refused ? 0x100u : static_cast<u32>(unit);
      UART_Print("UNIT SPECIFIED; 'USAGE' AND 'TABLE' DATA BELOW IS FOR VOLUME U%02u ONLY\n", sel.unit_number);
    }
  }

  // The usage array is needed too, since both loops read it for each line; without it the counts
  // stay 0 and no rows are printed.
  u32 total = have_lines() && cache.usage ? cache.total_cache_lines : 0;
  u32 used = 0, dirty = 0;
  u32 usage_bits[8][3] = {}, flag_bits[8][3] = {};  // total, rl, wl
  for (u32 i = 0; i < total; ++i) {
    const cache_line& d = cache.table[i];
    // Only a unit selection narrows the counts. A block selection affects the rows alone.
    if (sel.unit && d.volume != sel.unit_number) continue;
    u8 usage = cache.usage[i];
    used += usage != 0;
    dirty += d.dirty_bits != 0;
    // A line that is neither a read nor a write line adds to the total only, so rl and wl need not
    // add up to it.
    bool rl = is_read_line(i), wl = is_write_line(i);
    for (u32 b = 0; b < 8; ++b) {
      if (usage >> b & 1) {
        ++usage_bits[b][0];
        usage_bits[b][1] += rl;
        usage_bits[b][2] += wl;
      }
      if (d.line_flags >> b & 1) {
        ++flag_bits[b][0];
        flag_bits[b][1] += rl;
        flag_bits[b][2] += wl;
      }
    }
  }
  UART_Print(" total_cache_lines          = %u\n", cache.total_cache_lines);
  UART_Print(" usage!=0 lines             = %u\n", used);
  // Puts three records of the same thing side by side: dirty bits in the table, the Dirty_ usage
  // bit and the dirty queue's length. With "unit=" the first two cover that unit only, while
  // DirtyQLength is asked without a unit.
  UART_Print(" dirty lines, tbl/usage/DQ  = %u vs %u vs %u\n", dirty, usage_bits[3][0], DirtyQLength());
  UART_Print(" stuck lines, global/usage  = %u vs %u\n", cache.lines_perm_locked, usage_bits[4][0]);
  // The lines above pick the counts by the plain bit numbers 3 and 4; this ties those to the
  // masks.
  static_assert(kDirty == 1u << 3 && kStuck == 1u << 4);
  for (u32 b = 0; b < 8; ++b)
    if (usage_bits[b][0])
      UART_Print(" usage bit count[%6s]    = %-6u (rl=%-6u, wl=%-6u)\n", kUsageNames[b], usage_bits[b][0],
                 usage_bits[b][1], usage_bits[b][2]);
  for (u32 b = 0; b < 8; ++b)
    if (flag_bits[b][0])
      UART_Print(" flags bit count[%8s]  = %-6u (rl=%-6u, wl=%-6u)\n", kFlagNames[b], flag_bits[b][0],
                 flag_bits[b][1], flag_bits[b][2]);
  UART_Print(" available(cln)_read_lines  = %-6u (of %u)\n", cache.available_read_lines, cache.num_read_cache_lines);
  UART_Print(" available(cln)_write_lines = %-6u (of %u)\n", cache.available_write_lines,
             cache.num_write_cache_lines);
  UART_Print(" read_cache_line indices    = 0x%X - 0x%X, MRU=0x%X, LRU=0x%X\n", cache.first_read_line,
             cache.last_read_line, cache.read_list_tail, cache.read_list_head);
  UART_Print(" write_cache_line indices   = 0x%X - 0x%X\n", cache.first_write_line, cache.last_write_line);
  UART_Print(" virtual_cache_line indices = 0x%X - 0x%X, MRU=0x%X, LRU=0x%X\n", cache.first_virtual,
             cache.last_virtual, cache.virtual_list_tail, cache.virtual_list_head);
  const u8* first = reinterpret_cast<const u8*>(cache.table);
  // The last byte is inclusive, hence the minus one. Without a table or lines it equals the first
  // address, so the subtraction never goes below the start.
  const u8* last = first && cache.total_cache_lines ? first + cache.total_cache_lines * sizeof(cache_line) - 1 : first;
  UART_Print(" cache_table mem alloc'd    = 0x%p - 0x%p\n", static_cast<const void*>(first),
             static_cast<const void*>(last));

  UART_Print("Idx  Vol Start_LBA (hex)  V_bits   D_bits   ND_bits  I_bits   DRWL FW CU FL LC DQ\n");
  UART_Print("---- --- ---------------- -------- -------- -------- -------- ---- -- -- -- -- --\n");
  for (u32 i = 0; i < total; ++i) {
    const cache_line& d = cache.table[i];
    u8 usage = cache.usage[i];
    if (!selected(sel, detail, d, usage)) continue;
    // A break here also skips the integrity check at the end.
    if (cli_check_break_requested()) return;
    // FW: requests waiting for the line's flush; LC: those waiting for its
    // other locks (read lock, transfer, write space).
    u32 flush_waiters = d.waiters[0];
    u32 lock_waiters = static_cast<u32>(d.waiters[1]) + d.waiters[2] + d.waiters[3];
    // The start address is the tag times the blocks of a line, the reverse of the "lba=" shift.
    // DRWL is the sum of read and write transfers, and the queue is asked about a line only once
    // DirtyQReady says so.
    UART_Print("%04X U%02u %16llX %08X %08X %08X %08X %04X %02X %02X %02X %2u %1u\n", i, d.volume,
               static_cast<unsigned long long>(d.tag * CACHE_LINE_BLOCKS), d.valid_bits, d.dirty_bits,
               d.redirtied_bits, d.stale_bits, static_cast<u32>(d.read_xfers) + d.write_xfers, flush_waiters, usage,
               d.line_flags, lock_waiters, DirtyQReady() && DirtyQCheckLinePresent(i) ? 1u : 0u);
  }
  // Covers the whole table whatever was selected. cli_check_cache takes the global lock itself
  // while this function still holds it, so the two guards nest.
  cli_check_cache(1);
}

namespace {

// The number of lines a set's chain holds, each counted once: up to its
// end (a line beyond the table ends it too), or, for a chain that comes
// back to one of its lines, up to the link that closes the loop (*loops).
u32 chain_lines(u32 head, u32 total, bool* loops) {
  // An index beyond the table leads to the end mark, and the end mark to itself, so the double
  // steps below can never read outside the table.
  auto next = [&](u32 x) { return x < total ? cache.table[x].set_next : CACHE_NO_LINE; };
  *loops = false;
  u32 n = 0;
  for (u32 x = head; x != CACHE_NO_LINE; x = next(x)) {
    // The bad index is counted as a member so that the walk in cli_check_cache gets as far as it
    // and reports it.
    if (x >= total) return n + 1;
    // More steps than there are lines proves that some line was met twice.
    if (++n > total) break;
  }
  if (n <= total) return n;
  // A loop: the first line met twice, and the loop's length.
  *loops = true;
  // One pointer moves one link at a time and the other two, so they must meet inside the loop. For
  // 5, 6, 7, 8 and back to 6 they start at 6 and 7, move to 7 and 6, and meet at 8.
  u32 slow = next(head), fast = next(next(head));
  while (slow != fast) {
    slow = next(slow);
    fast = next(next(fast));
  }
  u32 first = 0;
  // Restarting one pointer at the head and moving both by single links makes them meet where the
  // loop begins. In the example 5 and 8 both step to 6, so one line lies before the loop.
  for (slow = head; slow != fast; slow = next(slow), fast = next(fast)) ++first;
  u32 length = 1;
  // Once round the loop from its first line: 6, 7, 8 gives 3, and with the one line before it the
  // result is 4.
  for (fast = next(slow); fast != slow; fast = next(fast)) ++length;
  return first + length;
}

// Looks from both sides: first from each line to its duplicates, its calculated set and its place
// in that set's chain, then from each set along its chain. It only reads and reports. fault stays
// 1 once set, and a break returns what was found so far without printing OK.
u8 cli_check_cache(u32 allow_break) {
  if (!have_lines()) return 0;
  OS_global_lock_guard lock;
  UART_Print("Checking cache integrity... ");
  const u32 total = cache.total_cache_lines;
  u8 fault = 0;
  duplicate_finder duplicates(total);

  for (u32 i = 0; i < total; ++i) {
    if (allow_break && cli_check_break_requested()) return fault;
    const cache_line& d = cache.table[i];
    if (!in_use(d)) continue;
    // Leads only to later lines, so a pair is reported once, from its lower index.
    for (u32 j = duplicates.after(i); j != CACHE_NO_LINE; j = duplicates.after(j)) {
      const cache_line& e = cache.table[j];
      if (e.tag != d.tag || e.volume != d.volume) continue;
      UART_Print("***Line 0x%X has DUPLICATE TAG vs line 0x%X!\n cache_table[0x%X] =\n", i, j, i);
      dump_line(i);
      UART_Print(" cache_table[0x%X] =\n", j);
      dump_line(j);
      fault = 1;
    }
    u32 calc = cache_set_of(d.volume, d.tag);
    if (d.set != calc) {
      UART_Print("***SET=0x0%X in line=0x%X table entry does not match TAG!\n", calc, i);
      fault = 1;
    }
    bool listed = false;
    // A set number out of range would index past set_heads; such a line skips the walk and is
    // reported as not listed.
    if (d.set < CACHE_SETS) {
      u32 links = 0;
      // Stops at the line itself, at the chain's end or at an index beyond the table; the last two
      // leave listed false.
      for (u32 x = cache.set_heads[d.set]; x != CACHE_NO_LINE && x < total; x = cache.table[x].set_next) {
        if (x == i) {
          listed = true;
          break;
        }
        // Ends a chain that loops without ever passing this line.
        if (++links > total) {
          UART_Print("***Set 0x%X contains more than 0x%X entries!\n", d.set, total);
          fault = 1;
          listed = true;  // reported already
          break;
        }
      }
    }
    if (!listed) {
      UART_Print("***Line 0x%X not listed in SET 0x%X!\n", i, d.set);
      fault = 1;
    }
  }

  for (u32 s = 0; s < CACHE_SETS; ++s) {
    if (allow_break && cli_check_break_requested()) return fault;
    // Every line of the chain is checked once; a chain that comes back to
    // one of its lines is reported at that link, and as too long, once.
    bool loops = false;
    const u32 lines = chain_lines(cache.set_heads[s], total, &loops);
    u32 previous = CACHE_NO_LINE, x = cache.set_heads[s];
    // The count from chain_lines bounds the walk, so it ends on a looped chain too. After the last
    // pass x has moved one link further: for 5, 6, 7, 8 and back to 6 it is 6, with previous at 8.
    for (u32 n = 0; n < lines; ++n, x = cache.table[x].set_next) {
      // Must leave the loop before the step expression uses x as an index.
      if (x >= total) {
        UART_Print("***SET 0x%X contains line=0x%X beyond the line table!\n", s, x);
        fault = 1;
        break;
      }
      const cache_line& d = cache.table[x];
      if (d.set != s) {
        UART_Print("***SET 0x%X contains line=0x%X which indicates SET=0x%X!\n", s, x, d.set);
        fault = 1;
      }
      // The first line of a chain must point back to the end mark, which is why previous starts as
      // CACHE_NO_LINE.
      if (d.set_prev != previous) {
        UART_Print("***SET 0x%X, line=0x%X, has incorrect prev pointer = 0x%X\n", s, x, d.set_prev);
        fault = 1;
      }
      previous = x;
    }
    if (loops) {
      // x is the line the chain comes back to, from `previous`.
      if (cache.table[x].set_prev != previous) {
        UART_Print("***SET 0x%X, line=0x%X, has incorrect prev pointer = 0x%X\n", s, x, cache.table[x].set_prev);
      }
      UART_Print("***Set 0x%X contains more than 0x%X entries!\n", s, total);
      fault = 1;
    }
  }
  if (!fault) UART_Print("OK\n");
  return fault;
}

}  // namespace
