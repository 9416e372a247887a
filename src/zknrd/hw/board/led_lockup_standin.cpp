// Stand-in until the board services are built: the board's lockup hook,
// which does nothing on these boards.
#include "hw/board/board.h"

void led_lockup(u32) {}
