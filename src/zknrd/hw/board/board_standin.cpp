// Stand-in until the services framework and the host sensor table are
// built: the controller's serial number stays blank, and no service or host
// table runs.
#include "hw/board/board.h"

#include "halapi/hal_api.h"
#include "zkboard/board_catalogue.h"

u8 board_serial_number[16];

void services_init(void) {}
void ocsd_init(void*, u32) {}
void ocsd_initiate_sampling(void) {}
