// The cache module's GPIO lines that the I2C engine needs: the set-up of the
// GPIO block, the backplane bus selection of the I2C multiplexer, and the
// reset of the buses behind it (window 0 of the module's ASIC). Callable in
// any context; waits shorter than a tick spin, a bus reset sleeps only when
// the caller may.
#pragma once

#include "kernel/types.h"

// Window-0 GPIO registers.
constexpr u32 GPIO_SETUP = 0x80;
constexpr u32 GPIO_SETUP_VALUE = 0x3F0;
constexpr u32 GPIO_I2C_BUS_CONTROL = 0x88;
constexpr u32 GPIO_I2C_BUS_NORMAL = 0x10;
constexpr u32 GPIO_I2C_BUS_1 = 0x14;
constexpr u32 GPIO_I2C_BUS_2 = 0x18;
constexpr u32 GPIO_I2C_BUS_RESET = 0x00;
constexpr u32 GPIO_INPUTS = 0xA0;
constexpr u32 GPIO_INPUT_BACKPLANE_I2C = 0x02;
constexpr u32 GPIO_SETUP_2 = 0xE4;
constexpr u32 GPIO_INPUT_BACKUP_POWER = 0x01;
constexpr u32 GPIO_BACKUP_ENABLE = 0x100;
constexpr u32 GPIO_BACKUP_ENABLE_BIT = 0x20;
// Requests of HAL_API_GPIO_Read and HAL_API_GPIO_Write.
constexpr u32 GPIO_REQ_BACKUP_ENABLE = 1;  // write: backup power on (bit 0)
constexpr u32 GPIO_REQ_BACKUP_POWER = 4;   // read: the backup-power input

void gpio_init(void);
// Routes the engine to bus 0, 1 or 2.
void select_i2c_bus(u32 bus);
// Holds the buses in reset for `time` ms.
void reset_i2c_bus(u32 bus, u32 time);
// Requests 1 (write), 2, 3, 4, 8 (read); others print and give 0.
u32 HAL_API_GPIO_Read(u32 request);
u32 HAL_API_GPIO_Write(u32 request, u32 value);
// Whether the request is one the two operations above know (reads 2, 3, 4
// and 8; the write 1).
bool gpio_request_known(u32 request, bool write);
// The inputs register (0 without a module).
u32 gpio_get_data(void);
