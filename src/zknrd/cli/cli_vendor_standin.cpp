// Stand-in until the text console is built: there is no console to feed a
// vendor line to, so every line is refused as if one were still being fed.
#include "cli/uart.h"

int cli_pass_through_vendor(char* text) { return text ? 2 : 1; }
