// Stand-ins until the console's "set", "hal" and "vc_test" commands are
// built: each says so in one line.
#include "cli/cli_commands.h"
#include "cli/uart.h"

namespace {

void not_built(char** words) { UART_Print("   %s not built yet\n", words[0]); }

}  // namespace

void cli_set(int, char** words, int*) { not_built(words); }
void cli_hal(int, char** words, int*) { not_built(words); }
void cli_vc_test(int, char** words, int*) { not_built(words); }
