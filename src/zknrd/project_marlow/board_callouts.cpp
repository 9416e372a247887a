// Stand-in until the board call-outs are built: no diagnostics table.
#include "project_marlow/board_callouts.h"

void DIAG_Init(u32) {}
void DIAG_Init_after_PAL_Init(void) {}
