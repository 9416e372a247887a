// Stand-in until the console's command list is built: registrations are
// dropped.
#include "bkgnd/bkgnd_services.h"

void cli_register(const char*, const char*, const char*, cli_handler, const char*, u32) {}
