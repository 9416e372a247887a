// Stand-in until internal commands are built: every command fails.
#include "core/internal_command.h"

u64 internal_command(internal_command_desc*) { return 4; }
