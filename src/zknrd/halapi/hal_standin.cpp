// Stand-in until the cache restart and the cache-module controller are
// built: the cache's pre-initialisation and the module's service start do
// nothing.
#include "halapi/hal_api.h"

u8* option_rom_handover;
u8 cache_board_present;

int Cache_PreInit(void) { return 0; }
void cmm_init(void) {}
int cache_module_init(u32) { return 0; }
