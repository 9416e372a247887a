// The console's line input: intake of serial keys and pass-through text,
// the line editor and its history, and the rules of when a finished line
// runs.
#include "cli/cli_input.h"

#include "bkgnd/bkgnd.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "cli/cli.h"
#include "cli/uart.h"
#include "core/host_copy.h"
#include "halapi/hal_timer.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "tasks/task.h"

char cli_command_buffers[CLI_HISTORY_LINES][CLI_LINE_SIZE];
u32 cmd_history_idx_current;
u32 cmd_history_idx_scroll;
char* cli_command_buffer = cli_command_buffers[0];
u32 cli_buf_idx;
char cli_parse_buffer[CLI_LINE_SIZE];
u8 cli_command_ready;
u8 cli_command_in_progress;
u8 cli_command_forced;
u8 cli_command_force_enable;
u32 cli_command_submit_time;
u8 discard_next_char_if;
u8 cli_escape_sequence;
char* cli_pass_thru_command_buffer;
char* cli_pass_thru_byte_ptr;
u8 cli_pass_thru_command_ready;
u8 cli_output_stopped;

namespace {

constexpr u32 kLineMax = CLI_LINE_SIZE - 1;
constexpr u32 kBackspace = 8, kLineFeed = 10, kReturn = 13, kEscape = 27, kCsi = 155, kDelete = 127;
constexpr u32 kUp = 0x1B41, kDown = 0x1B42, kLeft = 0x1B44;

// A pass-through writer owns the feed from its test of the feed until its
// text is published. The lockup's loop keeps the global lock for good and
// the host must still be able to hand it lines, so this claim is an atomic
// flag of its own rather than that lock.
u8 pass_thru_claimed;
// 1 while the lockup console runs a line of its own.
u32 lockup_line_running;
// Set while keys are being taken from the serial port: the last key has
// left the port before its line counts as ready, and the host's tools must
// not see the console idle between the two.
u32 console_taking_keys;
// Set when a character of the line being edited was dropped for want of
// room: that line is refused at its end instead of running without its
// tail.
bool line_overflowed;

// Claims the feed for one writer: false while a text is still being fed or
// another writer is handing one in.
bool claim_feed() {
  if (__atomic_exchange_n(&pass_thru_claimed, 1, __ATOMIC_ACQ_REL)) return false;
  if (__atomic_load_n(&cli_pass_thru_command_ready, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&pass_thru_claimed, 0, __ATOMIC_RELEASE);
    return false;
  }
  return true;
}

void release_feed() { __atomic_store_n(&pass_thru_claimed, 0, __ATOMIC_RELEASE); }

// The buffer is taken on the first use and kept; null when none is free. A
// lockup keeps the pool's lock for good, so a first use after one takes a
// buffer of the console's own.
char* feed_buffer() {
  static char lockup_buffer[CLI_LINE_SIZE];
  if (!cli_pass_thru_command_buffer)
    cli_pass_thru_command_buffer = current_lockup_code
                                       ? lockup_buffer
                                       : static_cast<char*>(__mem_alloc(MEM_POOL_LPRAM, 0, CLI_LINE_SIZE));
  return cli_pass_thru_command_buffer;
}

// Starts feeding the text now in the buffer (NUL-terminated).
void publish_feed() {
  cli_pass_thru_byte_ptr = cli_pass_thru_command_buffer;
  __atomic_store_n(&cli_pass_thru_command_ready, 1, __ATOMIC_RELEASE);
  release_feed();
}

// Takes the next input character; false when none waits. Pass-through bytes
// are signed characters: above 127 they become codes the editor drops.
bool next_char(u32* c) {
  while (__atomic_load_n(&cli_pass_thru_command_ready, __ATOMIC_ACQUIRE)) {
    signed char byte = *cli_pass_thru_byte_ptr;
    if (byte != 0) {
      ++cli_pass_thru_byte_ptr;
      *c = static_cast<u32>(static_cast<int>(byte));
      return true;
    }
    __atomic_store_n(&cli_pass_thru_command_ready, 0, __ATOMIC_RELEASE);
    // An escape sequence ends with its text: the next text's first
    // character is its own.
    cli_escape_sequence = 0;
  }
  if (!HAL_API_UART_KBHit()) return false;
  *c = static_cast<u32>(HAL_API_UART_GetChar());
  return true;
}

bool dropped(u32 c) {
  return c <= 7 || c == 9 || c == 11 || c == 12 || (c >= 14 && c <= 31) || c > 126;
}

void erase_shown_line() {
  for (u32 i = 0; i < cli_buf_idx; ++i) UART_Print("%c %c", kBackspace, kBackspace);
}

void recall(u32 key) {
  if (key == kUp)
    cmd_history_idx_scroll = cmd_history_idx_scroll == 0 ? CLI_HISTORY_LINES - 1 : cmd_history_idx_scroll - 1;
  else
    cmd_history_idx_scroll = cmd_history_idx_scroll == CLI_HISTORY_LINES - 1 ? 0 : cmd_history_idx_scroll + 1;
  char* current = cli_command_buffers[cmd_history_idx_current];
  current[0] = 0;
  vmk_Memcpy(current, cli_command_buffers[cmd_history_idx_scroll], CLI_LINE_SIZE);
  current[kLineMax] = 0;
  erase_shown_line();
  cli_command_buffer = current;
  cli_buf_idx = static_cast<u32>(strlen(current));
  line_overflowed = false;
  UART_Print("%s", current);
}

void finish_line(u32 c) {
  UART_Print("\n");
  discard_next_char_if = static_cast<u8>(c == kLineFeed ? kReturn : kLineFeed);
  if (line_overflowed) {
    line_overflowed = false;
    UART_Print("Line longer than %u characters; it is not run\n", kLineMax);
    cli_buf_idx = 0;
    cli_command_buffer[0] = 0;
    return;
  }
  if (cli_buf_idx == 0) return;
  cmd_history_idx_current = (cmd_history_idx_current + 1) % CLI_HISTORY_LINES;
  cmd_history_idx_scroll = cmd_history_idx_current;
  cli_command_buffers[cmd_history_idx_current][0] = 0;
  cli_command_submit_time = HAL_API_Timer_ReadLPTimer();
  cli_command_force_enable = 0;
  cli_command_ready = 1;
}

void take_input() {
  while (!cli_command_ready) {
    u32 c;
    if (!next_char(&c)) return;
    if (c == kEscape || c == kCsi) {
      cli_escape_sequence = static_cast<u8>(c);
      continue;
    }
    if (cli_escape_sequence) {
      if (c == '[') continue;
      cli_escape_sequence = 0;
      // A line end is never part of a sequence: it ends the line.
      if (c != kLineFeed && c != kReturn) c = 0x1B00 + c;
    }
    if (c == kUp || c == kDown) {
      discard_next_char_if = 0;
      recall(c);
      continue;
    }
    if (c == kDelete || c == 28 || c == kLeft) c = kBackspace;
    if (dropped(c)) {
      discard_next_char_if = 0;
      continue;
    }
    if (c == discard_next_char_if) {
      discard_next_char_if = 0;
      continue;
    }
    discard_next_char_if = 0;
    if (c == kLineFeed || c == kReturn) {
      finish_line(c);
    } else if (c == kBackspace) {
      if (cli_buf_idx == 0) continue;
      UART_Print("%c %c", kBackspace, kBackspace);
      cli_command_buffer[--cli_buf_idx] = 0;
    } else if (cli_buf_idx < kLineMax) {
      UART_Print("%c", static_cast<char>(c));
      cli_command_buffer[cli_buf_idx++] = static_cast<char>(c);
      cli_command_buffer[cli_buf_idx] = 0;
    } else {
      line_overflowed = true;
    }
  }
}

// Timer or interrupt context: a "!" line is forced; another waits, and after
// 15 seconds the console offers to force or discard it.
void timer_context_rules() {
  if (cli_command_buffer[0] == '!') {
    cli_command_forced = 1;
    return;
  }
  if (!cli_command_force_enable) {
    if (HAL_API_Timer_ReadLPTimer() - cli_command_submit_time > CLI_FORCE_PROMPT_DELAY) {
      UART_Print("**Bkgnd hasn't started CLI command! (F)orce, (D)iscard, or keep waiting.\n");
      cli_command_force_enable = 1;
    }
    return;
  }
  if (!HAL_API_UART_KBHit()) return;
  int key = HAL_API_UART_GetChar();
  if (key == 'f' || key == 'F') {
    UART_Print("Forcing CLI command in Timer/ISR context!\n");
    cli_command_forced = 1;
  } else if (key == 'd' || key == 'D') {
    UART_Print("CLI command discarded!\n");
    cli_command_buffer = cli_command_buffers[cmd_history_idx_current];
    cli_buf_idx = 0;
    cli_command_ready = 0;
  }
}

}  // namespace

void check_for_cli_input(void) {
  bool took = OS_interrupt_status_get() != 0;
  if (took) OS_int_global_disable();
  __atomic_store_n(&console_taking_keys, 1u, __ATOMIC_SEQ_CST);
  take_input();
  __atomic_store_n(&console_taking_keys, 0u, __ATOMIC_SEQ_CST);
  bool runs = false;
  if (cli_command_ready && !(cli_command_in_progress && !current_lockup_code)) {
    bool timer = current_task_id() == 0xFFFFFFFFu;
    if (timer) timer_context_rules();
    if (cli_command_ready) {
      if (current_lockup_code) cli_command_forced = 1;
      runs = cli_command_forced || (!timer && cli_command_buffer[0] != '!');
    }
  }
  if (!runs) {
    // Without the background task (no phy enabled) the IDLE task takes the
    // console's lines: a line waiting in timer context wakes it.
    const bool wake_idle = cli_command_ready && current_task_id() == 0xFFFFFFFFu && cli_command_buffer[0] != '!' &&
                           cli_lines_run_in_idle_task();
    if (took) OS_int_global_enable();
    if (wake_idle) OS_event_flags_set(&Bkgnd_Events, EVENT_SLOT_IDLE, 0);
    return;
  }
  cli_command_in_progress = 1;
  // A line left running by a lockup keeps cli_command_in_progress set for
  // good, so the lockup console's own line is marked apart: the host's
  // tools see it running from before it leaves the ready buffer.
  if (current_lockup_code) __atomic_store_n(&lockup_line_running, 1u, __ATOMIC_RELEASE);
  u32 length = static_cast<u32>(strlen(cli_command_buffer));
  vmk_Memcpy(cli_parse_buffer, cli_command_buffer, length + 1);
  cli_command_buffer = cli_command_buffers[cmd_history_idx_current];
  cli_buf_idx = 0;
  cli_command_ready = 0;
  if (took) OS_int_global_enable();
  cli_parse_command(cli_parse_buffer, length);
  cli_command_forced = 0;
  cli_command_in_progress = 0;
  __atomic_store_n(&lockup_line_running, 0u, __ATOMIC_RELEASE);
}

int host_cli_pass_through(const char* text, u32 length) {
  if (length > kLineMax || !claim_feed()) return -1;
  char* buffer = feed_buffer();
  if (!buffer) {
    release_feed();
    return -1;
  }
  vmk_Memcpy(buffer, text, length);
  buffer[length] = 0;
  publish_feed();
  return 0;
}

u32 bmic_cli_pass_through(logical_request* request) {
  if (!claim_feed()) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  char* buffer = feed_buffer();
  if (!buffer) {
    release_feed();
    request->Status = BMIC_INVALID;
    return 1;
  }
  // Only what the host sent: a shorter buffer must not be over-read, nor an
  // earlier line's tail run after it. The text ends at its first NUL; one
  // longer than the console takes is refused whole, not run without its
  // tail (nor left waiting for the next text's).
  u32 bytes = bmic_host_bytes(request);
  if (bytes > CLI_LINE_SIZE) bytes = CLI_LINE_SIZE;
  if (bytes && MEM_SGHostCopy(request, reinterpret_cast<uintptr_t>(buffer), bytes, 0, 0x2, nullptr)) {
    release_feed();
    request->Status = BMIC_INVALID;
    return 1;
  }
  if (bytes == CLI_LINE_SIZE && !memchr(buffer, 0, CLI_LINE_SIZE)) {
    release_feed();
    request->Status = BMIC_INVALID;
    return 1;
  }
  buffer[bytes < kLineMax ? bytes : kLineMax] = 0;
  publish_feed();
  return 1;
}

int cli_pass_through_vendor(char* text) {
  if (!text) return 1;
  if (!claim_feed()) return 2;
  char* buffer = feed_buffer();
  if (!buffer) {
    release_feed();
    return 2;
  }
  u32 n = 0;
  while (n < kLineMax && text[n]) {
    buffer[n] = text[n];
    ++n;
  }
  // A text longer than the console takes is refused whole.
  if (text[n]) {
    release_feed();
    return 1;
  }
  buffer[n] = 0;
  publish_feed();
  return 0;
}

u32 cli_lines_run_in_idle_task(void) {
  return parse_ready_to_accept_cmd && !OS_thread_started(&task[TASK_BKGND]) ? 1 : 0;
}

u32 cli_console_busy(void) {
  if (__atomic_load_n(&pass_thru_claimed, __ATOMIC_ACQUIRE) ||
      __atomic_load_n(&cli_pass_thru_command_ready, __ATOMIC_ACQUIRE))
    return 1;
  if (__atomic_load_n(&cli_command_ready, __ATOMIC_ACQUIRE) || __atomic_load_n(&lockup_line_running, __ATOMIC_ACQUIRE) ||
      __atomic_load_n(&console_taking_keys, __ATOMIC_SEQ_CST))
    return 1;
  return __atomic_load_n(&cli_command_in_progress, __ATOMIC_ACQUIRE) && !current_lockup_code ? 1 : 0;
}
