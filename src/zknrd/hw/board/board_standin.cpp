// Stand-in until the board description is built: facts from the catalogue.
#include "hw/board/board.h"

#include "project_marlow/board_callouts.h"
#include "zkboard/board_catalogue.h"

static u32 board_id;

namespace {
char product_id[17] = "                ";
}  // namespace

const char* board_vendor_id = "ZK      ";
const char* board_product_id = product_id;
u8 board_serial_number[16];

void board_api_init(u32 subsystem_id) {
  board_id = subsystem_id;
  const zkboard::BoardInfo* b = zkboard::find_board(board_id);
  const char* model = b ? b->model : "";
  for (u32 i = 0; i < 16; ++i) {
    product_id[i] = *model ? *model : ' ';
    if (*model) ++model;
  }
}
void board_init(u32) { PAL_CO_BoardConnPortInit(); }
void board_start(void) {}
int Timer_Init(void) { return 0; }
u32 board_get_max_da_devices(void) { return 8; }
// 1.5 and 6 Gb/s.
u32 board_get_min_sas_link_rate(void) { return 8; }
u32 board_get_max_sas_link_rate(void) { return 10; }
u32 board_is_blade_mezz(void) {
  const zkboard::BoardInfo* b = zkboard::find_board(board_id);
  return b && b->blade_mezzanine ? 1 : 0;
}
u32 board_has_compatible_cache_module(void) { return zkboard::find_board(board_id) ? 1 : 0; }
u32 isI2Cbackplane(void) {
  const zkboard::BoardInfo* b = zkboard::find_board(board_id);
  return b && b->kind == zkboard::BoardKind::Ahci ? 1 : 0;
}
u32 board_has_mfc_nvram(void) { return 0; }
void services_init(void) {}
void sensor_start(void) {}
void ocsd_init(void*, u32) {}
void ocsd_initiate_sampling(void) {}
