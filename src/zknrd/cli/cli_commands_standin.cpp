// Stand-ins until the console's "test" command
// is built: it says so in one line.
// "test" already runs "erase" and "lockup".
#include "bkgnd/erase.h"
#include "cli/cli.h"
#include "cli/cli_commands.h"
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"

namespace {

void not_built(char** words) { UART_Print("   %s not built yet\n", words[0]); }

}  // namespace


void cli_test(int count, char** words, int* lengths) {
  if (count >= 2 && vmk_Strcmp(words[1], "lockup") == 0) {
    UART_Print("Controller lockup requested via CLI command\n");
    lockup_at("cli_test", "cli/cli_test", 608, LU_CLI_FORCED_LOCKUP, 0);
  }
  if (count >= 2 && vmk_Strcmp(words[1], "erase") == 0) {
    if (cli_check_invalid_mode()) return;
    erase_cli_handler(count, words, lengths);
    return;
  }
  not_built(words);
}
