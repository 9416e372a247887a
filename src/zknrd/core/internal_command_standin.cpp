// Stand-in until internal commands are built: nothing is sent; every
// command ends with the status tests choose (a failure unless they say
// otherwise), and the last descriptor is kept for them to read.
#include "core/internal_command.h"

u8 standin_internal_command_status = 4;
internal_command_desc standin_last_internal_command;

u64 internal_command(internal_command_desc* desc) {
  standin_last_internal_command = *desc;
  return standin_internal_command_status;
}
