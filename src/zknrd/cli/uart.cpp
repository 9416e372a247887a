// Console print, the level routines, the "uart" command and the console log
// ring.
#include "cli/uart.h"

#include <cstdarg>

#include "cli/cli.h"
#include "kernel/atomic.h"
#include "kernel/vmk.h"
#include "monitor/monitor.h"
#include "os/os.h"
#include "resource/cli_break.h"
#include "resource/rtc.h"


// Turns formatted text into bounded lines and passes each one to the log ring, the black box and,
// unless muted, the host log. The level routines build a prefixed line first and send it through
// the same print path, then count it. The ob_ functions work on whichever ring they are given and
// take no lock; the sob_ data wrappers hold the global lock around the shared ring. Readers
// advance their own counts, and the writer consults those counts before it discards old bytes.
u32 mute_uart;
u32 bypass_mute_option;
u32 uart_line_start;
u8 no_rtc;
u32 uart_delay;
u32 raidstack_sob_logging;
sob_message_counters counts;

u8 sob_buffer[SOB_SIZE];
ob_reader sob_consumers[SOB_READERS] = {{0, 0, 1}};
// Set up entirely by initializers, valid and enabled from the start, so text can be stored before
// any routine here has run; sob_init has nothing to do.
ob_buffer sob = {1, 1, 1, 0, 0, 0, SOB_SIZE, 0, SOB_READERS, sob_buffer, sob_consumers};

namespace {

// The time prefix, or the empty text while the clock is not set. Month and
// day are bytes and the hours at most 1193046, so 32 bytes always hold it.
u32 format_timestamp(char (&out)[32]) {
  // Read once, so the zero test and the printed date use the same value. The month is in bits 8 to
  // 15 and the day in the low byte: 0x0C1F prints as 12/31.
  u32 ymd = rtc_ymd;
  if (ymd == 0) {
    out[0] = 0;
    return 0;
  }
  // A count of seconds: 3725 gives 01:02:05.
  u32 s = rtc_hms;
  int n = vmk_Snprintf(out, sizeof out, "[%02u/%02u %02u:%02u:%02u] ", (ymd >> 8) & 0xFF, ymd & 0xFF, s / 3600,
                       (s % 3600) / 60, s % 60);
  return n < 0 ? 0 : static_cast<u32>(n);
}

// Formats into line at offset `used` (line is UART_LINE_SIZE bytes and holds
// a terminated text of length `used`); returns the new length. A text that
// does not fit is cut to UART_LINE_SIZE - 1 characters and still ends with a
// line feed: otherwise the next line would be joined onto the cut one without
// its prefix, and a line reader would take the two as one.
u32 format_into_line(char* line, u32 used, const char* fmt, va_list ap) {
  // Needs used below UART_LINE_SIZE, or the subtraction leaves no valid room.
  u32 room = UART_LINE_SIZE - used;
  int n = vmk_Vsnprintf(line + used, room, fmt, ap);
  // After a formatting failure the terminator is put back at the old end, so the text already in
  // the line survives.
  if (n < 0) {
    line[used] = 0;
    return used;
  }
  // The result is taken as the full length wanted, without the terminator, so a result equal to
  // room is already cut. With 17 bytes used, room is 239 and at most 238 characters fit.
  if (static_cast<u32>(n) >= room) {
    line[UART_LINE_SIZE - 2] = '\n';
    line[UART_LINE_SIZE - 1] = 0;
    return UART_LINE_SIZE - 1;
  }
  return used + static_cast<u32>(n);
}

// Atomic because level_print calls it after UART_Print has released its lock. cmpxchg returns the
// value it found: if that is old, the swap happened, otherwise the loop retries from the newer
// value. Stopping at 0xFF keeps the byte from wrapping to 0.
void saturating_increment(u8* counter) {
  u8 old = __atomic_load_n(counter, __ATOMIC_RELAXED);
  while (old != 0xFF) {
    u8 seen = cmpxchg<u8>(counter, old, static_cast<u8>(old + 1));
    if (seen == old) return;
    old = seen;
  }
}

enum sob_level { LEVEL_NONE, LEVEL_ALERT, LEVEL_ERROR, LEVEL_WARNING };

int level_print(const char* word, sob_level level, const char* fmt, va_list ap) {
  char line[UART_LINE_SIZE];
  int k = vmk_Snprintf(line, sizeof line, "%s: ", word);
  format_into_line(line, static_cast<u32>(k), fmt, ap);
  // The finished text is passed as an argument, not as the format, so a percent sign in it is not
  // interpreted again. UART_Print may add a time prefix and cut the line a second time.
  int n = UART_Print("%s", line);
  switch (level) {
    case LEVEL_ALERT:
      saturating_increment(&counts.alerts);
      break;
    case LEVEL_ERROR:
      saturating_increment(&counts.errors);
      break;
    case LEVEL_WARNING:
      saturating_increment(&counts.warnings);
      break;
    case LEVEL_NONE:
      break;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Printing

int UART_Print(const char* fmt, ...) {
  // Held from the test of uart_line_start to its update, so lines from different callers do not
  // mix. sob_put_data takes the same lock inside, so the guard has to nest.
  OS_global_lock_guard lock;
  char line[UART_LINE_SIZE];
  vmk_Memset(line, 0, sizeof line);
  u32 len = 0;
  // Text that continues an unfinished line gets no second prefix.
  if (uart_line_start == 1 && no_rtc != 1) {
    char prefix[32];
    len = format_timestamp(prefix);
    // The usual prefix is 17 characters; only unusually wide fields, such as a seven-digit hour,
    // reach this limit.
    if (len > UART_PREFIX_MAX) len = UART_PREFIX_MAX;
    vmk_Memcpy(line, prefix, len);
  }
  va_list ap;
  va_start(ap, fmt);
  len = format_into_line(line, len, fmt, ap);
  va_end(ap);
  sob_put_data(len, line);
  if (mute_uart == 0 || bypass_mute_option == 1) linux_printk(line);
  // A cut line also ends in a line feed, so the call after it starts with a prefix again.
  uart_line_start = (len > 0 && line[len - 1] == '\n') ? 1 : 0;
  return static_cast<int>(len);
}

// Variable arguments cannot be forwarded directly, so each routine opens its own va_list and hands
// that to level_print.
#define ZK_LEVEL_ROUTINE(name, word, level)    \
  int name(const char* fmt, ...) {             \
    va_list ap;                                \
    va_start(ap, fmt);                         \
    int n = level_print(word, level, fmt, ap); \
    va_end(ap);                                \
    return n;                                  \
  }
ZK_LEVEL_ROUTINE(sob_error, "ERROR", LEVEL_ERROR)
ZK_LEVEL_ROUTINE(sob_alert, "ALERT", LEVEL_ALERT)
ZK_LEVEL_ROUTINE(sob_warning, "WARNING", LEVEL_WARNING)
ZK_LEVEL_ROUTINE(sob_info, "INFO", LEVEL_NONE)
#undef ZK_LEVEL_ROUTINE

int sob_passfail(int failed, const char* fmt, ...) {
  // Uses LEVEL_NONE for both outcomes, so a FAILED line does not raise the error counter.
  va_list ap;
  va_start(ap, fmt);
  int n = level_print(failed ? "FAILED" : "PASSED", LEVEL_NONE, fmt, ap);
  va_end(ap);
  return n;
}

int get_sob_message_counters(sob_message_counters* record) {
  if (!record) return 1;
  // Each byte is loaded atomically but separately; a message counted meanwhile may show in one
  // field and not in another.
  record->alerts = __atomic_load_n(&counts.alerts, __ATOMIC_RELAXED);
  record->errors = __atomic_load_n(&counts.errors, __ATOMIC_RELAXED);
  record->warnings = __atomic_load_n(&counts.warnings, __ATOMIC_RELAXED);
  return 0;
}

void UART_mute(void) { mute_uart = 1; }
void UART_unmute(void) { mute_uart = 0; }
u32 UART_mute_status(void) { return mute_uart; }
void UART_disable_timestamps(void) { no_rtc = 1; }
void UART_enable_timestamps(void) { no_rtc = 0; }
int UART_timestamps_enabled(void) { return no_rtc != 1; }

u32 generate_timestamp(char* buffer, u32 size) {
  if (!buffer || size == 0) return 0;
  char prefix[32];
  u32 len = format_timestamp(prefix);
  // Leaves a byte for the terminator; with size 1 the result is just the terminator.
  if (len > size - 1) len = size - 1;
  vmk_Memcpy(buffer, prefix, len);
  buffer[len] = 0;
  return len;
}

// ---------------------------------------------------------------------------
// The "uart" command

void UART_command_handler(int argc, char* argv[]) {
  const char* word = (argc >= 1 && argv && argv[0]) ? argv[0] : "";
  // "delay" takes a number after it, the others nothing.
  const int most = vmk_Strcmp(word, "delay") == 0 ? 2 : 1;
  // Checked before the words are acted on, so a refused command changes nothing. "delay 5 6" has
  // argc 3 and reports argv[2].
  if (argc > most && argv) {
    cli_word_not_taken(argv[most]);
    UART_Print("Usage: uart [mute|unmute|toggle|status|delay|counters]\n");
    return;
  }
  if (vmk_Strcmp(word, "mute") == 0) {
    mute_uart = 1;
  } else if (vmk_Strcmp(word, "unmute") == 0) {
    mute_uart = 0;
  } else if (vmk_Strcmp(word, "toggle") == 0) {
    mute_uart = mute_uart ? 0 : 1;
  } else if (vmk_Strcmp(word, "status") == 0) {
    // Under the global lock so that only this answer passes the mute.
    OS_global_lock_guard lock;
    bypass_mute_option = 1;
    UART_Print("The uart is %scurrently muted\n", mute_uart ? "" : "not ");
    // Must be cleared before the lock is released, or other callers' lines would pass the mute
    // too.
    bypass_mute_option = 0;
  } else if (vmk_Strcmp(word, "delay") == 0) {
    if (argc >= 2 && argv[1]) {
      u64 n = aton(argv[1]);
      // The range is tested on the 64-bit value, since narrowing first would turn 4294967297 into
      // 1. A refused or too large number keeps the old delay, which is then printed.
      if (!cli_number_refused && n <= UART_MAX_DELAY) uart_delay = static_cast<u32>(n);
    }
    UART_Print("   uart delay=%u\n", uart_delay);
  } else if (vmk_Strcmp(word, "counters") == 0) {
    sob_message_counters c;
    if (get_sob_message_counters(&c) == 0)
      UART_Print("Since reset: %u alerts, %u errors, %u warnings\n", c.alerts, c.errors, c.warnings);
    else
      UART_Print("Unable to retrieve counters\n");
  } else {
    UART_Print("Usage: uart [mute|unmute|toggle|status|delay|counters]\n");
  }
}

// ---------------------------------------------------------------------------
// The ring

void ob_put_data(ob_buffer* ring, u32 length, const void* bytes) {
  if (!ring || !ring->valid || !ring->enabled || !ring->buffer || ring->size == 0 || !bytes) return;
  u32 room = ring->size - ring->used;
  if (length > room) {
    // Without overwriting, a message that does not fit is dropped whole.
    if (!ring->overwrite_allowed) return;
    // Never discard what a reader has not taken: the slowest reader leaves
    // size - (its unread bytes) for the writer.
    u32 space = ring->size;
    for (u32 r = 0; r < ring->reader_count; ++r) {
      // Unsigned subtraction stays right when total_written wraps past 2^32.
      u32 unread = ring->total_written - ring->readers[r].consumed;
      u32 left = unread >= ring->size ? 0 : ring->size - unread;
      if (left < space) space = left;
    }
    // Keeps the front of the message. With size 100, used 90 and 80 bytes unread, room is 10 and
    // space 20: a 30-byte message is cut to 20, and the 10 oldest bytes are dropped.
    if (space <= length) length = space;
    if (length > room) {
      u32 drop = length - room;
      ring->used -= drop;
      ring->start = (ring->start + drop) % ring->size;
    }
  }
  // The copy works from its own offset, always inside the storage.
  const u8* src = static_cast<const u8*>(bytes);
  u32 at = ring->write_offset % ring->size;
  // Takes two pieces when the data crosses the end of the storage: at offset 90 of 100, 25 bytes
  // go in as 10 and then 15.
  while (length > 0) {
    u32 piece = ring->size - at;
    if (piece > length) piece = length;
    vmk_Memcpy(ring->buffer + at, src, piece);
    src += piece;
    length -= piece;
    ring->used += piece;
    ring->total_written += piece;
    at = (at + piece) % ring->size;
  }
  ring->write_offset = at;
}

u32 ob_data_available(const ob_buffer* ring, u32 reader) {
  if (!ring || !ring->valid) return 0;
  // With no readers there is no consumed count to subtract.
  if (ring->reader_count == 0) return ring->total_written;
  if (reader >= ring->reader_count) return 0;
  return ring->total_written - ring->readers[reader].consumed;
}

u32 ob_consume_message(ob_buffer* ring, u32 reader, char* buffer, u32 size) {
  if (!ring || !ring->valid || !ring->buffer || reader >= ring->reader_count || !buffer || size == 0) return 0;
  ob_reader* rd = &ring->readers[reader];
  u32 unread = ring->total_written - rd->consumed;
  if (unread > ring->size) unread = ring->size;
  u32 out = 0;
  u32 taken = 0;
  u32 at = rd->read_offset % ring->size;
  while (taken < unread && out < size) {
    char c = static_cast<char>(ring->buffer[at]);
    if (c == '\n' && rd->crlf) {
      // The pair is never split between calls. With size 3 and "ab" already out, the loop stops
      // and the next call delivers both characters. A one-byte buffer gets a bare line feed, since
      // waiting would never make progress.
      if (out + 2 <= size) {
        buffer[out++] = '\r';
        buffer[out++] = '\n';
      } else if (out == 0) {
        buffer[out++] = '\n';
      } else {
        break;  // the line feed waits for the next call
      }
      ++taken;
      at = (at + 1) % ring->size;
      break;
    }
    buffer[out++] = c;
    ++taken;
    at = (at + 1) % ring->size;
    if (c == '\n') break;
  }
  rd->read_offset = at;
  // Moves together with read_offset; raising consumed is what lets the writer reuse these bytes.
  rd->consumed += taken;
  return out;
}

void sob_put_data(u32 length, const void* bytes) {
  OS_global_lock_guard lock;
  ob_put_data(&sob, length, bytes);
  // Gets the full length even when the ring cut or refused the message.
  bb_sob_put_data(length, bytes);
}

u32 sob_data_available(u32 reader) {
  OS_global_lock_guard lock;
  return ob_data_available(&sob, reader);
}

u32 sob_consume_message(u32 reader, char* buffer, u32 size) {
  OS_global_lock_guard lock;
  return ob_consume_message(&sob, reader, buffer, size);
}

namespace {

// Prints ring bytes in runs of at most 80 characters; a console break stops it.
void replay_piece(const u8* p, u32 length) {
  while (length > 0) {
    if (cli_check_break_requested()) return;
    u32 run = length > 80 ? 80 : length;
    // The ring bytes have no terminator, so the precision bounds the read. Short runs also fit the
    // line buffer with a prefix.
    UART_Print("%.*s", static_cast<int>(run), reinterpret_cast<const char*>(p));
    p += run;
    length -= run;
  }
}

}  // namespace

void sob_replay(void) {
  u32 start, used;
  {
    // With writes off the held bytes stay put while they are printed.
    OS_global_lock_guard lock;
    // Also keeps the replay's own output, printed through UART_Print, from being appended to the
    // ring it is reading.
    sob.enabled = 0;
    start = sob.start;
    used = sob.used;
  }
  UART_Print("*****Dumping previous SOB output:*****\n");
  // The held bytes may wrap: with size 100, start 70 and used 50, 30 bytes come from offset 70 and
  // 20 from offset 0.
  u32 first = sob.size - start;
  if (first > used) first = used;
  replay_piece(sob.buffer + start, first);
  replay_piece(sob.buffer, used - first);
  UART_Print("\n*****End of previous SOB output*****\n\n");
  OS_global_lock_guard lock;
  sob.enabled = 1;
}

void sob_enable(void) { sob.enabled = 1; }
void sob_disable(void) { sob.enabled = 0; }
u32 sob_enabled_status(void) { return sob.enabled; }
void sob_init(void) {}

// ---------------------------------------------------------------------------
// Drive-failure printing, decoders and empty routines

void printScsiKCQ(u32 key, u32 code, u32 qualifier) {
  UART_Print(" KCQ=%1X:%02X:%02X\n", key & 0xFF, code & 0xFF, qualifier & 0xFF);
}

void printPhysReqFailure(const phys_req_failure* failure, u32 drive) {
  if (!failure) return;
  // The pointer goes through uintptr_t because a direct cast to 32 bits does not compile where
  // pointers are wider.
  UART_Print("Fatal PR=0x%08x D%03u Op=%02x PLErr=%02x IopErr=%02x S=%02x",
             static_cast<u32>(reinterpret_cast<uintptr_t>(failure->request)), drive, failure->opcode, failure->PLErr,
             failure->iop_error, failure->iop_scsi_status);
}

// The decoders return a literal, never null, so the result can go straight to a %s.
const char* decodeIopScsiStatus(u32) { return ""; }
const char* decodeIopError(u32) { return ""; }
const char* decodeScsiSenseKey(u32) { return ""; }
const char* decodeScsiSenseCode(u32) { return ""; }
const char* decodeScsiOpcode(u32) { return ""; }
const char* decodeDriveFailureReason(u32) { return ""; }
const char* decodePalEventType(u32) { return ""; }

void printDecodedDriveModel(u32) {}
void printTimestamp(void) {}
void UART_Flush(void) {}

int HAL_CO_CLI_PassThrough(char* text) { return cli_pass_through_vendor(text); }
