// Stand-in until the board services are built: the board's lockup hook,
// which does nothing on these boards.
#include "project_marlow/lockup.h"

void led_lockup(u32) {}
