// Stand-in until the cache-module controller is built: the module's
// service start does nothing.
#include "halapi/hal_api.h"

u8* option_rom_handover;

int cache_module_init(u32) { return 0; }
