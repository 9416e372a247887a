// One device on an I2C bus as the bus master sees it: an address phase that
// is acknowledged or not, bytes written (each acknowledged or not), bytes
// read, and the stop that ends a transaction. Faults a test can inject sit
// beside the device's own behaviour.
#pragma once

#include <cstdint>

namespace zksim {

struct I2cFaults {
  bool absent = false;        // never acknowledges its address
  int nak_address = 0;        // the next N address phases go unanswered
  // In the next nak_data_times write transactions that carry bytes, bytes
  // after the first nak_data_after (offset bytes included) are not
  // acknowledged (and not taken).
  int nak_data_times = 0;
  int nak_data_after = 0;
  // In the next short_read_times read transactions that read bytes, the
  // device stops answering after short_read_after bytes.
  int short_read_times = 0;
  int short_read_after = 0;
  // Address phases refused after each completed write while the device
  // writes (its write cycle); memories only.
  int write_cycle = 3;
  // A memory stops answering a read when it reaches this offset (a bad
  // region); -1 for none.
  int64_t unreadable_from = -1;
};

class I2cDevice {
 public:
  explicit I2cDevice(uint8_t address) : address_(address) {}
  virtual ~I2cDevice() = default;
  I2cDevice(const I2cDevice&) = delete;
  I2cDevice& operator=(const I2cDevice&) = delete;

  // The 8-bit write address (the read address has bit 0 set).
  uint8_t address() const { return address_; }
  I2cFaults& faults() { return faults_; }
  const I2cFaults& faults() const { return faults_; }

  // A start (or repeated start) addressed to this device; true when it
  // acknowledges. A transaction left open is abandoned without effect.
  bool start(bool read);
  // A byte from the master; true when acknowledged.
  bool write(uint8_t byte);
  // A byte to the master; false when the device no longer answers.
  bool read(uint8_t* byte);
  // Read transactions the device answered.
  uint64_t read_transactions() const { return read_transactions_; }
  // The stop condition: a memory commits what it was given.
  void stop();
  // A start on the bus addressed to another device: an open transaction
  // ends without effect.
  void deselect();
  // The bus was held in reset: every transaction and write cycle ends.
  void reset();

 protected:
  // The device's own behaviour, within an acknowledged transaction.
  virtual void begin(bool read) = 0;
  virtual bool take(uint8_t byte) = 0;
  virtual uint8_t give() = 0;
  // At the stop; true when a write cycle begins.
  virtual bool commit() = 0;
  virtual void abandon() = 0;
  // Whether the next byte can be given (a memory's bad region).
  virtual bool readable() const { return true; }
  // Whether the device is there to answer its address at all (a drive
  // carrier whose bay is empty is not).
  virtual bool seated() const { return true; }

 private:
  uint8_t address_;
  I2cFaults faults_;
  bool open_ = false;
  bool reading_ = false;
  int bytes_ = 0;           // data bytes of the open transaction
  bool nak_data_ = false;   // this write transaction meets the injected fault
  bool short_read_ = false; // this read transaction meets the injected fault
  int busy_ = 0;            // address phases still refused by the write cycle
  uint64_t read_transactions_ = 0;
};

}  // namespace zksim
