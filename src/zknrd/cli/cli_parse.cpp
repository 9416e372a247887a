// The console parser: splits a line into words and runs the command its
// first word names; "help", "calc" and the comment word live here.
#include <cstring>

#include "cli/cli.h"
#include "cli/cli_commands.h"
#include "cli/cli_input.h"
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "project_marlow/lockup.h"

namespace {

using cli_action = void (*)(int count, char** words, int* lengths);

void cli_help(int count, char** words, int* lengths);

void cli_unknown(int, char** words, int*) { UART_Print("   Unknown CLI command, %s\n", words[0]); }

void cli_comment(int, char**, int*) {}

void cli_bmic_checked(int count, char** words, int* lengths) {
  if (cli_check_invalid_mode()) return;
  cli_bmic(count, words, lengths);
}

// Always run without the global lock; a lockup keeps it, though: letting it
// go would set the stopped firmware running again.
void cli_vc_test_unlocked(int count, char** words, int* lengths) {
  bool held = OS_interrupt_status_get() == 0 && !current_lockup_code;
  if (held) OS_int_global_enable();
  cli_vc_test(count, words, lengths);
  if (held) OS_int_global_disable();
}

// "log": the most words each keyword takes, what its optional words must
// begin with, and the usage a refusal prints. Words a keyword does not take
// refuse the line before a log is changed.
struct log_form {
  const char* keyword;
  u8 most;
  const char* third;   // what word 3 (after the keyword's value) begins with, or null
  const char* second;  // what word 2 begins with when it is optional, or null
  const char* usage;
};
const log_form log_forms[] = {
    {"lreq", 5, "wrap", nullptr, "   Usage:  %s %s <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]\n"},
    {"preq", 4, "wrap", nullptr, "   Usage:  %s %s <request_count> [wrap[:max_lat[_lockup]=#]]\n"},
    {"malloc", 3, nullptr, nullptr, "   Usage:  %s %s <count>\n"},
    {"dma", 4, "wrap", nullptr, "   Usage:  %s %s <request_count> [wrap]\n"},
    {"stop", 3, nullptr, "trace", "   Usage:  %s %s [trace]\n"},
    {"all", 2, nullptr, nullptr, "   Usage:  %s %s\n"},
};

bool begins(const char* word, const char* prefix) { return vmk_Strncmp(word, prefix, strlen(prefix)) == 0; }

void cli_log_checked(int count, char** words, int* lengths) {
  for (const log_form& f : log_forms) {
    if (count < 2 || vmk_Strcmp(words[1], f.keyword) != 0) continue;
    const char* not_taken = nullptr;
    if (count > f.most)
      not_taken = words[f.most];
    else if (f.second && count >= 3 && !begins(words[2], f.second))
      not_taken = words[2];
    else if (f.third && count >= 4 && !begins(words[3], f.third))
      not_taken = words[3];
    if (not_taken) {
      cli_word_not_taken(not_taken);
      UART_Print(f.usage, words[0], words[1]);
      return;
    }
  }
  cli_log(count, words, lengths);
}

void cli_group(int count, char** words, int* lengths) { cli_handle_cmd(words[0], count - 1, words + 1, lengths + 1); }

void cli_uart(int count, char** words, int*) { UART_command_handler(count - 1, words + 1); }

struct cmd_code {
  const char* word;
  cli_action action;
};

const cmd_code cmd_codes[] = {
    {"help", cli_help},
    {"set", cli_set},
    {"show", cli_show},
    {"test", cli_test},
    {"hal", cli_hal},
    {"bmic", cli_bmic_checked},
    {"bmic_hex", cli_bmic_checked},
    {"ciss", cli_bmic_checked},
    {"ciss_hex", cli_bmic_checked},
    {"mem_dump", cli_mem_dump},
    {"mem_dump_dw", cli_mem_dump},
    {"csp_nvram", cli_unknown},
    {"log", cli_log_checked},
    {"reset", cli_unknown},
    {"mem_poke", cli_unknown},
    {"host_mem_dump", cli_host_mem_dump},
    {"host_mem_dump_dw", cli_host_mem_dump},
    {"rom", cli_unknown},
    {"calc", cli_calc},
    {"vc_test", cli_vc_test_unlocked},
    {"//", cli_comment},
    {"lu_cache", cli_group},
    {"hw", cli_group},
    {"services", cli_group},
    {"resource", cli_group},
    {"uart", cli_uart},
    {"bkgnd", cli_group},
    {"crash_dump", cli_unknown},
};
static_assert(sizeof cmd_codes / sizeof cmd_codes[0] == 28);

void cli_help(int count, char**, int*) {
  if (count > 1) {
    UART_Print("   Enter a command with no args for a list of supported args.\n");
    return;
  }
  UART_Print("Available commands are:\n");
  for (const cmd_code& c : cmd_codes) UART_Print("   %s\n", c.word);
  UART_Print("Hints:\n");
  UART_Print("   ! prefix forces execution in ISR context (otherwise bkgnd).\n");
  UART_Print("   Hit any key during lengthy serial output to abort.\n");
}

bool ends_word(char c, bool quoted, u32 at) {
  if (c == '\r' || c == '\n' || c == '\t' || c == 0) return true;
  return !quoted && (c == ' ' || c == ',' || (at == 0 && c == '!'));
}

}  // namespace

void cli_parse_command(char* line, u32 length) {
  cli_output_stopped = 0;
  cli_number_refused = 0;
  char* words[CLI_MAX_WORDS] = {};
  int lengths[CLI_MAX_WORDS] = {};
  int count = 0;
  bool quoted = false;
  bool too_many = false;
  char* start = nullptr;
  for (u32 i = 0; i <= length; ++i) {
    char c = i == length ? 0 : line[i];
    if (!quoted && c >= 'A' && c <= 'Z') line[i] = c = static_cast<char>(c - 'A' + 'a');
    if (ends_word(c, quoted, i)) {
      if (!start) continue;
      line[i] = 0;
      words[count] = start;
      lengths[count] = static_cast<int>(line + i - start);
      start = nullptr;
      ++count;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!start) {
      // A word the list has no room for: the line would run without it.
      if (count == static_cast<int>(CLI_MAX_WORDS)) {
        too_many = true;
        break;
      }
      start = line + i;
    }
  }
  if (count == 0) return;
  UART_disable_timestamps();
  if (too_many) {
    UART_Print("   More than %u words in the line; it is not run\n", CLI_MAX_WORDS);
    UART_enable_timestamps();
    return;
  }
  const cmd_code* found = nullptr;
  for (const cmd_code& c : cmd_codes)
    if (!found && vmk_Strcmp(c.word, words[0]) == 0) found = &c;
  if (found)
    found->action(count, words, lengths);
  else
    cli_unknown(count, words, lengths);
  UART_enable_timestamps();
}

void cli_calc(int count, char** words, int*) {
  u64 a = 0, b = 0;
  if (count == 4) {
    a = aton(words[1]);
    b = aton(words[3]);
  }
  // A number that could not be read computes nothing: "result" keeps its
  // value.
  if (count != 4 || cli_number_refused) {
    UART_Print("   Usage:  %s <integer1> <operation(+,-,|,&,^,<<,>>,*,/,/!,%%,d*,d/)> <integer2>\n", words[0]);
    return;
  }
  const char* op = words[2];
  UART_Print("%llu(0x%llX) %s %llu(0x%llX) = ", static_cast<unsigned long long>(a), static_cast<unsigned long long>(a),
             op, static_cast<unsigned long long>(b), static_cast<unsigned long long>(b));
  u64 r;
  switch (op[0]) {
    case '+':
      r = a + b;
      break;
    case '-':
      r = a - b;
      break;
    case '*':
      r = a * b;
      break;
    case '/':
    case '%':
      // "/!" and "%!" skip no check that matters: nothing divides by 0.
      if (b == 0) {
        UART_Print("Div-by-0\n");
        return;
      }
      r = op[0] == '/' ? a / b : a % b;
      break;
    case '&':
      r = a & b;
      break;
    case '|':
      r = a | b;
      break;
    case '^':
      r = a ^ b;
      break;
    case '<':
      r = a << (b & 63);
      break;
    case '>':
      r = a >> (b & 63);
      break;
    default:
      UART_Print("Unrecognized operation\n");
      return;
  }
  UART_Print("%llu(0x%llX)\n", static_cast<unsigned long long>(r), static_cast<unsigned long long>(r));
  cli_calc_result = r;
}
