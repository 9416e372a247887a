// Stand-in until the CISS intake is built: an empty configuration table and
// no command is accepted.
#include "halapi/ciss.h"

u8 HAL_cfg_table[CISS_CFG_TABLE_SIZE];

int CISS_NewCommand(CommandList_struct*) { return -1; }
