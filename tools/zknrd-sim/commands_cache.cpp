// Simulator commands of the cache module: memory errors injected into its
// DDR controller, faults of its I2C devices and bus, and the bytes its I2C
// memories hold.
#include <cstdlib>
#include <ostream>
#include <string>

#include "commands_sas_i2c.h"
#include "number.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Returns null after printing the error itself, so a caller has nothing to add and just returns.
zksim::CacheModuleRegisters* module_of(Simulator& sim, std::ostream& out) {
  zksim::CacheModuleRegisters* m = sim.machine().cache_registers();
  if (!m) out << "error: no cache module (start with --cache)\n";
  return m;
}

const SimCommand ecc_cmd(
    "ecc",
    "ecc SEVERITY ADDRESS [SYNDROME [DATA]] | ecc assert UPPER LOWER: a memory error of the cache module "
    "(1 read correctable, 2 read uncorrectable, 4/5 write correctable/uncorrectable, 6/7 partial write)",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      zksim::CacheModuleRegisters* m = module_of(sim, out);
      if (!m) return;
      // The array starts at zero, so a SYNDROME or DATA left out is passed on as 0.
      uint64_t v[4] = {};
      if (a.size() == 4 && a[1] == "assert" && number(a[2], &v[0]) && number(a[3], &v[1])) {
        m->inject_hw_assert(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]));
        out << "ok\n";
        return;
      }
      bool ok = a.size() >= 3 && a.size() <= 5;
      // Word i lands in v[i - 1]: "ecc 2 4096 5" gives severity 2, address 4096, syndrome 5 and
      // data 0. The loop stops at the first word that is not a number.
      for (size_t i = 1; ok && i < a.size(); ++i) ok = number(a[i], &v[i - 1]);
      // The injection is tried once all the words have parsed. A refusal by inject_ecc, as for a
      // severity it does not take, gives the same usage message as a bad word.
      if (!ok || !m->inject_ecc(static_cast<int>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]),
                                static_cast<uint32_t>(v[3]))) {
        out << "error: usage: ecc SEVERITY(1,2,4-7) ADDRESS [SYNDROME [DATA]] | ecc assert UPPER LOWER\n";
        return;
      }
      out << "ok\n";
    });

const SimCommand i2c_fault_cmd(
    "i2c-fault",
    "i2c-fault BUS ADDRESS absent|present|nak N|nak-data AFTER TIMES|short AFTER TIMES|cycle N: a fault of the "
    "I2C device at that 8-bit address (bus 0 the module's own, 1 and 2 the backplane sides; on a SAS board 2 and 3 "
    "the adapter's buses)",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      // The SAS adapter's handler gets the command first. When it returns true the command is
      // finished, so a board without a cache module does not go on to the module error below.
      if (sas_i2c_fault(sim, a, out)) return;
      const char* usage =
          "error: usage: i2c-fault BUS ADDRESS absent|present|nak N|nak-data AFTER TIMES|short AFTER TIMES|cycle N\n";
      zksim::CacheModuleRegisters* m = module_of(sim, out);
      if (!m) return;
      uint64_t bus, address, x = 0, y = 0;
      if (a.size() < 4 || !number(a[1], &bus) || !number(a[2], &address)) {
        out << usage;
        return;
      }
      const std::string& what = a[3];
      // This is how many numbers must follow the fault's word. An unknown word counts as 0 here
      // and is caught by the last term of the check below.
      size_t args = what == "nak" || what == "cycle" ? 1 : what == "nak-data" || what == "short" ? 2 : 0;
      // The exact word count is tested first, so a[4] and a[5] are read when they exist. "nak-data
      // 4 1" needs six words in all: the command, bus, address, fault and two numbers.
      if (a.size() != 4 + args || (args >= 1 && !number(a[4], &x)) || (args == 2 && !number(a[5], &y)) ||
          (args == 0 && what != "absent" && what != "present")) {
        out << usage;
        return;
      }
      // The device is looked up and changed within one with_i2c call, so its pointer is not kept
      // past the callback. The callback's result tells whether a device was found.
      bool found = m->with_i2c([&](zksim::I2cEngine& e) {
        zksim::I2cDevice* d = e.find(static_cast<int>(bus), static_cast<uint8_t>(address));
        if (!d) return false;
        apply_i2c_fault(d->faults(), what, x, y);
        return true;
      });
      out << (found ? "ok\n" : "error: no I2C device there\n");
    });

const SimCommand i2c_bus_cmd(
    "i2c-bus",
    "i2c-bus clocks N|clock-low N|bus-reset|bridge-reset|stuck|hang|clear: hold the module's I2C lines low (freed "
    "by N clock pulses, a bus reset, a bridge reset, or never), or hang its engine; i2c-bus BUS stuck|clear: hold "
    "a SAS adapter's bus (2 or 3) until the firmware resets it",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (sas_i2c_bus(sim, a, out)) return;
      const char* usage = "error: usage: i2c-bus clocks N|clock-low N|bus-reset|bridge-reset|stuck|hang|clear\n";
      zksim::CacheModuleRegisters* m = module_of(sim, out);
      if (!m) return;
      uint64_t n = 0;
      using R = zksim::I2cStuck::Release;
      // A default I2cStuck with hang false is what clear writes. The hang form also leaves the
      // stuck part at this default.
      zksim::I2cStuck s;
      bool hang = false;
      if (a.size() == 3 && (a[1] == "clocks" || a[1] == "clock-low") && number(a[2], &n)) {
        // Both words release by clock pulses with the count N. The second field alone tells them
        // apart: 2 for clocks and 1 for clock-low.
        s = {R::Clocks, static_cast<uint8_t>(a[1] == "clocks" ? 2 : 1), static_cast<int>(n)};
      } else if (a.size() == 2 && a[1] == "bus-reset") {
        s = {R::BusReset, 2, 0};
      } else if (a.size() == 2 && a[1] == "bridge-reset") {
        s = {R::BridgeReset, 2, 0};
      } else if (a.size() == 2 && a[1] == "stuck") {
        s = {R::Never, 2, 0};
      } else if (a.size() == 2 && a[1] == "hang") {
        hang = true;
      } else if (!(a.size() == 2 && a[1] == "clear")) {
        out << usage;
        return;
      }
      m->with_i2c([&](zksim::I2cEngine& e) {
        // Both faults are overwritten on every call, so a new one replaces the old one and does
        // not add to it: stuck after hang ends the hang.
        e.faults().stuck = s;
        e.faults().hang = hang;
      });
      out << "ok\n";
    });

const SimCommand nvram_cmd(
    "nvram", "nvram HANDLE OFFSET [COUNT]: bytes of an I2C memory as the device holds them (1 bootstrap, 3 cache "
             "module, 7 local)",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      uint64_t handle, offset, count = 16;
      if (a.size() < 3 || a.size() > 4 || !number(a[1], &handle) || !number(a[2], &offset) ||
          (a.size() == 4 && !number(a[3], &count))) {
        out << "error: usage: nvram HANDLE OFFSET [COUNT]\n";
        return;
      }
      const uint8_t* bytes = sim.machine().nvram_image(static_cast<uint32_t>(handle));
      // The size depends on the handle because nvram_image returns a bare pointer: 256 bytes for
      // the cache module's memory and 8192 for the others.
      size_t size = handle == 3 ? 256 : 8192;
      // The offset is tested first so that size - offset cannot wrap, and offset + count is never
      // formed, as it could overflow. With handle 3 and offset 250, COUNT may be at most 6.
      if (!bytes || offset > size || count > size - offset) {
        out << "error: no such memory or range (a cache module holds 1, 3 and 7)\n";
        return;
      }
      static const char* kHex = "0123456789abcdef";
      std::string line;
      for (uint64_t i = 0; i < count; ++i) {
        if (i) line += ' ';
        // The high half of the byte comes first: 0x3A is shown as "3a".
        line += kHex[bytes[offset + i] >> 4];
        line += kHex[bytes[offset + i] & 15];
      }
      out << line << "\n";
    });

}  // namespace

}  // namespace zkhost
