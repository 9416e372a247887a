// The option ROM's hand-over header, found by start-up.
#include "halapi/hal_api.h"

u8* option_rom_handover;
