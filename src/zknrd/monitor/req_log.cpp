// The request, allocation and DMA logs: their recorders and the console
// command "log" that creates, sizes and stops them.
#include "monitor/req_log.h"

#include <cstring>

#include "bmic/bmic.h"
#include "cli/cli.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "halapi/ciss.h"
#include "halapi/hal_timer.h"
#include "kernel/vmk.h"
#include "monitor/monitor.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/trace.h"
#include "tasks/dispatch_internal.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

// Each of the four logs is a ring described by a base pointer, a size and an index counted in
// records, a wrap choice and a wrapped mark. The recorders write at the index and move it on; the
// console command builds, replaces and frees the rings. These variables change only under the
// global lock, so a recorder finds base, size and index in agreement. Once wrapped is 1, the index
// points at the oldest record, the next to be overwritten; an index equal to the size means a full
// ring that does not wrap.
lreq_log_record* lrequest_log;
u32 lrequest_log_size;
u32 lrequest_log_index;
u8 lrequest_log_wrap;
u8 lrequest_log_wrapped;
// The limit is in timer ticks, 100000 to the second as the command prints it; 0 means no limit,
// and then the lockup flag has no effect.
u32 lrequest_log_max_latency;
u8 lrequest_log_max_latency_lockup;
// Null when no global is sampled. Otherwise it points at a variable of the console's table, and
// the size below selects the width of the read.
void* lrequest_log_global_ptr;
u32 lrequest_log_global_size;
char lrequest_log_global_name[20];

preq_log_record* prequest_log;
u32 prequest_log_size;
u32 prequest_log_index;
u8 prequest_log_wrap;
u8 prequest_log_wrapped;
u32 prequest_log_max_latency;
u8 prequest_log_max_latency_lockup;

malloc_log_record* malloc_log;
u32 malloc_log_size;
u32 malloc_log_index;
u8 malloc_log_wrap;
u8 malloc_log_wrapped;
// Only bit 0 switches recording; install and release leave the other bits as they are.
u8 malloc_log_enabled;

dma_log_record* dma_log;
u32 dma_log_size;
u32 dma_log_index;
u8 dma_log_wrap;
u8 dma_log_wrapped;

namespace {

// The slot to write, or null when the ring is absent or full; advance()
// moves the index on after the write.
template <typename R>
R* slot(R* ring, u32 size, u32 index) {
  // After release the base is null and the size 0, so either test alone stops a recorder whose
  // flag is still set.
  return ring && index < size ? ring + index : nullptr;
}

// With size 4, the write to slot 3 raises the index to 4. A wrapping ring goes back to 0 and marks
// itself wrapped; otherwise the index stays at 4 and slot() returns null from then on, while the
// recording flag stays set.
void advance(u32 size, u32* index, u8 wrap, u8* wrapped) {
  if (++*index < size) return;
  if (!wrap) return;  // full: recording stops
  *index = 0;
  *wrapped = 1;
}

// Runs under the recorder's lock, so pointer and size belong to the same variable. A size other
// than 1, 2 or 4 is read as 64 bits and only the low 32 are kept, so the variable must really be
// that wide.
u32 sampled_global() {
  const void* p = lrequest_log_global_ptr;
  if (!p) return 0;
  switch (lrequest_log_global_size) {
    case 1:
      return *static_cast<const u8*>(p);
    case 2:
      return *static_cast<const u16*>(p);
    case 4:
      return *static_cast<const u32*>(p);
    default:
      return static_cast<u32>(*static_cast<const u64*>(p));
  }
}

// Reaching the limit of either request log stops both, which leaves them covering the same stretch
// of time. The rings stay allocated with their records; the DMA and malloc logs go on.
void stop_request_logging() {
  IoPathVars.lreq_logging = 0;
  IoPathVars.preq_logging = 0;
}

}  // namespace

void log_lreq(logical_request* request) {
  // The lock comes before the flag test: release() could otherwise free the ring between the test
  // and the write.
  OS_global_lock_guard lock;
  if (!IoPathVars.lreq_logging) return;
  lreq_log_record* r = slot(lrequest_log, lrequest_log_size, lrequest_log_index);
  if (!r) return;
  u32 now = HAL_API_Timer_ReadLPTimer();
  u32 type = request->request_type;
  u8 command = request->Command;
  // For these types a Command that is not a plain read or write says little about the operation,
  // so the first CDB byte is logged in its place.
  if ((type & (RT_SCSI_INVALID | RT_SCSI)) && !bmic_command_is_read_or_write(command)) command = request->cdb[0];
  // Without a usable start time the start stays equal to now, which gives a latency of 0 and
  // cannot trip the limit. The host command's own time comes first, then the request's, if it was
  // stamped for this log.
  u32 start = now;
  const listbuff* host = host_command_of(request);
  if (host && host->latency && host->start_time)
    start = host->start_time;
  else if (request->lreq_log_enabled)
    start = request->start_time;
  // This record is not cleared first, unlike those of the other logs. A field added to it needs
  // its own assignment here, or it shows what the memory held before, such as an older record
  // after a wrap.
  r->unit = request->unit;
  r->command = command;
  r->status = request->Status;
  r->cache_bits = request->completion_flags;
  r->queue_depth = static_cast<u16>(logical_io_count());
  r->reserved6 = 0;
  r->start_time = start;
  r->completion_time = now;
  r->block_count = request->count;
  r->host_block_count = request->count;
  r->request_type = type;
  r->global_value = sampled_global();
  r->block = request->block;
  advance(lrequest_log_size, &lrequest_log_index, lrequest_log_wrap, &lrequest_log_wrapped);
  // The record is already stored, so the slow request is the last one in the log. The unsigned
  // difference survives one wrap of the timer: start 0xFFFFFFF0 and now 0x10 give 0x20. Requests
  // without RT_HOST are logged but never stop the log, and a latency equal to the limit does not
  // either.
  if (lrequest_log_max_latency && (type & RT_HOST) && now - start > lrequest_log_max_latency) {
    stop_request_logging();
    UART_Print("Logging stopped (max lreq latency exceeded)\n");
    if (lrequest_log_max_latency_lockup) FW_LOCKUP(LU_LOG_MAX_LATENCY, 0);
  }
}

void log_preq(physical_request* request, u32 start_time) {
  OS_global_lock_guard lock;
  if (!IoPathVars.preq_logging) return;
  preq_log_record* r = slot(prequest_log, prequest_log_size, prequest_log_index);
  if (!r) return;
  u32 now = HAL_API_Timer_ReadLPTimer();
  // A start time of 0 means none was taken; using now makes the latency 0 instead of a huge value
  // that would trip the limit.
  u32 start = start_time ? start_time : now;
  u32 drive = request->actual_drive;
  const u8* cdb = request->cdb;
  // These opcodes use the 16-byte CDB layout, with a 64-bit block address at byte 2 and a 32-bit
  // count at byte 10. Any other opcode is read as a 10-byte CDB: a 32-bit address at byte 2 and a
  // 16-bit count at byte 7.
  bool sixteen = cdb[0] == 0x88 || cdb[0] == 0x8A || cdb[0] == 0x93;
  std::memset(r, 0, sizeof *r);
  r->drive = drive;
  r->opcode = cdb[0];
  r->status = request->driver_status;
  // A drive number outside the table must not index pdd; its record is still written, with both
  // queue figures left at 0 by the memset.
  if (drive < PDD_DRIVES) {
    r->tags_minus_one = __atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED);
    r->elevator_depth = pdd[drive].queued;
  }
  r->start_time = start;
  r->completion_time = now;
  r->block_count = sixteen ? get_be32(cdb + 10) : get_be16(cdb + 7);
  r->block = sixteen ? get_be64(cdb + 2) : get_be32(cdb + 2);
  r->request_type = request->logical ? request->logical->request_type : 0;
  const hal_status_record& s = request->PALPhyReq.hal_status;
  // Sixteen bytes packed by hand: HAL status at 0, flags at 2, sequence count at 4, residual at 8,
  // then four single bytes from 12. Code that reads the log must use the same offsets.
  u8* c = r->completion_status;
  std::memcpy(c, &s.status, 2);
  std::memcpy(c + 2, &s.flags, 2);
  std::memcpy(c + 4, &s.sequence_count, 4);
  std::memcpy(c + 8, &request->iop_residual, 4);
  c[12] = request->iop_error;
  c[13] = request->iop_scsi_status;
  c[14] = request->iop_sense_key;
  c[15] = request->iop_sense_code;
  advance(prequest_log_size, &prequest_log_index, prequest_log_wrap, &prequest_log_wrapped);
  // Every drive request counts against this limit, whatever the type of its logical request.
  if (prequest_log_max_latency && now - start > prequest_log_max_latency) {
    stop_request_logging();
    UART_Print("Logging stopped (max preq latency exceeded)\n");
    if (prequest_log_max_latency_lockup) FW_LOCKUP(LU_LOG_MAX_LATENCY, 0);
  }
}

void log_malloc(u32 operation, u32 pool, u32 size, u32 reserved, void* address) {
  OS_global_lock_guard lock;
  if (!(malloc_log_enabled & 1)) return;
  malloc_log_record* r = slot(malloc_log, malloc_log_size, malloc_log_index);
  if (!r) return;
  std::memset(r, 0, sizeof *r);
  r->operation = static_cast<u8>(operation);
  r->pool = static_cast<u8>(pool);
  r->task = static_cast<u8>(current_task_id());
  r->time = HAL_API_Timer_ReadLPTimer();
  r->caller = reserved;
  r->address = reinterpret_cast<uintptr_t>(address);
  r->size = size;
  // The constant 1 makes this ring circular whatever malloc_log_wrap holds, so it keeps the latest
  // calls.
  advance(malloc_log_size, &malloc_log_index, 1, &malloc_log_wrapped);
}

void log_dma(u32 reference, const u8* descriptor, u8 operation, const u32 words[10], const void* extra) {
  OS_global_lock_guard lock;
  if (!IoPathVars.dma_logging) return;
  dma_log_record* r = slot(dma_log, dma_log_size, dma_log_index);
  if (!r) return;
  std::memset(r, 0, sizeof *r);
  r->reference = reference;
  // Only the first two bytes of the descriptor are used; without one, unit and command stay 0.
  if (descriptor) {
    r->unit = descriptor[0];
    r->command = descriptor[1];
  }
  r->operation = operation;
  // One copy fills ten consecutive 32-bit fields starting at sequence_count, so the order of the
  // caller's words and the record's layout must change together.
  std::memcpy(&r->sequence_count, words, 10 * sizeof(u32));
  r->time = HAL_API_Timer_ReadLPTimer();
  // The copy takes the full size of the record's field, so a caller that passes extra data must
  // supply at least that many bytes.
  if (extra) std::memcpy(r->extra, extra, sizeof r->extra);
  advance(dma_log_size, &dma_log_index, dma_log_wrap, &dma_log_wrapped);
}

// ---------------------------------------------------------------------------
// The command "log"

namespace {

constexpr u32 kWrapped = 1, kNoWrap = 0;

// The parts of one ring the command changes.
struct ring_control {
  // The base is untyped so that release() and install() can serve four record types; size and
  // index therefore count records, not bytes.
  void** base;
  u32* size;
  u32* index;
  u8* wrap;
  u8* wrapped;
};

// Takes the ring out under the lock (its recording switched off first) and
// frees it afterwards: a recorder writes only under the lock, so it sees
// either the whole ring or none.
void release(const ring_control& ring, u8* flag, u8 flag_bits) {
  void* old;
  {
    OS_global_lock_guard lock;
    *flag = static_cast<u8>(*flag & ~flag_bits);
    // Base and size are cleared in the same locked section; the old pointer is kept aside for the
    // free that follows.
    old = *ring.base;
    *ring.base = nullptr;
    *ring.size = 0;
  }
  __mem_free(MEM_POOL_LPRAM, old);
}

// Whether count records of record_size bytes fit the pool's 32-bit size;
// says so when not. Asked before anything changes: the product of a large
// count would wrap to a few bytes (or none) and the log be written past
// its block.
bool size_fits(u64 count, u32 record_size) {
  // Dividing avoids forming the product, which could overflow. For 16-byte records the highest
  // count accepted is 0x0FFFFFFF; 0x10000001 would wrap to a block of only 16 bytes. A count of 0
  // passes, which lets "log ... 0" reach the release of the old ring.
  if (count <= 0xFFFFFFFFull / record_size) return true;
  UART_Print("  MEMORY ALLOCATION FAILED\n");
  return false;
}

// Allocates count records of record_size bytes (a size that fits); null
// (after the message) when the pool has no such block.
void* allocate(u64 count, u32 record_size) {
  void* p = __mem_alloc(MEM_POOL_LPRAM, 0, static_cast<u32>(count * record_size));
  if (!p) UART_Print("  MEMORY ALLOCATION FAILED\n");
  return p;
}

// Puts a new ring in place and switches its recording on, under the lock.
void install(const ring_control& ring, void* base, u32 size, u8 wrap, u8* flag, u8 flag_bits) {
  // The recorders need the lock for their whole write, so they cannot see the flag set before
  // index, size and base are all in place.
  OS_global_lock_guard lock;
  *ring.index = 0;
  *ring.wrapped = 0;
  *ring.wrap = wrap;
  *ring.size = size;
  *ring.base = base;
  *flag = static_cast<u8>(*flag | flag_bits);
}

// The statistics hooks run only while pms_running is set, so a log fed from them could stay empty
// without it. Only the flag is set: the record is not reset, and releasing a log does not clear
// the flag again.
void enable_pms() {
  if (IoPathVars.pms_running) return;
  IoPathVars.pms_running = 1;
  UART_Print("   Automatically enabling PMS.\n");
}

// Matches a prefix, so any word that starts with "wrap" or "trace" is accepted where those are
// looked for.
bool begins(const char* word, const char* prefix) { return std::strncmp(word, prefix, std::strlen(prefix)) == 0; }

// The latencies are kept in 32 bits: a wider value would be kept as its
// low bits, a latency the line never typed (and, with the lockup, a
// lockup at the first request).
constexpr u64 kMaxLatency = 0xFFFFFFFFull;

// Whether the maximum latency of a "wrap:max_lat..." word (if any) reads
// as a number the log keeps; one that does not leaves the log as it is.
bool latency_readable(int count, char** words) {
  // Called once the count has been read and found good. A plain "wrap" converts nothing, so
  // cli_number_refused is still clear from the count and the word is accepted.
  if (count < 4 || !begins(words[3], "wrap")) return true;
  char* w = words[3];
  size_t n = std::strlen(w);
  // "wrap:max_lat=" is 13 characters long, so in "wrap:max_lat=500" the number starts at w + 13;
  // the lockup form is 20 long. The length tests keep these offsets within the string.
  if (n > 12 && begins(w + 4, ":max_lat="))
    (void)aton_max(w + 13, kMaxLatency);
  else if (n > 19 && begins(w + 4, ":max_lat_lockup="))
    (void)aton_max(w + 20, kMaxLatency);
  return !cli_number_refused;
}

// "wrap[:max_lat=t | :max_lat_lockup=t]": the wrap flag, and the maximum
// latency and lockup flag of a request log.
u8 read_wrap(int count, char** words, u32* max_latency, u8* lockup) {
  *max_latency = 0;
  *lockup = 0;
  // The casts to 32 bits below lose nothing only because latency_readable() has already refused
  // wider values; a caller must run it first.
  if (count < 4 || !begins(words[3], "wrap")) {
    UART_Print("   Logging will STOP when log is full (wrap disabled).\n");
    return kNoWrap;
  }
  char* w = words[3];
  size_t n = std::strlen(w);
  if (n > 12 && begins(w + 4, ":max_lat=")) {
    *max_latency = static_cast<u32>(aton(w + 13));
  } else if (n > 19 && begins(w + 4, ":max_lat_lockup=")) {
    *max_latency = static_cast<u32>(aton(w + 20));
    *lockup = 1;
  }
  // A limit typed as 0 counts as no limit, even in the lockup form. The printed value is in
  // seconds: 250000 ticks show as 2.50000.
  if (*max_latency) {
    UART_Print("   Log will WRAP until a request completes with latency > %u.%05u seconds.\n",
               *max_latency / 100000, *max_latency % 100000);
    if (*lockup) UART_Print("   *** Firmware will lock up when max latency reached!\n");
  } else {
    UART_Print("   Log will WRAP (circular log) until manually stopped.\n");
  }
  return kWrapped;
}

// Only the exact address of a table row matches; an address inside a variable does not.
const cli_global_variable* global_row(u64 address) {
  for (const cli_global_variable& g : global_variables)
    if (reinterpret_cast<uintptr_t>(g.address) == address) return &g;
  return nullptr;
}

ring_control lreq_ring() {
  return {reinterpret_cast<void**>(&lrequest_log), &lrequest_log_size, &lrequest_log_index, &lrequest_log_wrap,
          &lrequest_log_wrapped};
}
ring_control preq_ring() {
  return {reinterpret_cast<void**>(&prequest_log), &prequest_log_size, &prequest_log_index, &prequest_log_wrap,
          &prequest_log_wrapped};
}
ring_control malloc_ring() {
  return {reinterpret_cast<void**>(&malloc_log), &malloc_log_size, &malloc_log_index, &malloc_log_wrap,
          &malloc_log_wrapped};
}
ring_control dma_ring() {
  return {reinterpret_cast<void**>(&dma_log), &dma_log_size, &dma_log_index, &dma_log_wrap, &dma_log_wrapped};
}

// Arguments are checked before anything changes, so a refused line keeps the old log. Then the old
// ring is freed, a count of 0 ends there, and otherwise the settings are stored before install()
// switches recording on.
void log_lreq_command(int count, char** words) {
  // A count that cannot be read leaves the log as it is.
  const u64 n = count >= 3 ? aton(words[2]) : 0;
  if (count < 3 || cli_number_refused || !latency_readable(count, words)) {
    UART_Print("   Usage:  %s %s <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]\n", words[0], words[1]);
    return;
  }
  const cli_global_variable* global = nullptr;
  if (count >= 5) {
    // Only a global of the console's table: the recorder reads it at every
    // completion.
    global = global_row(aton(words[4]));
    if (!global) {
      UART_Print("   Usage:  %s %s <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]\n", words[0],
                 words[1]);
      return;
    }
  }
  // Passing this also means that n fits 32 bits, so the later casts of n are exact.
  if (!size_fits(n, sizeof(lreq_log_record))) return;
  if (lrequest_log) {
    release(lreq_ring(), &IoPathVars.lreq_logging, 1);
    UART_Print("   Deallocating old logical request log.\n");
  }
  if (n == 0) {
    UART_Print("   Zero log size specified.\n");
    return;
  }
  UART_Print("   Logging next %u host requests (%u bytes LPRAM needed).\n", static_cast<u32>(n),
             static_cast<u32>(n * sizeof(lreq_log_record)));
  enable_pms();
  u32 max_latency;
  u8 lockup;
  u8 wrap = read_wrap(count, words, &max_latency, &lockup);
  {
    // Limit, lockup flag, pointer and size change together under the lock, since log_lreq() uses
    // them as one set at each completion.
    OS_global_lock_guard lock;
    lrequest_log_max_latency = max_latency;
    lrequest_log_max_latency_lockup = lockup;
    lrequest_log_global_ptr = global ? global->address : nullptr;
    lrequest_log_global_size = global ? global->size : 0;
    std::memset(lrequest_log_global_name, 0, sizeof lrequest_log_global_name);
    // At most 19 characters are copied into the 20 cleared just above, so a long name is cut but
    // still ends in a zero.
    if (global) std::strncpy(lrequest_log_global_name, words[4], 19);
  }
  // The old ring is already gone here, so its memory can be used again; if the allocation fails
  // there is no log at all and recording stays off.
  void* p = allocate(n, sizeof(lreq_log_record));
  if (!p) return;
  install(lreq_ring(), p, static_cast<u32>(n), wrap, &IoPathVars.lreq_logging, 1);
  UART_Print("   Use 'show %s' to view logical request log contents.\n", "lreq");
  UART_Print("   Log will remain allocated until erased via 'log lreq 0'\n");
}

// Takes the same steps as log_lreq_command, without a sampled global. The limit set here is
// compared with drive request latencies.
void log_preq_command(int count, char** words) {
  // A count that cannot be read leaves the log as it is.
  const u64 n = count >= 3 ? aton(words[2]) : 0;
  if (count < 3 || cli_number_refused || !latency_readable(count, words)) {
    UART_Print("   Usage:  %s %s <request_count> [wrap[:max_lat[_lockup]=#]]\n", words[0], words[1]);
    return;
  }
  if (!size_fits(n, sizeof(preq_log_record))) return;
  if (prequest_log) {
    release(preq_ring(), &IoPathVars.preq_logging, 1);
    UART_Print("   Deallocating old physical request log.\n");
  }
  if (n == 0) {
    UART_Print("   Zero log size specified.\n");
    return;
  }
  UART_Print("   Logging next %u physical disk requests (%u bytes LPRAM needed).\n", static_cast<u32>(n),
             static_cast<u32>(n * sizeof(preq_log_record)));
  enable_pms();
  u32 max_latency;
  u8 lockup;
  u8 wrap = read_wrap(count, words, &max_latency, &lockup);
  {
    OS_global_lock_guard lock;
    prequest_log_max_latency = max_latency;
    prequest_log_max_latency_lockup = lockup;
  }
  void* p = allocate(n, sizeof(preq_log_record));
  if (!p) return;
  install(preq_ring(), p, static_cast<u32>(n), wrap, &IoPathVars.preq_logging, 1);
  UART_Print("   Use 'show %s' to view physical request log contents.\n", "preq");
  UART_Print("   Log will remain allocated until erased via 'log preq 0'\n");
}

// Takes no wrap word, since log_malloc() always overwrites the oldest record, and does not need
// the statistics running.
void log_malloc_command(int count, char** words) {
  // A count that cannot be read leaves the log as it is.
  const u64 n = count >= 3 ? aton(words[2]) : 0;
  if (count < 3 || cli_number_refused) {
    UART_Print("   Usage:  %s %s <count>\n", words[0], words[1]);
    return;
  }
  if (!size_fits(n, sizeof(malloc_log_record))) return;
  if (malloc_log) {
    release(malloc_ring(), &malloc_log_enabled, 1);
    UART_Print("   Deallocating old malloc log.\n");
  }
  if (n == 0) {
    UART_Print("   Zero log size specified.\n");
    return;
  }
  UART_Print("   Logging %u malloc/free functions in circular list (%u bytes LPRAM needed).\n", static_cast<u32>(n),
             static_cast<u32>(n * sizeof(malloc_log_record)));
  // The new ring is not in place yet, so its own allocation cannot appear in it.
  void* p = allocate(n, sizeof(malloc_log_record));
  if (!p) return;
  install(malloc_ring(), p, static_cast<u32>(n), kNoWrap, &malloc_log_enabled, 1);
  UART_Print("   Use 'show %s' to view malloc log.\n", "malloc");
  UART_Print("   Log will remain allocated until erased via 'log malloc 0'\n");
}

// The wrap word carries no latency limit here: text after "wrap" is ignored and the ring runs
// until stopped or replaced.
void log_dma_command(int count, char** words) {
  // A count that cannot be read leaves the log as it is.
  const u64 n = count >= 3 ? aton(words[2]) : 0;
  if (count < 3 || cli_number_refused) {
    UART_Print("   Usage:  %s %s <request_count> [wrap]\n", words[0], words[1]);
    return;
  }
  if (!size_fits(n, sizeof(dma_log_record))) return;
  if (dma_log) {
    release(dma_ring(), &IoPathVars.dma_logging, 1);
    UART_Print("   Deallocating old dma log.\n");
  }
  if (n == 0) {
    UART_Print("   Zero log size specified.\n");
    return;
  }
  UART_Print("   Logging next %u DMA requests (%u bytes LPRAM needed).\n", static_cast<u32>(n),
             static_cast<u32>(n * sizeof(dma_log_record)));
  enable_pms();
  u8 wrap = kNoWrap;
  if (count >= 4 && begins(words[3], "wrap")) {
    wrap = kWrapped;
    UART_Print("   Log will WRAP (circular log) until manually stopped.\n");
  } else {
    UART_Print("   Logging will STOP when log is full (wrap disabled).\n");
  }
  void* p = allocate(n, sizeof(dma_log_record));
  if (!p) return;
  install(dma_ring(), p, static_cast<u32>(n), wrap, &IoPathVars.dma_logging, 1);
  UART_Print("   Use 'show %s' to view dma request log contents.\n", "dma");
  UART_Print("   Log will remain allocated until erased via 'log dma 0'\n");
}

// Stopping keeps the ring and its records; only a new "log" command with a count frees them. A
// ring that filled up without wrapping still has its flag set, so it is reported as stopped now,
// not as already stopped.
void stop_one(const void* ring, u8* flag, const char* name) {
  if (!ring)
    UART_Print("   %s log wasn't enabled.\n", name);
  else if (*flag) {
    *flag = 0;
    UART_Print("   %s logging stopped.\n", name);
  } else {
    UART_Print("   %s logging ALREADY stopped.\n", name);
  }
}

void log_stop_command(int count, char** words) {
  // One lock spans all three, so no record enters one log after another has been stopped. The
  // malloc log is not touched; "log malloc 0" ends it.
  OS_global_lock_guard lock;
  stop_one(lrequest_log, &IoPathVars.lreq_logging, "Lreq");
  stop_one(prequest_log, &IoPathVars.preq_logging, "Preq");
  stop_one(dma_log, &IoPathVars.dma_logging, "DMA");
  if (count >= 3 && begins(words[2], "trace")) {
    UART_Print("   Setting trace mask to 0.\n");
    debug_trace_log_mask = 0;
  }
}

using log_action = void (*)(int count, char** words);

// The table drives the help list, "log all" and the dispatch, so a new row joins all three. "stop"
// and "all" are handled apart in cli_log().
struct log_keyword {
  const char* word;
  log_action action;
};

const log_keyword log_keywords[] = {
    {"lreq", log_lreq_command},
    {"preq", log_preq_command},
    {"malloc", log_malloc_command},
    {"dma", log_dma_command},
};

}  // namespace

void cli_log(int count, char** words, int*) {
  if (count < 2) {
    for (const log_keyword& k : log_keywords) UART_Print("   %s\n", k.word);
    UART_Print("   %s\n", "stop");
    UART_Print("   stop trace (sets trace mask to 0 at same time logs are stopped)\n");
    UART_Print("   all\n");
    return;
  }
  // Stopping is handled before the mode check, so it works in a mode where creating a log is
  // refused.
  if (vmk_Strcmp(words[1], "stop") == 0) {
    log_stop_command(count, words);
    return;
  }
  if (vmk_Strcmp(words[1], "all") == 0) {
    // Checked once before the loop, so a refusal leaves every log as it was.
    if (cli_check_invalid_mode()) return;
    for (const log_keyword& k : log_keywords) {
      // The actions take writable words, so the arguments are built in local arrays. Seven
      // characters hold the longest keyword, "malloc"; a longer one would be cut.
      char name[8], size[8] = "1024", wrap[8] = "wrap";
      std::strncpy(name, k.word, sizeof name - 1);
      name[sizeof name - 1] = 0;
      char* argv[] = {words[0], name, size, wrap};
      UART_Print("\n### 'log %s %s %s' ###\n", name, size, wrap);
      // Replaces each existing log with a ring of 1024 records. The malloc action ignores the
      // fourth word.
      k.action(4, argv);
    }
    return;
  }
  // The keyword must match in full; a word that matches no row ends the command without a message.
  for (const log_keyword& k : log_keywords) {
    if (vmk_Strcmp(words[1], k.word) != 0) continue;
    if (cli_check_invalid_mode()) return;
    k.action(count, words);
    return;
  }
}
