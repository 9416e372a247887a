// Stand-in until the CISS intake is built: an empty configuration table, and
// a submitted command is not taken.
#include "halapi/ciss.h"

ciss_cfg_tbl_struct ciss_cfg_tbl;
ciss_cfg_tbl_struct* HAL_cfg_table = &ciss_cfg_tbl;

void CISS_NewCommand(CommandList_struct*) {}
int HAL_API_CISS_Init(void) { return 0; }
void notify_completion(listbuff*) {}
void BuildInvalidCmdInfo(const char*, listbuff*, u32, u32, u32) {}
