// The trace log.
#include "resource/trace.h"

#include "cli/uart.h"
#include "halapi/hal_timer.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/cli_break.h"
#include "tasks/task.h"

// Records events in a ring and prints them back on request, or prints them at once when there is
// no ring. debug_trace_log_evt stores the format text and raw arguments, so the text is only put
// together when debug_trace_dump_log walks the ring. calc_trace_log_start_idx turns a count of
// recent entries into a start index for that walk. The next index and the wrapped flag together
// tell which slots hold events.
debug_trace_log_entry* debug_trace_log_buffer;
u32 debug_trace_log_buffer_index;
u8 debug_trace_log_wrapped;
u64 debug_trace_log_mask = DEBUG_TRACE_DEFAULT_MASK;
u32 last_output_log_buffer_index;

namespace {

constexpr u32 kCountsPerLogSecond = 100000;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text contains filter, ignoring case, '?' in the filter matching
// any one character.
bool contains_filter(const char* text, const char* filter) {
  for (const char* start = text;; ++start) {
    u32 j = 0;
    for (; filter[j]; ++j) {
      // The text ended first, and later starts have even fewer characters left, so the search is
      // over. This also keeps '?' from matching the terminator.
      if (!start[j]) return false;
      if (filter[j] != '?' && lower(start[j]) != lower(filter[j])) break;
    }
    if (!filter[j]) return true;
    if (!*start) return false;
  }
}

void format_entry(const debug_trace_log_entry& e, char* out, size_t size) {
  char format[DEBUG_TRACE_FORMAT_LEN];
  vmk_Memcpy(format, e.format, sizeof format);
  format[sizeof format - 1] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vmk_Snprintf(out, size, format, e.args[0], e.args[1], e.args[2], e.args[3], e.args[4], e.args[5]);
#pragma GCC diagnostic pop
}

// Steps back around the ring: index 0 gives 20970.
u32 previous(u32 index) { return index ? index - 1 : DEBUG_TRACE_LOG_ENTRIES - 1; }

}  // namespace

int debug_trace_init_log(void) { return 0; }

void debug_trace_log_evt(u64 event_class, const char* format, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5) {
  UART_Print("BUG BUG: attempt to log event with TRACE disabled via compile option!\n");
  // Read before the lock is taken, so that the entry shows the caller's interrupt state.
  const u8 interrupts_enabled = OS_interrupt_status_get() ? 1 : 0;
  OS_global_lock_guard lock;
  if (!(event_class & debug_trace_log_mask)) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  if (!debug_trace_log_buffer) {
    if (format) UART_Print(format, a0, a1, a2, a3, a4, a5);
    return;
  }
  if (!format) {
    UART_Print("\nWARNING: debug_trace_log_evt NULL pointer detected: pDgLog=0x%p pFormat=0x%p\n",
               static_cast<void*>(debug_trace_log_buffer), static_cast<const void*>(format));
    return;
  }
  if (debug_trace_log_buffer_index >= DEBUG_TRACE_LOG_ENTRIES) debug_trace_log_buffer_index = 0;
  debug_trace_log_entry& e = debug_trace_log_buffer[debug_trace_log_buffer_index];
  e.event_class = event_class;
  e.time = HAL_API_Timer_ReadLPTimer();
  e.task = static_cast<u8>(current_task_id());
  e.interrupts_enabled = interrupts_enabled;
  // A format longer than 159 characters is cut, and strncpy then leaves no terminator, hence the
  // next line.
  vmk_Strncpy(e.format, format, sizeof e.format - 1);
  e.format[sizeof e.format - 1] = '\0';
  const u32 args[6] = {a0, a1, a2, a3, a4, a5};
  vmk_Memcpy(e.args, args, sizeof args);
  // Filling slot 20970 sets the flag for good: from then on every slot holds an event and the next
  // index is also the oldest.
  if (++debug_trace_log_buffer_index >= DEBUG_TRACE_LOG_ENTRIES) {
    debug_trace_log_buffer_index = 0;
    debug_trace_log_wrapped = 1;
  }
  // The mask was tested above, so this bit alone does not get an event past the default mask,
  // which lacks it.
  if (event_class & DEBUG_TRACE_ALSO_PRINT) UART_Print(format, a0, a1, a2, a3, a4, a5);
#pragma GCC diagnostic pop
}

u32 calc_trace_log_start_idx(u32 n) {
  const u32 current = debug_trace_log_buffer_index;
  if (n <= current) return current - n;
  // Before the first wrap the oldest entry is at 0, so asking for more than exist starts there. On
  // a wrapped ring with next index 5, n = 10 gives 20971 - 5 = 20966.
  if (!debug_trace_log_wrapped) return 0;
  // When n - current is a whole number of rings the answer is index 0, not
  // one past the end of the ring.
  return (DEBUG_TRACE_LOG_ENTRIES - ((n - current) % DEBUG_TRACE_LOG_ENTRIES)) % DEBUG_TRACE_LOG_ENTRIES;
}

void debug_trace_dump_log(u32 start_index, u64 show_mask, u32 min_time, const char* filter) {
  const debug_trace_log_entry* ring = debug_trace_log_buffer;
  if (!ring) {
    UART_Print("\n Debug Trace Log Disabled !!!\n");
    return;
  }
  const u32 current = debug_trace_log_buffer_index % DEBUG_TRACE_LOG_ENTRIES;
  const bool wrapped = debug_trace_log_wrapped;
  const u32 entries = wrapped ? DEBUG_TRACE_LOG_ENTRIES : current;
  u32 span = 0;
  // With no entries, the slot before the next index has never been filled.
  if (entries) {
    const u32 oldest = wrapped ? current : 0;
    // The unsigned difference stays right across one overflow of the 32-bit count, as long as the
    // log covers less than about 42949 seconds.
    span = (ring[previous(current)].time - ring[oldest].time) / kCountsPerLogSecond;
  }
  UART_Print("trace_log_entries=%u, next_log_index=%u, log_mask=0x%016llX, show_mask=0x%016llX, log_time(seconds)=%u\n",
             entries, current, static_cast<unsigned long long>(debug_trace_log_mask),
             static_cast<unsigned long long>(show_mask), span);
  UART_Print("--- start of log dump ---\n");

  u32 i = start_index % DEBUG_TRACE_LOG_ENTRIES;
  // Before the ring has wrapped, only the entries below the next index hold
  // events.
  if (!wrapped && i > current) i = current;
  // A start equal to the next index prints nothing, so one dump shows at most 20970 entries.
  while (i != current) {
    const debug_trace_log_entry& e = ring[i];
    if ((e.event_class & show_mask) && e.time >= min_time) {
      char text[256];
      format_entry(e, text, sizeof text);
      if (!filter || !*filter || contains_filter(text, filter)) {
        // The signed cast shows task 0xFF, outside the tasks, as -1.
        UART_Print("[%03u] [%10u] (t%-3di%c) %s", i, e.time, static_cast<int>(static_cast<s8>(e.task)),
                   e.interrupts_enabled ? 'E' : 'D', text);
        if (cli_check_break_requested()) {
          // Steps past the entry just printed, so that the saved index names the first one not yet
          // examined.
          i = (i + 1) % DEBUG_TRACE_LOG_ENTRIES;
          break;
        }
      }
    }
    i = (i + 1) % DEBUG_TRACE_LOG_ENTRIES;
  }
  last_output_log_buffer_index = i;
  UART_Print("--- end of log dump ---\n");
}
