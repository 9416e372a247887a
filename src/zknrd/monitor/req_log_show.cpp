// The console's printers of the request, allocation and DMA logs ("show
// lreq", "show preq", "show dma", "show malloc"): each walks its ring from the
// oldest record to the newest, one line per record; the request logs add
// their throughput.
#include <cstring>

#include "cli/cli.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "monitor/monitor.h"
#include "monitor/req_log.h"
#include "os/os.h"
#include "resource/cli_break.h"
#include "tasks/io_path.h"

namespace {

// Ticks per second of the timer behind the logged times, so a latency printed as 250 is 2.5 ms.
constexpr u32 kTimerHz = 100000;

// The records a walk covers: from the oldest on, `count` of them.
struct walk {
  // Ring index of the oldest record. The walkers add their step to it and take the remainder by
  // the ring size.
  u32 first;
  u32 count;
};

// A ring that wrapped is full, and its next index points at the oldest record. With size 4 and
// index 2 the walk is 2, 3, 0, 1. An index equal to the size has not been folded back yet, so the
// oldest record is then at 0. Without a wrap the records start at 0 and the index is their count,
// 0 for an empty ring.
walk ring_walk(u32 size, u32 index, u8 wrapped) {
  OS_global_lock_guard lock;
  if (wrapped) return {index < size ? index : 0, size};
  return {0, index < size ? index : size};
}

// One throughput window: the first request opens it and adds no blocks.
struct window {
  // Completion times in timer ticks. While the two are equal the window has no length and print
  // stays silent.
  u32 start = 0, end = 0;
  u32 requests = 0;
  u64 blocks = 0;
  // The opener's blocks are left out because they moved before the window began. Records must come
  // in completion order, since the last one added sets the end.
  void add(u32 completion, u32 block_count) {
    if (requests++ == 0)
      start = completion;
    else
      blocks += block_count;
    end = completion;
  }
  void print(const char* format) const {
    // Guards the divisions below. It covers a window with no request, where requests - 1 would
    // wrap around, and one holding only its opener.
    if (end == start) return;
    // The unsigned difference stays right when the timer wraps once inside the window.
    u32 span = end - start;
    // The factor fits 512-byte blocks: 2048 of them make a MiB, and 100000 / 2048 is 48.8, cut to
    // 48, so the rate reads slightly low. The request rate counts the gaps after the opener: 2001
    // requests over 100000 ticks give 2000 per second.
    UART_Print(format, static_cast<u32>(blocks * 48 / span),
               static_cast<u32>(static_cast<u64>(requests - 1) * kTimerHz / span));
  }
};

bool begins(const char* word, const char* prefix) { return std::strncmp(word, prefix, std::strlen(prefix)) == 0; }

// The block of a "block=" word, when there is one.
bool block_filter(int count, char** words, u64* block) {
  // The count is tested first because words[2] exists only with three words. The 6 skips "block=".
  if (count >= 3 && begins(words[2], "block=")) {
    *block = aton(words[2] + 6);
    UART_Print(" Limiting log entries to those containing LBA 0x%llX\n", static_cast<unsigned long long>(*block));
    return true;
  }
  UART_Print(" Displaying entire log (no 'block=' parameter specified)\n");
  return false;
}

// Whether a filter word ("block=", "request=") holds a number `max` takes;
// the usage when not, before the log is touched: a filter read as 0 would
// list what the line did not ask for.
bool filter_readable(int count, char** words, const char* prefix, u64 max) {
  // A missing or different third word passes here, and the printer then lists the whole log.
  if (count < 3 || !begins(words[2], prefix)) return true;
  (void)aton_max(words[2] + std::strlen(prefix), max);
  // The parse above is made only for this verdict. The printer parses the number again for its
  // value.
  if (!cli_number_refused) return true;
  UART_Print("   Usage:  %s %s [%s<number>]\n", words[0], words[1], prefix);
  return false;
}

// Subtracting instead of adding first + count avoids overflow near the top of the 64-bit range,
// and the first test keeps the subtraction from going below zero. First 100 with count 8 holds 100
// to 107; a count of 0 holds nothing.
bool contains(u64 block, u64 first, u32 count) { return block >= first && block - first < count; }

// A wrapping ring would overwrite its oldest records while they are printed, so its flag is
// cleared before the walk, and the printers do not set it again. A ring that does not wrap may go
// on logging, since new records land behind those being walked.
void stop_when_wrapping(u8 wrap, u8* flag) {
  if (!wrap || !*flag) return;
  *flag = 0;
  UART_Print("   Stopped logging (since WRAP enabled).\n");
}

void print_notes(const char* kind) {
  UART_Print(" Notes on interpreting %s request log:\n", kind);
  UART_Print("   Completion time stamp & latency measured in %u Hz.\n", kTimerHz);
  UART_Print("   CompletionTime = SubmitTime + Latency.\n");
  UART_Print("   Log entries are sorted by completion time, not submit time.\n");
}

}  // namespace

void show_lreq_log(int count, char** words) {
  if (!lrequest_log) {
    UART_Print("   Logical request logging is not enabled.\n");
    return;
  }
  // Must come before the stop below, so that a mistyped number leaves logging running.
  if (!filter_readable(count, words, "block=", ~0ull)) return;
  stop_when_wrapping(lrequest_log_wrap, &IoPathVars.lreq_logging);
  u64 block = 0;
  bool filter = block_filter(count, words, &block);
  print_notes("logical");
  UART_Print("   QDep = active host command count (queue depth) when req completed.\n\n");
  bool watched = lrequest_log_global_ptr != nullptr;
  UART_Print("Ref# SubmitTime Latency Vol Cmd  LBA          Count  HCount QDep Stat CPDb ReqType    %s\n",
             watched ? lrequest_log_global_name : "");
  UART_Print("---- ---------- ------- --- ---- ------------ ------ ------ ---- ---- ---- ----------%s",
             watched ? " ----------\n" : "\n");
  walk w = ring_walk(lrequest_log_size, lrequest_log_index, lrequest_log_wrapped);
  // Nothing is recorded yet, so there is no oldest record to take a time from below.
  if (w.count == 0) {
    UART_Print("\n");
    return;
  }
  window host, flush;
  host.start = host.end = flush.start = flush.end = lrequest_log[w.first].completion_time;
  for (u32 k = 0; k < w.count; ++k) {
    const lreq_log_record& r = lrequest_log[(w.first + k) % lrequest_log_size];
    // Reads and flushes go to separate windows before the block filter is applied, so the averages
    // cover every record walked, not just those listed. A request with either bit of 0x400400
    // counts by its host block count.
    if ((r.request_type & 1) && (r.command == 0x20 || r.command == 0x30))
      host.add(r.completion_time, (r.request_type & 0x400400) ? r.host_block_count : r.block_count);
    else if (r.request_type & 4)
      flush.add(r.completion_time, r.block_count);
    if (!filter || contains(block, r.block, r.block_count)) {
      // The reference is the position in the walk, so a filtered list shows gaps. Units from 99 up
      // print as U99 to keep the column at two digits.
      UART_Print("%4u %10u %7u U%02u 0x%02X 0x%010llX 0x%04X 0x%04X %4u 0x%02X 0x%02X 0x%08X", k, r.start_time,
                 r.completion_time - r.start_time, r.unit < 99 ? r.unit : 99u, r.command,
                 static_cast<unsigned long long>(r.block), r.block_count, r.host_block_count, r.queue_depth, r.status,
                 r.cache_bits, r.request_type);
      if (watched)
        UART_Print(" 0x%08X\n", r.global_value);
      else
        UART_Print("\n");
    }
    // Tested for filtered-out records too, so a long walk without output can be stopped. The
    // averages then cover the part walked.
    if (cli_check_break_requested()) break;
  }
  host.print("Avg %5u MiB/sec and %5u IO/sec for HOST requests\n");
  flush.print("Avg %5u MiB/sec and %5u IO/sec for cache FLUSH reqs\n");
  UART_Print("\n");
}

void show_preq_log(int count, char** words) {
  if (!prequest_log) {
    UART_Print("   Physical request logging is not enabled.\n");
    return;
  }
  if (!filter_readable(count, words, "block=", ~0ull)) return;
  stop_when_wrapping(prequest_log_wrap, &IoPathVars.preq_logging);
  u64 block = 0;
  bool filter = block_filter(count, words, &block);
  print_notes("physical");
  UART_Print("   QDep = # of outstanding q-tags (queue depth) when req completed.\n\n");
  UART_Print("Ref# SubmitTime Latency Drv  Cmd  LBA         Count  QDep ElQD Stat ReqType    DEK Tweak_LBA\n");
  UART_Print("---- ---------- ------- ---- ---- ----------- ------ ---- ---- ---- ---------- --- ------------\n");
  walk w = ring_walk(prequest_log_size, prequest_log_index, prequest_log_wrapped);
  if (w.count == 0) return;
  window all;
  all.start = all.end = prequest_log[w.first].completion_time;
  for (u32 k = 0; k < w.count; ++k) {
    const preq_log_record& r = prequest_log[(w.first + k) % prequest_log_size];
    // Other commands are listed but do not enter the averages; reads and writes do even when the
    // filter hides them.
    if (scsi_is_read_write(r.opcode))
      all.add(r.completion_time, r.block_count);
    if (!filter || contains(block, r.block, r.block_count))
      // The log keeps no key fields, so the DEK and tweak columns stay empty.
      UART_Print("%4u %10u %7u D%03u 0x%02X 0x%09llX 0x%04X %4u %4u 0x%02X 0x%08X\n", k, r.start_time,
                 r.completion_time - r.start_time, r.drive, r.opcode, static_cast<unsigned long long>(r.block),
                 r.block_count, r.tags_minus_one + 1, r.elevator_depth, r.status, r.request_type);
    if (cli_check_break_requested()) break;
  }
  all.print("Avg %5u MiB/sec and %5u IO/sec for above requests.\n\n");
}

// A disabled log and a refused filter also return true, so false tells the caller only of a break.
bool show_dma_log(int count, char** words) {
  if (!dma_log) {
    UART_Print("   DMA request logging is not enabled.\n");
    return true;
  }
  // The limit is 0xFF because the filter is compared with the record's one-byte operation.
  if (!filter_readable(count, words, "request=", 0xFF)) return true;
  stop_when_wrapping(dma_log_wrap, &IoPathVars.dma_logging);
  bool filter = count >= 3 && begins(words[2], "request=");
  u32 type = 0;
  if (filter) {
    type = static_cast<u32>(aton(words[2] + 8));
    UART_Print(" Limiting log entries to those containing request type 0x%x\n", type);
  } else {
    UART_Print(" Displaying entire log (no 'request=' parameter specified)\n");
  }
  UART_Print(" DMA request log:\n");
  UART_Print("Ref# SubmitTime LRequest U Cmd Op  SeqCt      Flag       Size      Src/SGC-Ofs-SGL0    "
             "Dest1/SGC-Ofs-SGL0  Dest2/CDB_ptr       Strip      DEK Tweak_LBA\n");
  UART_Print("---- ---------- -------- -- -- -- ---------- ---------- ---------- ------------------- "
             "------------------- ------------------- ---------- --- ------------\n");
  walk w = ring_walk(dma_log_size, dma_log_index, dma_log_wrapped);
  for (u32 k = 0; k < w.count; ++k) {
    const dma_log_record& r = dma_log[(w.first + k) % dma_log_size];
    if (!filter || r.operation == type)
      UART_Print("%4u %10u %08X %02x %02x %02x 0x%08X 0x%08X 0x%08X 0x%08X:%08X 0x%08X:%08X 0x%08X:%08X 0x%08X\n", k,
                 r.time, r.reference, r.unit, r.command, r.operation, r.sequence_count, r.flags, r.size,
                 r.source_high, r.source_low, r.dest1_high, r.dest1_low, r.dest2_high, r.dest2_low, r.strip);
    if (cli_check_break_requested()) {
      UART_Print("\n");
      return false;
    }
  }
  UART_Print("\n");
  return true;
}

void show_malloc_log(void) {
  if (!malloc_log) {
    UART_Print("   Malloc logging is not enabled.\n");
    return;
  }
  // This log wraps without a setting, so it is stopped whenever it is on. Only bit 0 is cleared;
  // the other bits keep their values.
  if (malloc_log_enabled & 1) {
    malloc_log_enabled = static_cast<u8>(malloc_log_enabled & ~1);
    UART_Print("   Stopped logging\n");
  }
  UART_Print("Time       Alloc? Pool BufAddr    Size     TID Caller\n");
  walk w = ring_walk(malloc_log_size, malloc_log_index, malloc_log_wrapped);
  for (u32 k = 0; k < w.count; ++k) {
    const malloc_log_record& r = malloc_log[(w.first + k) % malloc_log_size];
    // The console prints "%08p" as the kernel does; the compiler's check does
    // not know that form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("0x%08X %s  %1u    0x%08p %8X %2X  0x%08X\n", r.time, r.operation ? "Alloc" : "Free ", r.pool,
               reinterpret_cast<void*>(static_cast<uintptr_t>(r.address)), r.size, r.task, r.caller);
#pragma GCC diagnostic pop
    if (cli_check_break_requested()) break;
  }
}
