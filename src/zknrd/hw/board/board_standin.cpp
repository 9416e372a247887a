// Stand-in: the controller's serial number stays blank.
#include "hw/board/board.h"

u8 board_serial_number[16];
