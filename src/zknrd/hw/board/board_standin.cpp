// Stand-in until the board's I2C backplane is built: the backplane follows
// the board's kind, and the controller's serial number stays blank.
#include "hw/board/board.h"

#include "halapi/hal_api.h"
#include "zkboard/board_catalogue.h"

u8 board_serial_number[16];

u32 isI2Cbackplane(void) {
  const zkboard::BoardInfo* b = zkboard::find_board(GetPCISubsystemID());
  return b && b->kind == zkboard::BoardKind::Ahci ? 1 : 0;
}
