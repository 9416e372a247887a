// The cache module's GPIO lines (window 0 of its ASIC): the set-up of the
// GPIO block, the backplane bus selection and reset of the I2C multiplexer,
// the backup-power enable and the backup-power input.
#include "hal_marlow/gpio.h"

#include "cache/cache.h"
#include "cli/uart.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/i2c_api.h"
#include "hal_marlow/i2c_engine.h"
#include "halapi/fenwick_regs.h"
#include "halapi/hal_services.h"
#include "hw/board/board.h"
#include "kernel/io.h"
#include "os/os.h"

namespace {

// Register access goes through put and get, which drop writes and read 0 while window 0 is
// unmapped, so most callers need no check of their own. The multiplexer routines bring the
// bus-control register back to its normal value before they apply another one, with a short delay
// after the change. Backup power is reached by request number, and an unknown number is printed
// and answered with 0.
u8* window0() { return fenwick_reg[0]; }

void put(u32 reg, u32 value) {
  if (u8* w = window0()) writel(value, w + reg);
}

u32 get(u32 reg) {
  u8* w = window0();
  return w ? readl(w + reg) : 0;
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
    // An unknown bus leaves the normal value in place, the same state as bus 0.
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
  // The division rounds down and the extra tick keeps the wait above zero: 25 gives 2 + 1 = 3
  // ticks, 5 gives 0 + 1 = 1.
  i2c_sleep_ticks(time * 100 / 1000 + 1);
  put(GPIO_I2C_BUS_CONTROL, GPIO_I2C_BUS_NORMAL);
  i2c_delay_us(1);
}

u32 HAL_API_GPIO_Read(u32 request) {
  switch (request) {
    case GPIO_REQ_BACKUP_POWER:
      return get(GPIO_INPUTS) & GPIO_INPUT_BACKUP_POWER;
    case 2:
    case 3:
      return 0;
    case 8:
      // The conditional binds more loosely than ||, so either a mapped window or an initiator
      // other than the adapter gives 3.
      return window0() || i2c_initiator[I2C_CACHE_NVRAM] != I2C_INITIATOR_ADAPTER ? 3 : 0;
    default:
      UART_Print("Unknown GPIO request %d\n", request);
      return 0;
  }
}

bool gpio_request_known(u32 request, bool write) {
  // Keep this in step with the requests handled by the read switch and the write test.
  if (write) return request == GPIO_REQ_BACKUP_ENABLE;
  return request == 2 || request == 3 || request == GPIO_REQ_BACKUP_POWER || request == 8;
}

u32 HAL_API_GPIO_Write(u32 request, u32 value) {
  if (request != GPIO_REQ_BACKUP_ENABLE) {
    UART_Print("Unknown GPIO write request %d\n", request);
    return 0;
  }
  // The other bits of the register are kept; the result is the computed value, not a read-back.
  u32 v = get(GPIO_BACKUP_ENABLE);
  v = (value & 1) ? v | GPIO_BACKUP_ENABLE_BIT : v & ~GPIO_BACKUP_ENABLE_BIT;
  put(GPIO_BACKUP_ENABLE, v);
  return v;
}

int HAL_API_Batt_Set(u32 on) {
  // HAL_API_GPIO_Write takes no lock itself, so the read and write of the enable register are
  // covered here.
  OS_global_lock_guard g;
  HAL_API_GPIO_Write(GPIO_REQ_BACKUP_ENABLE, on);
  return 0;
}

u32 gpio_get_battery_status(void) {
  if (memory_module != 1 || !wcxc_ram_size || fbwc_flash_data[FBWC_MODULE_KIND] == 2) return 0;
  return HAL_API_GPIO_Read(2);
}

u32 gpio_get_data(void) { return get(GPIO_INPUTS); }
