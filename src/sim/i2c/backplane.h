// The board's drive backplanes on the cache module's I2C buses 1 and 2: per
// side one backplane with its NVRAM (a 128-byte image naming it and
// counting its bays) and a drive carrier controller in each of its four
// bays. A carrier answers only while a drive sits in its bay.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "i2c/byte_store.h"
#include "i2c/i2c_memory.h"

namespace zksim {

// A backplane's NVRAM as power-on finds it.
struct BackplaneNvramDesc {
  uint16_t id = 0x0100;
  uint8_t bays = 4;
  bool bad_sum = false;
  bool absent = false;
  uint8_t address = 0xA0;  // 0xA0 or 0xA2
};

// A bay's carrier as power-on finds it.
struct CarrierDesc {
  bool absent = false;  // no carrier even with a drive in the bay
  uint8_t box = 1;      // the box number it reports (register 9)
  uint8_t firmware = 5;
  uint8_t type = 1;
  uint8_t bootloader = 7;
  // Found in its bootloader at power-on, its type register not valid
  // (status bit 7 clear).
  bool in_bootloader = false;
};

struct BackplaneSideDesc {
  bool cable = true;  // false: no backplane on this side
  BackplaneNvramDesc nvram;
  std::array<CarrierDesc, 4> carriers;
};

// The NVRAM image: id big-endian at 2, the bay count at 5 (read when the
// NVRAM sits at 0xA0) and at 6 (elsewhere), an 8-bit sum of 0 over the 128
// bytes unless the description asks for a bad one.
std::vector<uint8_t> make_backplane_nvram(const BackplaneNvramDesc& d);

// A drive carrier's controller: a register file (0 its address register, 1
// type, 2 firmware version, 3 and 5 LED bytes, 9 box number, 11 write
// protect, 12 bootloader version, 13 one-shot) answering while `seated`
// says a drive is in its bay.
//
// Its tray-data EEPROM (256 bytes, two 128-byte pages) is seen through the
// window 128-255 on the page register 7 selects; a transfer stops at
// register 255, and window writes are refused while register 11 is set.
// Its bootloader: the nine key bytes "KV4_LDRMX" written one at a time to
// register 4 make that register read 'P', and 0.9 s later status register 6
// shows bit 0 (in the bootloader) and bit 7 (register 1 valid). Register 58
// then takes one Intel HEX record per write (length, address, type, data,
// checksum) and reads 0xAA when the record's bytes sum to 0, else 0x55;
// the record at 0x1800 carries the new firmware version in its first data
// byte, and 3.9 s after the FF record the carrier runs it (register 2).
// Accessors and faults are used with the I2C engine held.
class DriveCarrier : public I2cRegisters {
 public:
  DriveCarrier(uint8_t address, const CarrierDesc& d, std::function<bool()> seated);
  // Whether it answers its address now.
  bool answering() const { return seated(); }
  // A carrier tray put in the bay without a drive: it answers all the same
  // (change with the I2C engine held).
  void set_empty_tray(bool in) { empty_tray_ = in; }

  // The EEPROM kept in a file (a new file starts erased, all ones).
  void keep_eeprom(const std::string& path);
  uint8_t* eeprom() { return eeprom_->data(); }
  uint64_t eeprom_page_writes() const { return eeprom_writes_; }
  uint64_t records_taken() const { return records_taken_; }
  uint64_t records_refused() const { return records_refused_; }
  bool in_bootloader();
  // Faults: refuse the next N records, stay in the bootloader after the FF
  // record, never answer the key; clear_faults ends all three.
  void reject_records(int n) { reject_ = n; }
  void stay_in_bootloader(bool on) { stuck_ = on; }
  void ignore_key(bool on) { no_key_ = on; }
  void clear_faults() { reject_ = 0, stuck_ = false, no_key_ = false, torn_writes_ = 0; }
  // The next N writes to the EEPROM window take their first byte and
  // refuse the rest (a write torn off).
  void tear_eeprom_writes(int n) { torn_writes_ = n; }

 protected:
  bool seated() const override { return !absent_ && (empty_tray_ || (seated_ && seated_())); }
  void begin(bool read) override;
  bool take(uint8_t byte) override;
  uint8_t give() override;
  bool commit() override;
  void abandon() override;
  bool readable() const override { return pointer_ < 256; }

 private:
  bool absent_;
  bool empty_tray_ = false;
  std::function<bool()> seated_;

  void carrier_power_on(const CarrierDesc& d);
  void advance();  // the bootloader's timed steps up to now
  void take_record();
  std::unique_ptr<ByteStore> eeprom_;
  uint32_t pointer_ = 0;
  bool offset_seen_ = false;
  bool record_write_ = false;
  std::vector<uint8_t> record_;
  std::vector<std::pair<uint32_t, uint8_t>> window_;
  std::string key_;
  bool key_taken_ = false;
  bool boot_ = false;
  bool type_valid_ = true;
  int64_t enter_at_ = -1, leave_at_ = -1;
  uint8_t ack_ = 0;
  int new_version_ = -1;
  int reject_ = 0;
  int torn_writes_ = 0;
  bool torn_ = false;  // this write transaction is torn off
  bool stuck_ = false, no_key_ = false;
  uint64_t eeprom_writes_ = 0, records_taken_ = 0, records_refused_ = 0;
};

}  // namespace zksim
