// Read-only image layout queries. Only the backup controller's image that
// the host last downloaded has an address; there is no layout table.
#include "resource/rom_layout.h"

#include "cli/uart.h"

void* RLOT_ADDR_FLASH_PIC_FW;

int ROM_layout_initialize(void) { return 0; }

void* ROM_layout_get_pointer(u32 id) {
  switch (id) {
    case RLOT_ID_FLASH_PIC_FW:
      return RLOT_ADDR_FLASH_PIC_FW;
    case RLOT_ID_FLASH_CARRIER_FW:  // nothing downloads a carrier image here
    default:
      return nullptr;
  }
}

u32 ROM_layout_get_size(u32) { return 0xFFFFFFFFu; }
u32 ROM_layout_get_size_for_image(u32, u32) { return 0xFFFFFFFFu; }
void* ROM_layout_get_pointer_for_image(u32, u32) { return nullptr; }

void ROM_layout_dump_table(void) {
  UART_Print("\nROM Layout Offset Table:\n");
  UART_Print("   ID    Offset      Length\n");
  UART_Print("  ---  ----------  ----------\n");
  UART_Print("\n");
}
