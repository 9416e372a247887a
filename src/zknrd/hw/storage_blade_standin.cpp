// Stand-in until the board description says where the board sits: it is
// never in a storage blade.
#include "bkgnd/bkgnd_services.h"

u32 board_is_in_storage_blade(void) { return 0; }
