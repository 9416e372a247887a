// Stand-in until the console's "set" command is built: the settings keep
// their load values.
#include "cli/console_settings.h"

u8 verbose_drive_failure;
