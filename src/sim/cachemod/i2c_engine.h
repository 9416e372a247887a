// The cache module's I2C engine (register window 1): three engine blocks of
// 16 bytes, of which the firmware drives engine 1, and the single-byte
// transfer unit; behind them three buses (0 the module's own, 1 and 2 the
// backplane sides behind the multiplexer that the GPIO bus control selects).
//
// Engine block (offsets from 16 x engine):
//   +0  u16 status: 0x80 master active, 0x40 lost arbitration, 0x20 stop
//       event, 0x10 addressed as slave (0x70: the error bits, latched until
//       +1 is written), 0x08 the last address or byte was acknowledged,
//       0x04 a read transaction, 0x01 the bus is busy
//   +1  u8  written (any value) to clear the latched errors
//   +2  u8  the byte last read
//   +4  u16 command: low byte the code, high byte the address or data byte
//   +8  u8  lines: bit 0 data, bit 1 clock (3 idle; 2 while the master holds
//       the bus after an acknowledge). Written to drive the lines by hand:
//       each 0x30 that follows another value is one clock pulse
//   +9..+15 u8 set-up registers (+12 the clock divider), kept as written
// Commands: 0x01 and 0x81 start with the address byte, 0x85 repeated start
// with the read address, 0x80 send a byte, 0x8C read a byte and acknowledge,
// 0x84 read the last byte, 0x82 stop. A command runs to its end before the
// register write returns; every command but the stop then signals the
// engine event (the ASIC's interrupt status bit 19).
//
// Single-byte unit (bus 0): 272 the register number, then the byte read;
// 273 the byte to write; 516 status (bit 0 busy, bit 2 error, bit 3 no
// acknowledge; any write clears bits 2 and 3); 517 the address with bit 0
// set, written last, starts the transfer; 518 1 read, 2 write; 519 1 read,
// 0 write. It signals no event: the firmware polls its status.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "i2c/i2c_device.h"

namespace zksim {

// Lines held by a device that has lost its way, and what frees them.
struct I2cStuck {
  enum class Release {
    None,         // not stuck
    Clocks,       // after `clocks` pulses of the clock line
    BusReset,     // when the multiplexer holds the buses in reset
    BridgeReset,  // when the ASIC's reset register is pulsed
    Never,
  };
  Release release = Release::None;
  uint8_t lines = 2;  // the line state read while stuck (2: data low, 1: clock low)
  int clocks = 0;
};

struct I2cEngineFaults {
  I2cStuck stuck;
  bool hang = false;         // commands never end and signal nothing (until a bridge reset)
  int busy_after_stop = 0;   // status reads that still show the bus busy after each stop
  // Steps end later, on the module's own thread, as on hardware where a byte
  // takes its time: the firmware sees the end only through the interrupt.
  bool slow = false;
};

class I2cEngine {
 public:
  static constexpr int kBuses = 3;
  static constexpr uint16_t kMasterActive = 0x80, kLostArb = 0x40, kStopEvent = 0x20, kAddressedSlave = 0x10,
                            kAck = 0x08, kRead = 0x04, kBusBusy = 0x01, kErrors = 0x70;

  // on_event: a step ended (the ASIC's status bit 19). on_work: a slow step
  // waits for run_pending() on the module's thread.
  I2cEngine(std::function<void()> on_event, std::function<void()> on_work)
      : on_event_(std::move(on_event)), on_work_(std::move(on_work)) {}

  void attach(int bus, I2cDevice* device);
  // The device at this 8-bit address on the bus, or null.
  I2cDevice* find(int bus, uint8_t address) const;

  uint64_t read(uint64_t offset, unsigned size);
  void write(uint64_t offset, uint64_t value, unsigned size);

  // The GPIO bus-control register (window 0, 0x88): 0x10 bus 0, 0x14 bus 1,
  // 0x18 bus 2, 0 holds every bus in reset.
  void bus_control(uint32_t value);
  // The ASIC's reset register (window 0, word 56): 4096 then 0 resets the engine.
  void bridge_reset(uint32_t value);

  I2cEngineFaults& faults() { return faults_; }
  bool work_pending() const { return work_pending_; }
  // Ends the slow step that is under way.
  void run_pending();
  int selected_bus() const { return bus_; }
  uint8_t lines() const;
  uint64_t commands() const { return commands_; }

 private:
  static constexpr uint64_t kEngine1 = 16;
  static constexpr uint64_t kSbuData = 272, kSbuWrite = 273, kSbuStatus = 516, kSbuAddress = 517,
                            kSbuMode = 518, kSbuRead = 519;

  void command(uint16_t value);
  void execute(uint16_t value);
  void start(uint8_t address);
  void stop();
  void line_write(uint8_t value);
  void single_byte_transfer(uint8_t address);
  uint16_t status();
  bool stuck() const { return faults_.stuck.release != I2cStuck::Release::None; }
  void unstick(I2cStuck::Release by);

  std::function<void()> on_event_;
  std::function<void()> on_work_;
  bool work_pending_ = false;
  uint16_t pending_command_ = 0;
  std::vector<I2cDevice*> buses_[kBuses];
  std::vector<uint8_t> regs_ = std::vector<uint8_t>(0x1000);
  I2cEngineFaults faults_;
  int bus_ = 0;
  bool in_reset_ = false;
  bool bridge_reset_held_ = false;
  // The transaction of engine 1.
  I2cDevice* device_ = nullptr;
  bool master_ = false;
  bool reading_ = false;
  bool acked_ = false;
  uint16_t errors_ = 0;
  uint8_t data_ = 0xFF;
  int busy_reads_ = 0;
  uint8_t last_line_write_ = 0x30;
  uint8_t sbu_status_ = 0;
  uint64_t commands_ = 0;
};

}  // namespace zksim
