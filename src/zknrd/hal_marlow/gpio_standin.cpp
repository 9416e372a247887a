// Stand-in until the backup-power layer is built: of the module's GPIO, only
// the set-up and the I2C multiplexer (bus selection and reset); no backup
// power, battery or flash lines.
#include "hal_marlow/gpio.h"

#include "cli/uart.h"
#include "hal_marlow/i2c_engine.h"
#include "halapi/fenwick_regs.h"
#include "hw/board/board.h"
#include "kernel/io.h"

namespace {

u8* window0() { return fenwick_reg[0]; }

void put(u32 reg, u32 value) {
  if (u8* w = window0()) writel(value, w + reg);
}

}  // namespace

void gpio_init(void) {
  u8* w = window0();
  if (!w) return;
  put(GPIO_SETUP, GPIO_SETUP_VALUE);
  put(GPIO_SETUP_2, 0);
  put(GPIO_I2C_BUS_CONTROL, GPIO_I2C_BUS_NORMAL);
  if (isI2Cbackplane()) {
    if (readl(w + GPIO_INPUTS) & GPIO_INPUT_BACKPLANE_I2C)
      UART_Print("i2c backplane detected on patsburg\n");
    else
      UART_Print("i2c backplane not actually detected on patsburg\n");
  }
}

void select_i2c_bus(u32 bus) {
  put(GPIO_I2C_BUS_CONTROL, GPIO_I2C_BUS_NORMAL);
  i2c_delay_us(1);
  switch (bus) {
    case 0:
      break;
    case 1:
      put(GPIO_I2C_BUS_CONTROL, GPIO_I2C_BUS_1);
      break;
    case 2:
      put(GPIO_I2C_BUS_CONTROL, GPIO_I2C_BUS_2);
      break;
    default:
      UART_Print("Unexpected bus for SnA i2c device!\n");
      break;
  }
  i2c_delay_us(1);
}

void reset_i2c_bus(u32 bus, u32 time) {
  UART_Print("reset i2c bus %d\n", bus);
  put(GPIO_I2C_BUS_CONTROL, GPIO_I2C_BUS_NORMAL);
  i2c_delay_us(1);
  put(GPIO_I2C_BUS_CONTROL, GPIO_I2C_BUS_RESET);
  i2c_sleep_ticks(time * 100 / 1000 + 1);
  put(GPIO_I2C_BUS_CONTROL, GPIO_I2C_BUS_NORMAL);
  i2c_delay_us(1);
}
