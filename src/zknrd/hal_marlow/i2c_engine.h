// The cache module's I2C engine driven register by register (engine 1 of
// register window 1): clock and set-up, start, address, offset, data and
// stop, acknowledge polling, device detection and discovery, and recovery
// of a stuck bus; and the single-byte unit that reaches the cache sensor.
//
// Each step waits for the engine's event (event slot 16, set by the
// module's interrupt) for at most 5 s. A caller that may not sleep (it holds
// the global lock, as the lockup path does, or runs in interrupt or timer
// context) polls the module's interrupt status for the event instead, and
// every wait of such a caller is a bounded spin. The caller holds the
// engine's mutex for the whole transfer.
#pragma once

#include "hal_marlow/i2c_api.h"
#include "kernel/types.h"

constexpr u32 I2C_ENGINE = 1;
constexpr u32 I2C_ENGINE_BLOCK = 16;
// Engine block registers.
constexpr u32 I2C_REG_STATUS = 0;   // u16
constexpr u32 I2C_REG_CLEAR = 1;
constexpr u32 I2C_REG_DATA = 2;
constexpr u32 I2C_REG_COMMAND = 4;  // u16
constexpr u32 I2C_REG_LINES = 8;
constexpr u32 I2C_REG_CLOCK = 12;
// Status bits.
constexpr u16 I2C_LOCAL_MASTER_ACT = 0x80, I2C_LOST_ARB = 0x40, I2C_STOP_EVENT = 0x20, I2C_ADDRESSED_SLAVE = 0x10,
              I2C_ACKNOWLEDGE = 0x08, I2C_READ_WRITE = 0x04, I2C_START_CMD = 0x02, I2C_BUS_BUSY = 0x01;
constexpr u16 I2C_ERROR_MASK = 0x70;
// Commands (low byte of the command register).
constexpr u8 I2C_CMD_PROBE = 0x01, I2C_CMD_START = 0x81, I2C_CMD_SEND = 0x80, I2C_CMD_RESTART_READ = 0x85,
             I2C_CMD_READ_ACK = 0x8C, I2C_CMD_READ_LAST = 0x84, I2C_CMD_STOP = 0x82;
// Line states.
constexpr u8 I2C_LINES_IDLE = 3;   // data and clock high
constexpr u8 I2C_LINES_HELD = 2;   // clock high, data held low by an acknowledge
constexpr u8 I2C_LINES_CLOCK_LOW = 1;

// Event-slot wait of one step: 50 units of 100 ms, 5 s.
constexpr u32 I2C_STEP_TIMEOUT = 50;

// Set (with the global lock held) around the lockup path's own transfers:
// they neither defer nor wait for the interrupt, which can no longer come.
extern u8 i2c_polled_transfer;

// True when the caller may sleep: it runs without the global lock and
// outside interrupt and timer context.
bool i2c_may_wait(void);
// Waits a few microseconds (a bounded spin when the caller may not sleep,
// where the clock cannot be trusted to move).
void i2c_delay_us(u32 microseconds);
// Sleeps, when the caller may; otherwise returns at once.
void i2c_sleep_ticks(u32 ticks);

// The engine's clock: divider 4,000,000 / (2 x hz). 0, or 1 when refused.
int i2c_speed_set(u32 engine, u32 hz);
// Sets engine 1 up; 0 when healthy.
int fen_i2c_setup(void);
// Tries the recovery steps in turn until the engine is healthy; then, with
// a control byte, probes that address. 0 healthy, else the acknowledge
// status with the error bits left.
u32 i2c_reset_engine(u32 engine, u32 control_byte);
// 1 when a device acknowledges the address (on the bus selected now).
u32 detect_fen_i2c_device(u8 address);
// Probes every device the engine reaches and lists the present ones; the count.
u32 discover_fen_i2c_devices(void);
// Reads a found device's first bytes and lists it.
void print_i2c_info(u32 handle);
// One transfer: exactly one of the counts is non-zero. The bytes moved.
int fen_i2c_masterWriteRead(u32 handle, u32 offset, u32 write_count, const u8* data, u32 read_count, u8* buffer);
// The engine start of HAL_API_I2C_Init: the GPIO and the engine set up, then
// discovery. 0 when the engine works (or there is none).
int fen_i2c_engine_start(void);

// The engine's row of i2c_functions.
int fen_i2c_api_read(u32 handle, void* buffer, u32 offset, u32 length);
int fen_i2c_api_write(u32 handle, const void* data, u32 offset, u32 length);
int fen_i2c_get_device_params(u32 handle, i2c_device_params* params);
int fen_i2c_reset_bus(u32 bus, u32 time);
