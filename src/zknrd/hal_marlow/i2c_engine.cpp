// The cache module's I2C engine, driven one step at a time.
#include "hal_marlow/i2c_engine.h"

#include "cli/uart.h"
#include "encl/encl.h"
#include "hal_marlow/gpio.h"
#include "hal_marlow/i2c_table.h"
#include "halapi/fenwick_regs.h"
#include "halapi/hal_api.h"
#include "halapi/hal_timer.h"
#include "kernel/completion.h"
#include "kernel/io.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/vmk.h"
#include "os/os.h"

// Moves bytes between memory and I2C devices by giving the engine one command at a time and
// checking its status after each. Transfers enter through fen_i2c_masterWriteRead, which selects
// the bus, probes the device and hands over to engine_write or engine_read; the cache sensor
// branches off there to the single-byte unit. A step is a command() followed by wait_step(), which
// sleeps on the event set by setFenwickEvent or polls the module's interrupt status. Failed reads
// and set-up go through i2c_reset_engine. The result of the latest transfer is kept in
// SW_RAID_I2C_WORKING.
u8 i2c_polled_transfer;

namespace {

constexpr u32 kEngineClockHz = 100000;
constexpr u32 kReferenceHz = 4000000;
constexpr u32 kAttempts = 3;
constexpr u32 kBusWaitPolls = 20000;
constexpr u32 kBusWaitReport = 10000;
constexpr u32 kAckPolls = 200;
constexpr u32 kAckPollReport = 100;
constexpr u32 kAckPollGapUs = 10;
// A caller that may not sleep spins this many times for the engine's
// event: the engine ends each step well within it.
constexpr u32 kEventPolls = 200000;
constexpr u32 kSpinsPerMicrosecond = 8;
// The backup controller needs a gap between the bytes it gives.
constexpr u32 kFbwcByteGapUs = 100;
// Single-byte unit (window 1).
constexpr u32 kSbuData = 272, kSbuWriteData = 273, kSbuStatus = 516, kSbuAddress = 517, kSbuMode = 518,
              kSbuRead = 519;
constexpr u8 kSbuBusy = 0x01, kSbuError = 0x04, kSbuNoAck = 0x08;
constexpr u8 kSbuClearNoAck = 0x08, kSbuClearError = 0x02;
constexpr u32 kSbuPolls = 1000;
constexpr u32 kSbuSlowUnits = 2500;  // low-precision timer units: a read this slow counts as failed
constexpr u32 kSensorReadBytes = 10;

u32 i2c_events;

u8* window() { return fenwick_reg[FENWICK_I2C]; }
u8* engine_reg(u32 reg) { return window() + I2C_ENGINE_BLOCK * I2C_ENGINE + reg; }

u16 engine_status() { return readw(engine_reg(I2C_REG_STATUS)); }
u8 engine_lines() { return readb(engine_reg(I2C_REG_LINES)) & 3; }
void set_lines(u8 value) { writeb(value, engine_reg(I2C_REG_LINES)); }

// Takes the engine's event from the module's status, where the interrupt
// would have found it.
bool take_event_bit() {
  // The bit is tested first, so a false return leaves the status untouched. Only the I2C bit is
  // written, as an acknowledgement of this one source, and the read after it pushes the write out
  // to the module before the caller starts another step.
  u8* is = fenwick_bar_reg(FENWICK_INT_STATUS);
  if (!(readl(is) & FENWICK_INT_I2C)) return false;
  writel(FENWICK_INT_I2C, is);
  (void)readl(is);
  return true;
}

// The event slot exists only once more than EVENT_SLOT_I2C_DONE events have been set up. Until
// then command() must not touch it and wait_step() polls.
bool events_ready() { return OS_num_thread_events > EVENT_SLOT_I2C_DONE; }

// Code and data byte go out in one 16-bit write, the code in the low half: a start (0x81) for
// address 0xA0 is written as 0xA081.
void command(u8 code, u8 byte) {
  // An event left from a step whose wait gave up must not end this one.
  if (i2c_may_wait() && events_ready())
    while (try_wait_for_completion(&OS_thread_event[EVENT_SLOT_I2C_DONE])) {
    }
  writew(static_cast<u16>(code | (byte << 8)), engine_reg(I2C_REG_COMMAND));
}

// Waits for the end of the step just started; false on a time-out. A step
// whose event is already in the module's status needs no interrupt: taking
// it there spares the round trip through the interrupt handler.
bool wait_step() {
  if (take_event_bit()) return true;
  // Callers that may not sleep, and calls made before the event slots exist, poll here for at most
  // kEventPolls rounds, so a dead engine cannot hang them.
  if (!i2c_may_wait() || !events_ready()) {
    for (u32 i = 0; i < kEventPolls; ++i) {
      if (take_event_bit()) return true;
      cpu_relax();
    }
    return false;
  }
  u32 actual;
  if (OS_event_flags_get(&i2c_events, EVENT_SLOT_I2C_DONE, 0, &actual, I2C_STEP_TIMEOUT) == OS_SUCCESS) return true;
  // The interrupt may only be late: the step itself may have ended.
  return take_event_bit();
}

// A step that must be acknowledged: false on a time-out, a missing
// acknowledge or an error.
bool step_acked() {
  if (!wait_step()) {
    UART_Print("I2C ACK timed out!\n");
    return false;
  }
  // The status is valid only after the step has ended, hence the wait first. An acknowledge alone
  // is not enough: 0x88 passes, while 0x48 fails because the lost-arbitration bit lies in the
  // error mask.
  u16 s = engine_status();
  return (s & I2C_ACKNOWLEDGE) && !(s & I2C_ERROR_MASK);
}

void print_engine_regs(const char* heading) {
  // Sixteen registers take three characters each, 48 in all; the other 24 hold the heading and the
  // terminator, so a heading may have up to 23 characters.
  char line[16 * 3 + 24];
  int at = vmk_Snprintf(line, sizeof line, "%s", heading);
  for (u32 i = 0; i < I2C_ENGINE_BLOCK; ++i)
    at += vmk_Snprintf(line + at, sizeof line - static_cast<size_t>(at), "%02x ",
                       readb(window() + I2C_ENGINE_BLOCK * I2C_ENGINE + i));
  UART_Print("%s\n", line);
}

// Gives up after 20000 polls of 1 us, about 20 ms, and returns nothing either way. A caller that
// needs to know whether the bus came free has to read the status itself.
void wait_out_bus_busy() {
  u32 polls = 0;
  while (polls < kBusWaitPolls && (engine_status() & I2C_BUS_BUSY)) {
    ++polls;
    i2c_delay_us(1);
  }
  if (polls > kBusWaitReport) {
    UART_Print("BUS BUSY exited after %d iterations of 1 usec.\n", polls);
    print_engine_regs("");
  }
}

// The end of a stop is read from the busy bit and not from the step event, so no wait_step()
// follows it.
void fen_i2c_writeStopBit() {
  command(I2C_CMD_STOP, 0);
  wait_out_bus_busy();
}

// Needs both conditions: a device can hold a line low without any error bit being set, and an
// error bit can stay set with both lines high.
bool engine_healthy() { return !(engine_status() & I2C_ERROR_MASK) && engine_lines() == I2C_LINES_IDLE; }

// Address, then the offset bytes (the high one first on two-byte devices).
bool send_offset(const i2c_device_record* d, u32 offset) {
  // For offset 0x1234 a two-byte device is sent 0x12 and then 0x34. A one-byte device gets just
  // the low eight bits.
  if (d->two_offset_bytes) {
    command(I2C_CMD_SEND, static_cast<u8>(offset >> 8));
    if (!step_acked()) return false;
  }
  command(I2C_CMD_SEND, static_cast<u8>(offset));
  return step_acked();
}

// One chunk inside one page (or one register block); the bytes taken.
u32 write_chunk(const i2c_device_record* d, u32 offset, const u8* data, u32 count) {
  u32 taken = 0;
  command(I2C_CMD_START, d->address);
  if (step_acked() && send_offset(d, offset)) {
    for (; taken < count; ++taken) {
      command(I2C_CMD_SEND, data[taken]);
      if (!step_acked()) break;
    }
  }
  // The stop is sent on failure too, so that the bus is released. The count returned covers
  // acknowledged data bytes; it is 0 when the address or the offset was refused.
  fen_i2c_writeStopBit();
  return taken;
}

// A memory answers nothing while it writes what it was given: probe it
// until it acknowledges again, so that the next chunk does not meet the
// write cycle of this one.
void acknowledge_poll(const i2c_device_record* d, u32 location) {
  u32 polls = 0;
  while (polls < kAckPolls) {
    ++polls;
    command(I2C_CMD_PROBE, d->address);
    // wait_step() has to be evaluated first, because the acknowledge bit describes this probe only
    // once the step is over. Each probe is closed with its own stop before the next one starts.
    bool acked = wait_step() && (engine_status() & I2C_ACKNOWLEDGE);
    fen_i2c_writeStopBit();
    if (acked) break;
    i2c_delay_us(kAckPollGapUs);
  }
  if (polls > kAckPollReport)
    UART_Print("I2C write exited after %d iterations of 10 usec. location= 0x%x\n", polls, location);
}

// Returns no result on a time-out. sbu_failed() covers that case, since it counts a busy bit that
// is still set as a failure; call it after each wait.
void sbu_wait(u8* w) {
  for (u32 i = 0; i < kSbuPolls && (readb(w + kSbuStatus) & kSbuBusy); ++i) i2c_delay_us(1);
}

bool sbu_failed(u8* w) {
  u8 s = readb(w + kSbuStatus);
  if (!(s & (kSbuBusy | kSbuError | kSbuNoAck))) return false;
  writeb(kSbuClearNoAck, w + kSbuStatus);
  writeb(kSbuClearError, w + kSbuStatus);
  return true;
}

// The cache sensor's one byte, through the single-byte unit.
u32 sbu_read(const i2c_device_record* d, u32 offset, u8* buffer) {
  u8* w = window();
  for (u32 attempt = 0; attempt < kAttempts; ++attempt) {
    // The time is taken before the first register write so that the whole access is measured. An
    // access that takes kSbuSlowUnits or longer is thrown away and tried again even if the status
    // shows no error.
    u32 began = HAL_API_Timer_ReadLPTimer();
    writeb(static_cast<u8>(offset), w + kSbuData);
    writeb(1, w + kSbuMode);
    writeb(1, w + kSbuRead);
    // The address is written last, after offset, mode and direction are in place, and the wait
    // follows at once. sbu_write keeps the same order.
    writeb(static_cast<u8>(d->address | 1), w + kSbuAddress);
    sbu_wait(w);
    bool failed = sbu_failed(w);
    if (HAL_API_Timer_ReadLPTimer() - began >= kSbuSlowUnits) failed = true;
    if (failed) continue;
    buffer[0] = readb(w + kSbuData);
    return 1;
  }
  return 0;
}

// Makes a single attempt, unlike sbu_read, and returns 0 or 1. The address carries bit 0 here as
// well; a write differs from a read in the mode (2) and in the 0 written to kSbuRead.
u32 sbu_write(const i2c_device_record* d, u32 offset, u8 value) {
  u8* w = window();
  writeb(static_cast<u8>(offset), w + kSbuData);
  writeb(value, w + kSbuWriteData);
  writeb(2, w + kSbuMode);
  writeb(0, w + kSbuRead);
  writeb(static_cast<u8>(d->address | 1), w + kSbuAddress);
  sbu_wait(w);
  return sbu_failed(w) ? 0 : 1;
}

u32 engine_write(const i2c_device_record* d, u32 offset, const u8* data, u32 count) {
  if (offset < d->write_protect)
    UART_Print("Is this write doing what you think it's doing?  May want to double check...\n");
  if (d->kind == I2C_KIND_MEMORY && offset + count > d->size)
    UART_Print("Attempt to write beyond device for handle %d! Request=%d. offset=%d. Actual=%d\n", d->device_handle,
               count, offset, d->size);
  if (d->device_handle == I2C_CACHE_SENSOR) {
    if (count > 1) {
      UART_Print("BTE hasn't implemented multi byte write!\n");
      return 0;
    }
    return sbu_write(d, offset, data[0]);
  }
  // A page size of 0 is taken as 1, which keeps the modulo below from dividing by zero and sends
  // such a device one byte at a time.
  u32 page = d->page_size ? d->page_size : 1;
  u32 moved = 0;
  for (u32 attempt = 0; attempt < kAttempts; ++attempt) {
    // Each attempt starts again at the first byte, so bytes already taken are written once more.
    // After three failures the count of the last attempt is returned, not the highest.
    moved = 0;
    while (moved < count) {
      u32 at = offset + moved;
      u32 chunk = count - moved;
      // A memory chunk must not cross a page boundary. With a page of 32, offset 30 and count 10,
      // the first chunk has room for 2 bytes and the next, at offset 32, takes the other 8. Other
      // devices get chunks of up to a page wherever the offset lies.
      u32 room = d->kind == I2C_KIND_MEMORY ? page - at % page : page;
      if (chunk > room) chunk = room;
      u32 taken = write_chunk(d, at, data + moved, chunk);
      // Polling comes before the check for a short chunk and also follows the last one, so neither
      // a retry nor the next transfer starts while the device is still busy with its write.
      acknowledge_poll(d, at);
      moved += taken;
      if (taken < chunk) break;
    }
    if (moved == count) break;
    UART_Print("i2c_err: bad write to device %d\n", d->device_handle);
  }
  return moved;
}

// The bytes of one read attempt; *engine_failed when the engine could not
// be brought back and the read must end.
u32 read_attempt(const i2c_device_record* d, u32 offset, u8* buffer, u32 count, bool* engine_failed) {
  command(I2C_CMD_START, d->address);
  bool done = wait_step();
  u16 s = engine_status();
  // After an acknowledged address the clock is high and the device holds data low; any other line
  // state counts as a failed start.
  if (!done || !(s & I2C_ACKNOWLEDGE) || (s & I2C_ERROR_MASK) || engine_lines() != I2C_LINES_HELD) {
    // The device's address makes the reset end with a probe of it. A silent device therefore gives
    // a non-zero result even on a working engine, and engine_read stops retrying; a 0 lets it try
    // again.
    if (i2c_reset_engine(I2C_ENGINE, d->address) != 0) {
      fen_i2c_writeStopBit();
      *engine_failed = true;
    }
    return 0;
  }
  u32 got = 0;
  if (send_offset(d, offset)) {
    // The offset is sent in the write direction, then a repeated start turns the bus round without
    // a stop between: address 0xA0 becomes 0xA1.
    command(I2C_CMD_RESTART_READ, static_cast<u8>(d->address | 1));
    if (step_acked()) {
      for (; got < count; ++got) {
        // The final byte is read without an acknowledge, which tells the device to let go of the
        // data line so that the stop can be made. A count of 1 uses this command straight away.
        bool last = got + 1 == count;
        command(last ? I2C_CMD_READ_LAST : I2C_CMD_READ_ACK, 0);
        bool ok = wait_step();
        s = engine_status();
        // The acknowledge bit is not tested here, because on a read the engine gives the
        // acknowledge and the device does not.
        if (!ok || (s & I2C_ERROR_MASK)) {
          if (last)
            UART_Print("I2C Error ocurred at final read. ack= 0x%x, i2c=0x%x., offset=0x%x, cnt=%d!!!\n",
                       s & I2C_ACKNOWLEDGE, s, offset, got);
          break;
        }
        buffer[got] = readb(engine_reg(I2C_REG_DATA));
        if (d->device_handle == I2C_FBWC_REGISTERS) i2c_delay_us(kFbwcByteGapUs);
      }
    }
  }
  fen_i2c_writeStopBit();
  return got;
}

u32 engine_read(const i2c_device_record* d, u32 offset, u8* buffer, u32 count) {
  if (d->kind == I2C_KIND_MEMORY && offset + count > d->size)
    UART_Print("Attempt to read beyond device for handle %d! Request=%d. offset=%d. Actual=%d\n", d->device_handle,
               count, offset, d->size);
  if (d->device_handle == I2C_CACHE_SENSOR) {
    if (count > 1) {
      UART_Print("BTE hasn't implemented multi byte read!\n");
      return 0;
    }
    return sbu_read(d, offset, buffer);
  }
  // Each attempt reads from the first byte again, and the highest count is returned if none is
  // complete: attempts of 3, 7 and 5 bytes out of 8 give 7.
  u32 best = 0;
  for (u32 attempt = 0; attempt < kAttempts; ++attempt) {
    bool engine_failed = false;
    u32 got = read_attempt(d, offset, buffer, count, &engine_failed);
    if (got == count) return count;
    if (got > best) best = got;
    if (engine_failed) break;
  }
  return best;
}

}  // namespace

bool i2c_may_wait(void) { return OS_interrupt_status_get() && !in_interrupt(); }

void i2c_delay_us(u32 microseconds) {
  if (i2c_may_wait()) {
    OS_StallExecution(microseconds);
    return;
  }
  // The spin length is a count and not a measured time: 10 us becomes 80 rounds.
  for (u32 i = 0; i < microseconds * kSpinsPerMicrosecond; ++i) cpu_relax();
}

void i2c_sleep_ticks(u32 ticks) {
  if (i2c_may_wait()) OS_sleep(ticks);
}

int i2c_speed_set(u32 engine, u32 hz) {
  if (hz == 0 || engine > 2) {
    UART_Print("i2c_speed_set received 0 frequency or bad engine count. %d Hz\n", hz);
    return 1;
  }
  // 100000 Hz gives 4000000 / 200000 = 20 exactly. 300000 Hz gives 6.67, cut to 6, so the real
  // clock is 333333 Hz and the difference is printed. 3 MHz gives 0 and is refused. The 64-bit
  // product keeps a large hz from wrapping.
  u8 divider = static_cast<u8>(kReferenceHz / (2ull * hz));
  if (divider == 0) {
    UART_Print("i2c_speed_set received invalid frequency. %d Hz\n", hz);
    return 1;
  }
  u32 actual = kReferenceHz / (2u * divider);
  if (actual != hz) UART_Print("i2c_speed_set: engine %d requested: %d Hz, actual: %d Hz.\n", engine, hz, actual);
  if (window()) writeb(divider, window() + I2C_ENGINE_BLOCK * engine + I2C_REG_CLOCK);
  return 0;
}

int fen_i2c_setup(void) {
  i2c_speed_set(I2C_ENGINE, kEngineClockHz);
  writeb(0x6A, engine_reg(13));
  writeb(2, engine_reg(14));
  writeb(0, engine_reg(15));
  set_lines(0xB0);
  set_lines(0x30);
  i2c_sleep_ticks(25);
  if (engine_lines() != I2C_LINES_IDLE) {
    UART_Print("I2C lines in use at init!  SDA/SCL = %x. Attempting reset...\n", engine_lines());
    // A control byte of 0 leaves out the device probe, as no device is involved yet. The result is
    // not used; the lines are read again instead.
    i2c_reset_engine(I2C_ENGINE, 0);
    if (engine_lines() != I2C_LINES_IDLE) {
      UART_Print("I2C reset did not work! SDA/SCL = %x. Mayday..\n", engine_lines());
      return 1;
    }
  }
  writeb(0, engine_reg(9));
  writeb(0, engine_reg(10));
  writeb(0, engine_reg(I2C_REG_CLEAR));
  writeb(0xFF, engine_reg(11));
  u16 s = engine_status();
  if (s & I2C_ERROR_MASK) {
    UART_Print("I2C error detected at init! Status = 0x%x\n", s);
    i2c_reset_engine(I2C_ENGINE, 0);
    s = engine_status();
    if (s & I2C_ERROR_MASK) {
      UART_Print("I2C error detected after reset! Status = 0x%x\n", s);
      return 1;
    }
  }
  return 0;
}

u32 i2c_reset_engine(u32, u32 control_byte) {
  u8 before[I2C_ENGINE_BLOCK];
  // The registers are saved before any recovery step changes them, for the before and after
  // listing at the end.
  for (u32 i = 0; i < I2C_ENGINE_BLOCK; ++i) before[i] = readb(window() + I2C_ENGINE_BLOCK * I2C_ENGINE + i);
  UART_Print("Enter i2c_reset_engine. control_byte= 0x%x. data_clock= 0x%x. status=0x%x \n", control_byte,
             engine_lines(), engine_status());
  u32 try_map = 0;
  u32 fixed_by = 0;
  // Records step n as bit n of try_map and notes the step after which the engine was healthy. If
  // step 1 fails and step 2 helps, try_map is 0x6 and fixed_by is 2; an engine healthy on entry
  // leaves both at 0.
  auto tried = [&](u32 step) {
    try_map |= 1u << step;
    if (engine_healthy()) fixed_by = step;
  };
  if (!engine_healthy()) {
    fen_i2c_writeStopBit();
    tried(1);
  }
  if (!engine_healthy()) {
    set_lines(0xB0);
    set_lines(0x30);
    i2c_sleep_ticks(3);
    tried(2);
  }
  if (!engine_healthy()) {
    writeb(0, engine_reg(I2C_REG_CLEAR));
    tried(3);
  }
  // This step can be passed over: with no error bits and a line state other than clock-low it does
  // not run, and try_map then shows a gap, for example 0x2E for steps 1, 2, 3 and 5.
  if (!engine_healthy() && ((engine_status() & I2C_ERROR_MASK) || engine_lines() == I2C_LINES_CLOCK_LOW)) {
    // Clock a device that holds the lines out of its byte.
    for (u32 pass = 0; pass < 11 && engine_lines() != I2C_LINES_IDLE; ++pass) {
      set_lines(0x20);
      i2c_sleep_ticks(1);
      set_lines(0x30);
      i2c_sleep_ticks(1);
    }
    fen_i2c_writeStopBit();
    tried(4);
  }
  if (!engine_healthy()) {
    reset_i2c_bus(1, 500);
    tried(5);
  }
  if (!engine_healthy()) {
    u8* reset = fenwick_bar_reg(FENWICK_RESET);
    writel(4096, reset);
    writel(0, reset);
    i2c_sleep_ticks(401);
    tried(6);
  }
  u32 ack_status = 0;
  // The probe needs free lines, and tests the device as well as the engine: a missing acknowledge
  // sets ack_status although the engine may be healthy.
  if (engine_lines() == I2C_LINES_IDLE && control_byte) {
    command(I2C_CMD_PROBE, static_cast<u8>(control_byte));
    if (!wait_step() || !(engine_status() & I2C_ACKNOWLEDGE)) ack_status = 1;
    fen_i2c_writeStopBit();
  }
  // The result combines what is left: lost arbitration (0x40) together with a missing acknowledge
  // (1) returns 0x41.
  u32 errors = engine_status() & I2C_ERROR_MASK;
  bool lines_bad = engine_lines() != I2C_LINES_IDLE;
  if (errors || ack_status || lines_bad) {
    UART_Print("We gave it our best shot, but still issues.  i2c_errors=0x%x, ack_status=0x%x, tryMap=0x%x\n", errors,
               ack_status, try_map);
    set_lines(0xB0);
    set_lines(0x30);
  } else {
    UART_Print("I2C recovered.  whatFixedIt?=%d. tryMap=0x%x\n", fixed_by, try_map);
  }
  char line[16 * 3 + 24];
  int at = vmk_Snprintf(line, sizeof line, "i2c regs before: ");
  for (u32 i = 0; i < I2C_ENGINE_BLOCK; ++i)
    at += vmk_Snprintf(line + at, sizeof line - static_cast<size_t>(at), "%02x ", before[i]);
  UART_Print("%s", line);
  print_engine_regs("\ni2c regs after:  ");
  // Lines still held count as an error the caller must see.
  return ack_status | errors | (lines_bad ? I2C_STOP_EVENT : 0);
}

u32 detect_fen_i2c_device(u8 address) {
  for (u32 pass = 0; pass < kAttempts; ++pass) {
    // Bit 0 is cleared so that the probe always addresses the device for writing: 0xA1 is sent as
    // 0xA0.
    command(I2C_CMD_START, static_cast<u8>(address & 0xFE));
    bool done = wait_step();
    // Lines and status must be sampled before the stop, which releases the data line and would
    // wipe out the sign of the acknowledge.
    u8 lines = engine_lines();
    u16 s = engine_status();
    fen_i2c_writeStopBit();
    if (done) {
      if ((s & I2C_ACKNOWLEDGE) && lines == I2C_LINES_HELD) return 1;
      continue;
    }
    UART_Print("\nACK TIMEOUT: Printing regs:\n");
    print_engine_regs("");
    if (!(engine_status() & I2C_BUS_BUSY)) continue;
    UART_Print("\nBUS BUSY: Trying sanity test...\n");
    u8 b;
    // engine_read is called directly, because fen_i2c_masterWriteRead would normally probe the
    // device first and so come back into this function.
    if (engine_read(&i2c_params2[I2C_LOCAL_NVRAM], 0, &b, 1) == 1) {
      UART_Print("Sanity test passed\n");
    } else {
      UART_Print("Sanity test failed! Result:\n");
      print_engine_regs("");
      UART_Print("\nSanity test failed! Trying reset engine...\n");
      i2c_reset_engine(I2C_ENGINE, 0);
    }
  }
  return 0;
}

int fen_i2c_masterWriteRead(u32 handle, u32 offset, u32 write_count, const u8* data, u32 read_count, u8* buffer) {
  // Refuses a request with both counts zero as well as one with both set, so the code below can
  // tell the direction from write_count alone.
  if ((write_count == 0) == (read_count == 0)) {
    UART_Print("i2c_err: bad request\n");
    return 0;
  }
  if (!window()) {
    UART_Print("i2c_err: i2c not up yet. rdCnt=%d wrCnt =%d\n", read_count, write_count);
    return 0;
  }
  if (handle >= I2C_HANDLE_COUNT || i2c_params2[handle].device_handle != handle) {
    UART_Print("i2c_err: handle not found\n");
    return 0;
  }
  i2c_device_record* d = &i2c_params2[handle];
  bool backplane = handle >= I2C_FIRST_SNA && handle <= I2C_LAST_SNA;
  // The bus has to be selected before the probe, or the address would be looked for on the wrong
  // bus. There is no return between here and the switch back to bus 0; keep it so, since the other
  // devices are reached on bus 0.
  if (backplane) select_i2c_bus(d->bus);
  bool go = true;
  if (!d->flash_in_progress) {
    u8 found = static_cast<u8>(detect_fen_i2c_device(d->address));
    if (found != d->present) {
      UART_Print("i2c device change for handle %d: %s\n", handle, found ? "Added" : "Removed");
      d->present = found;
    }
    // The two memories are tried anyway: a probe can miss them while they
    // finish a write.
    go = found || handle == I2C_BOOTSTRAP_NVRAM || handle == I2C_LOCAL_NVRAM;
  }
  // When the device is absent nothing is transferred: a read buffer is zeroed so the caller does
  // not see old contents, and the return value is 0.
  u32 moved = 0;
  if (go)
    moved = write_count ? engine_write(d, offset, data, write_count) : engine_read(d, offset, buffer, read_count);
  else if (read_count)
    vmk_Memset(buffer, 0, read_count);
  if (backplane) select_i2c_bus(0);

  // The feature flag follows the latest transfer, whichever device it was for. A read from an
  // absent device clears it, and the next complete transfer to another device sets it again.
  u32 wanted = write_count ? write_count : read_count;
  if (moved == wanted) {
    if (!(sw_raid_feature_flags & SW_RAID_I2C_WORKING)) {
      UART_Print("Re-enabling i2c_working feature\n");
      sw_raid_feature_flags |= SW_RAID_I2C_WORKING;
    }
  } else {
    UART_Print("I2C not working! Handle= 0x%x. Address= 0x%x. RetLength=%d. wrCnt=%d. rdCnt=%d.\n", handle,
               d->address, moved, write_count, read_count);
    sw_raid_feature_flags &= static_cast<u16>(~SW_RAID_I2C_WORKING);
  }
  return static_cast<int>(moved);
}

void print_i2c_info(u32 handle) {
  const i2c_device_record* d = &i2c_params2[handle];
  // Zeroed first, so bytes that a short read did not deliver are listed as 0.
  u8 data[255] = {};
  if (handle == I2C_CACHE_SENSOR) {
    // One byte per call, because engine_read refuses longer reads from this sensor.
    for (u32 i = 0; i < kSensorReadBytes; ++i) fen_i2c_masterWriteRead(handle, i, 0, nullptr, 1, data + i);
  } else {
    u32 n = d->size < sizeof data ? d->size : static_cast<u32>(sizeof data);
    if (n) fen_i2c_masterWriteRead(handle, 0, 0, nullptr, n, data);
  }
  char version[16];
  if (handle == I2C_FBWC_REGISTERS) {
    // With bytes 14 and 36 equal to 7 and 2 the version reads 07.02; with byte 36 at 0 it is 007.
    if (data[36])
      vmk_Snprintf(version, sizeof version, "%02d.%02d", data[14], data[36]);
    else
      vmk_Snprintf(version, sizeof version, "%03d", data[14]);
  } else if (handle == I2C_SPD) {
    vmk_Snprintf(version, sizeof version, "%03d", data[96]);
  } else if (handle == I2C_HD_NVRAM_A1 || handle == I2C_HD_NVRAM_A2 || handle == I2C_HD_NVRAM_B1 ||
             handle == I2C_HD_NVRAM_B2) {
    vmk_Snprintf(version, sizeof version, "%02d-%02d", data[0], data[1]);
  } else if (handle >= I2C_HD_BAY_1_A && handle < I2C_HD_NVRAM_B1) {
    vmk_Snprintf(version, sizeof version, "%02d-%02d", data[2], data[12]);
  } else {
    vmk_Snprintf(version, sizeof version, "N/A");
  }
  UART_Print("%s Hdl= %02d. Addr= 0x%2x. V= %s. Data= 0x %02x %02x %02x %02x %02x %02x %02x %02x\n", i2c_label(handle),
             handle, d->address, version, data[0], data[1], data[2], data[3], data[4], data[5], data[6], data[7]);
}

u32 discover_fen_i2c_devices(void) {
  UART_Print("\nBegin discovering i2c devices...\n");
  u32 found = 0;
  auto probe = [&](u32 h) {
    i2c_device_record* d = &i2c_params2[h];
    d->present = static_cast<u8>(detect_fen_i2c_device(d->address));
    return d->present != 0;
  };
  for (u32 h = 0; h < I2C_HANDLE_COUNT; ++h) {
    // Devices on other buses are left out before probe() runs, since their bus is not selected in
    // this pass.
    if (i2c_params2[h].bus != 0 || !probe(h)) continue;
    ++found;
    print_i2c_info(h);
  }
  // The initiator of the first backplane handle stands for the whole range 9 to 28.
  if (i2c_initiator[I2C_FIRST_SNA] == I2C_INITIATOR_ENGINE) {
    UART_Print("Including SnA discovery on fenwick:\n");
    for (u32 h = I2C_FIRST_SNA; h <= I2C_LAST_SNA; ++h) {
      select_i2c_bus(i2c_params2[h].bus);
      bool present = probe(h);
      // Bus 0 is restored before the result is looked at, so an absent device leaves it selected
      // too. print_i2c_info selects the device's bus again through its own transfer.
      select_i2c_bus(0);
      if (!present) continue;
      ++found;
      print_i2c_info(h);
    }
  }
  UART_Print("%d total i2c devices were discovered on fenwick i2c bus\n", found);
  // Devices found through the adapter are not added to the count returned.
  if (i2c_initiator[I2C_FIRST_SNA] == I2C_INITIATOR_ADAPTER) discover_pal_i2c_devices();
  return found;
}

int fen_i2c_engine_start(void) {
  if (!window()) {
    UART_Print("HAL I2C bus not detected. \n");
    // No module means there is nothing to start, which counts as success; the feature flag is left
    // as it was.
    return 0;
  }
  gpio_init();
  if (fen_i2c_setup() != 0) {
    UART_Print("!!! I2C initialization Failed\n");
    sw_raid_feature_flags &= static_cast<u16>(~SW_RAID_I2C_WORKING);
    return 1;
  }
  // Set before discovery, whose listing already makes transfers; those keep the flag or clear it
  // according to their own results.
  sw_raid_feature_flags |= SW_RAID_I2C_WORKING;
  discover_fen_i2c_devices();
  update_drive_leds(0xFFFF);
  return 0;
}

int fen_i2c_api_read(u32 handle, void* buffer, u32 offset, u32 length) {
  return fen_i2c_masterWriteRead(handle, offset, 0, nullptr, length, static_cast<u8*>(buffer));
}

int fen_i2c_api_write(u32 handle, const void* data, u32 offset, u32 length) {
  return fen_i2c_masterWriteRead(handle, offset, length, static_cast<const u8*>(data), 0, nullptr);
}

int fen_i2c_get_device_params(u32 handle, i2c_device_params* p) {
  // Here 0 means success, unlike the read and write entries, where 0 means no bytes moved. The
  // answer comes from the table without any bus access.
  if (handle >= I2C_HANDLE_COUNT || !p) return 1;
  const i2c_device_record& d = i2c_params2[handle];
  p->type = d.kind ? 1 : 2;
  p->bus = d.bus;
  p->address = d.address;
  p->offset_bytes = d.two_offset_bytes ? 2 : 1;
  p->size = d.size;
  p->page_size = d.page_size;
  return 0;
}

int fen_i2c_reset_bus(u32 bus, u32 time) {
  reset_i2c_bus(bus, time);
  return 0;
}

// The other half of the sleeping wait in wait_step(): it sets the same slot that
// OS_event_flags_get waits on there.
void setFenwickEvent(void) { OS_event_flags_set(&i2c_events, EVENT_SLOT_I2C_DONE, 0); }
