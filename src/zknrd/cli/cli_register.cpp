// The console's run-time command list: registration by other subsystems,
// dispatch of a group's words, and the refusal check of commands that must
// not run while the firmware is locked up or in a forced line.
#include "cli/cli.h"
#include "cli/cli_input.h"
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"

// Keeps a linked list of command entries and runs the one a console line names. cli_register()
// adds an entry at the head under the global lock, and cli_handle_cmd() walks the list without it,
// first for commands that have no subgroup and then for those in one. Nothing here unlinks or
// frees an entry, so a walk can go on while another is added.
cli_meta* cli_cmds;

namespace {

// Every name comparison is a prefix test: the word begins with the text.
bool begins_with(const char* word, const char* text) { return vmk_Strncmp(word, text, strlen(text)) == 0; }

bool in_group(const cli_meta* m, const char* group) { return begins_with(group, m->group); }

void list_subgroup(const char* group, const char* word) {
  UART_Print("%s %s Commands:\n", group, word);
  for (const cli_meta* m = cli_cmds; m; m = m->next)
    if (in_group(m, group) && m->subgroup && begins_with(word, m->subgroup))
      UART_Print(" %.16s : %s\n", m->name, m->help);
}

// The count must match exactly, since handlers get no usage check here.
void run(const cli_meta* m, const char* word, int count, char** words, int* lengths) {
  if (static_cast<u32>(count) != m->argument_count) {
    UART_Print("Invalid usage: %s requires %u args\n", word, m->argument_count);
    return;
  }
  m->handler(count, words, lengths);
}

}  // namespace

// The entry keeps the caller's string pointers, not copies, so the strings must outlive the list.
void cli_register(const char* group, const char* subgroup, const char* name, cli_handler handler, const char* help,
                  u32 arguments) {
  auto* m = static_cast<cli_meta*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(cli_meta)));
  if (!m) {
    UART_Print("Failed allocating cli meta struct for %s\n", name);
    return;
  }
  *m = {nullptr, group, subgroup, name, handler, help, arguments};
  OS_global_lock_guard lock;
  // The link is set before the head moves, so the list stays whole.
  m->next = cli_cmds;
  cli_cmds = m;
}

void cli_handle_cmd(const char* group, int count, char** words, int* lengths) {
  if (count <= 0) {
    UART_Print("Available Commands:\n");
    for (const cli_meta* m = cli_cmds; m; m = m->next) {
      if (!in_group(m, group)) continue;
      UART_Print(" %.16s ", m->group);
      if (m->subgroup) UART_Print("%.16s ", m->subgroup);
      UART_Print("%.16s : %s\n", m->name, m->help);
    }
    return;
  }
  for (const cli_meta* m = cli_cmds; m; m = m->next) {
    // A registered "log" also answers to "logs"; where several entries match, the newest wins.
    if (in_group(m, group) && !m->subgroup && begins_with(words[0], m->name)) {
      run(m, words[0], count - 1, words + 1, lengths + 1);
      return;
    }
  }
  // One word that is no command may still name a subgroup.
  if (count == 1) {
    list_subgroup(group, words[0]);
    return;
  }
  for (const cli_meta* m = cli_cmds; m; m = m->next) {
    if (in_group(m, group) && m->subgroup && begins_with(words[0], m->subgroup) && begins_with(words[1], m->name)) {
      run(m, words[1], count - 2, words + 2, lengths + 2);
      return;
    }
  }
  UART_Print("Unrecognized command %s\n", words[1]);
  list_subgroup(group, words[0]);
}

u32 cli_check_invalid_mode(void) {
  if (!current_lockup_code && !cli_command_forced) return 0;
  UART_Print("   Sorry that CLI command is disallowed in lock-up & ISR context\n");
  return 1;
}
