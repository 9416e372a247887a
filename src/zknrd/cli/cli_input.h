// The console's line input: the line editor with its history, the
// pass-through paths that hand it whole lines, and the rules of when and in
// which context a finished line runs.
//
// All state is guarded by the global lock, except the pass-through feed's
// claim, which the host may make while a lockup keeps that lock for good.
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 CLI_HISTORY_LINES = 20;
constexpr u32 CLI_LINE_SIZE = 256;  // a line keeps at most 255 characters
// LP-timer units a line may wait in timer context before the console offers
// to force or discard it (15 seconds).
constexpr u32 CLI_FORCE_PROMPT_DELAY = 1500000;

extern char cli_command_buffers[CLI_HISTORY_LINES][CLI_LINE_SIZE];
extern u32 cmd_history_idx_current;  // slot being edited
extern u32 cmd_history_idx_scroll;   // slot last recalled
extern char* cli_command_buffer;     // the slot being edited (or the finished line)
extern u32 cli_buf_idx;              // characters in the line being edited
extern char cli_parse_buffer[CLI_LINE_SIZE];
extern u8 cli_command_ready;         // a finished line waits to run
extern u8 cli_command_in_progress;
extern u8 cli_command_forced;        // the line runs in timer or lockup context
extern u8 cli_command_force_enable;  // the (F)orce/(D)iscard prompt was printed
extern u32 cli_command_submit_time;  // LP timer when the line was finished
extern u8 discard_next_char_if;      // CR or LF to swallow if it comes next
extern u8 cli_escape_sequence;       // ESC or CSI seen
extern char* cli_pass_thru_command_buffer;  // 256 bytes of pool 0, taken on first use
extern char* cli_pass_thru_byte_ptr;        // next pass-through character
extern u8 cli_pass_thru_command_ready;      // a pass-through text is being fed
extern u8 cli_output_stopped;               // cleared when the next line is parsed

// The console poll: takes input and runs a finished line when the context
// allows. From the heartbeat (timer context), every background pass (task
// context) and the lockup's loop. Takes the global lock when the caller
// does not hold it, and lets it go while the line runs.
void check_for_cli_input(void);

// The pass-through paths. Each refuses while an earlier text is still being
// fed: the proc entry's with all ones (also for more than 255 bytes), the
// BMIC command's with status 16, the vendor hook's with 2 (1: no text).
// A text longer than 255 characters is refused too (the BMIC command's
// ends at its first NUL; the vendor hook's with 1).
int host_cli_pass_through(const char* text, u32 length);
u32 bmic_cli_pass_through(logical_request* request);
int cli_pass_through_vendor(char* text);

// 1 once start-up is done without starting the background task (no phy
// enabled): the IDLE task then polls the console in its place.
u32 cli_lines_run_in_idle_task(void);

// 1 while the console has handed-in text to take or a line waiting or
// running (a line left running by a lockup does not count): the host's
// tools wait for 0.
u32 cli_console_busy(void);
