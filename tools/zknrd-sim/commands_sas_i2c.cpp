// The I2C commands on the SAS adapter's own buses: a fault of one device
// there, or the whole bus held until the firmware resets it through the
// adapter's GPIO.
#include "commands_sas_i2c.h"

#include <cstdlib>
#include <string>

#include "i2c/i2c_device.h"
#include "number.h"
#include "sas/sas_ioc.h"

namespace zkhost {

// Injects faults into I2C devices on the SAS adapter's buses, or holds a whole bus. Both commands
// first ask adapter_bus whether the word names such a bus; their result says whether the command
// was dealt with, so false, with nothing printed, leaves it to the caller, while true also covers
// errors already reported. Faults of different kinds add up on a device, since each sets only its
// own fields, until `present` resets them all.
void apply_i2c_fault(zksim::I2cFaults& f, const std::string& what, uint64_t x, uint64_t y) {
  if (what == "absent") f.absent = true;
  if (what == "present") f = zksim::I2cFaults{};
  if (what == "nak") f.nak_address = static_cast<int>(x);
  if (what == "nak-data") f.nak_data_after = static_cast<int>(x), f.nak_data_times = static_cast<int>(y);
  if (what == "short") f.short_read_after = static_cast<int>(x), f.short_read_times = static_cast<int>(y);
  if (what == "cycle") f.write_cycle = static_cast<int>(x);
}

namespace {

// The adapter when the word names one of its buses.
zksim::SasIoc* adapter_bus(Simulator& sim, const std::string& word, uint8_t* bus) {
  zksim::SasIoc* ioc = sim.machine().sas();
  uint64_t n;
  // The order matters: n has a value only once number has succeeded. *bus is written only on
  // success, so callers must not use it after a null result.
  if (!ioc || !number(word, &n) || (n != zksim::SasIoc::kI2cBusLow && n != zksim::SasIoc::kI2cBusHigh)) return nullptr;
  *bus = static_cast<uint8_t>(n);
  return ioc;
}

}  // namespace

bool sas_i2c_fault(Simulator& sim, const SimArgs& a, std::ostream& out) {
  uint8_t bus;
  zksim::SasIoc* ioc = a.size() >= 2 ? adapter_bus(sim, a[1], &bus) : nullptr;
  if (!ioc) return false;
  const char* usage =
      "error: usage: i2c-fault BUS ADDRESS absent|present|nak N|nak-data AFTER TIMES|short AFTER TIMES|cycle N\n";
  uint64_t address, x = 0, y = 0;
  if (a.size() < 4 || !number(a[2], &address) || address > 0xFF) {
    out << usage;
    return true;
  }
  const std::string& what = a[3];
  // The count of numbers after the fault's name, so `nak-data 3 1` makes six words in all. An
  // unknown name counts as 0 and is turned away by the last test below.
  size_t args = what == "nak" || what == "cycle" ? 1 : what == "nak-data" || what == "short" ? 2 : 0;
  if (a.size() != 4 + args || (args >= 1 && !number(a[4], &x)) || (args == 2 && !number(a[5], &y)) ||
      (args == 0 && what != "absent" && what != "present")) {
    out << usage;
    return true;
  }
  // The device is looked up only after all words are checked, so a usage error never changes a
  // fault.
  zksim::I2cDevice* d = ioc->i2c_device(bus, static_cast<uint8_t>(address));
  if (!d) {
    out << "error: no I2C device there\n";
    return true;
  }
  apply_i2c_fault(d->faults(), what, x, y);
  out << "ok\n";
  return true;
}

bool sas_i2c_bus(Simulator& sim, const SimArgs& a, std::ostream& out) {
  uint64_t n;
  // A word that is no number is left to the caller, but a number that is not an adapter bus is
  // answered here with an error, unlike in sas_i2c_fault, which returns false for both.
  if (a.size() < 2 || !number(a[1], &n)) return false;
  uint8_t bus;
  zksim::SasIoc* ioc = adapter_bus(sim, a[1], &bus);
  if (!ioc) {
    out << "error: no adapter I2C bus " << a[1] << " (a SAS board's buses are " << int{zksim::SasIoc::kI2cBusLow}
        << " and " << int{zksim::SasIoc::kI2cBusHigh} << ")\n";
    return true;
  }
  if (a.size() != 3 || (a[2] != "stuck" && a[2] != "clear")) {
    out << "error: usage: i2c-bus BUS stuck|clear\n";
    return true;
  }
  ioc->set_i2c_stuck(bus, a[2] == "stuck");
  out << "ok\n";
  return true;
}

}  // namespace zkhost
