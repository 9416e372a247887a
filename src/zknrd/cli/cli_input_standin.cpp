// Stand-in until the console is built: no serial keyboard; text handed in by
// host_cli_pass_through is taken a line at a time, and of all commands only
// "test lockup" runs.
#include "cli/cli_input.h"

#include "cli/uart.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"

namespace {

constexpr u32 kLineMax = 255;

char pass_thru_buffer[kLineMax + 1];
u32 pass_thru_pos;
u32 pass_thru_ready;  // set by the host's thread, cleared by the poll

void run_line(const char* line) {
  if (vmk_Strcmp(line, "test lockup") == 0) {
    UART_Print("Controller lockup requested via CLI command\n");
    lockup_at("cli_test", "cli/cli_test", 608, LU_CLI_FORCED_LOCKUP, 0);
  }
}

}  // namespace

int host_cli_pass_through(const char* text, u32 length) {
  if (__atomic_load_n(&pass_thru_ready, __ATOMIC_ACQUIRE) || length > kLineMax) return -1;
  vmk_Memcpy(pass_thru_buffer, text, length);
  pass_thru_buffer[length] = 0;
  pass_thru_pos = 0;
  __atomic_store_n(&pass_thru_ready, 1u, __ATOMIC_RELEASE);
  return 0;
}

void check_for_cli_input(void) {
  if (!__atomic_load_n(&pass_thru_ready, __ATOMIC_ACQUIRE)) return;
  // One line per poll; empty lines (the second half of CR LF) run nothing.
  char line[kLineMax + 1];
  u32 n = 0;
  char c = 0;
  while ((c = pass_thru_buffer[pass_thru_pos]) != 0 && c != '\r' && c != '\n') {
    line[n++] = c;
    ++pass_thru_pos;
  }
  line[n] = 0;
  bool ended = c != 0;
  if (ended) ++pass_thru_pos;
  if (!ended || pass_thru_buffer[pass_thru_pos] == 0)
    __atomic_store_n(&pass_thru_ready, 0u, __ATOMIC_RELEASE);  // the text is used up
  if (ended && n) run_line(line);
}
