// The simulator's `temp` command: what the cache module's temperature chip
// and its backup controller measure.
#include <cstdio>
#include <ostream>
#include <string>

#include "number.h"
#include "simulator.h"

namespace zkhost {

namespace {

using Channel = zksim::TemperatureSensor::Channel;

// Ties the word typed on the command line to a sensor channel. The listing and the setter both
// walk this table, so a channel added here is shown and can be set without further code, though
// the usage and help texts name the channels by hand.
struct Named {
  const char* name;
  Channel channel;
};
constexpr Named kChannels[] = {{"int", Channel::Internal}, {"ext1", Channel::External1}, {"ext2", Channel::External2}};

const SimCommand temp_cmd(
    "temp",
    "temp [int|ext1|ext2|cap DEGREES | product ID]: the cache module's temperatures (0-255 degrees): the "
    "temperature chip's internal diode and external diodes (bit 7 set: no reading), the capacitor's as its backup "
    "controller reports it (0, 254, 255: no reading); or the chip's product id; alone, lists them",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      const char* usage = "error: usage: temp [int|ext1|ext2|cap DEGREES(0-255) | product ID(0-255)]\n";
      zksim::Machine& m = sim.machine();
      zksim::CacheModuleRegisters* regs = m.cache_registers();
      zksim::TemperatureSensor* chip = m.cache_sensor();
      zksim::BackupController* backup = m.backup_controller();
      // Checked before the arguments, so without a cache module even a malformed command gets this
      // error and not the usage line.
      if (!regs || !chip || !backup) {
        out << "error: no cache module (start with --cache)\n";
        return;
      }
      if (a.size() == 1) {
        regs->with_i2c([&](zksim::I2cEngine&) {
          // The unsigned conversion makes a byte print as a number; ostream would write a uint8_t
          // as a character.
          for (const auto& c : kChannels) out << c.name << " " << unsigned{chip->temperature(c.channel)} << "\n";
          out << "cap " << unsigned{backup->reg(zksim::BackupController::kCapTemperature)} << "\n";
          char id[8];
          std::snprintf(id, sizeof id, "0x%02x", chip->reg(zksim::TemperatureSensor::kProductId));
          out << "product " << id << "\n";
        });
        return;
      }
      uint64_t v = 0;
      // The range check comes before the narrowing below, which would turn 256 into 0. The
      // no-reading values pass on purpose: "temp ext1 128" sets bit 7.
      if (a.size() != 3 || !number(a[2], &v) || v > 255) {
        out << usage;
        return;
      }
      auto byte = static_cast<uint8_t>(v);
      bool done = regs->with_i2c([&](zksim::I2cEngine&) {
        if (a[1] == "cap") {
          backup->set_capacitor_temperature(byte);
          return true;
        }
        if (a[1] == "product") {
          chip->set_product_id(byte);
          return true;
        }
        for (const auto& c : kChannels) {
          if (a[1] != c.name) continue;
          chip->set_temperature(c.channel, byte);
          return true;
        }
        // An unknown name with a valid number, like "temp foo 5", ends here with nothing changed
        // and gets the usage line.
        return false;
      });
      out << (done ? "ok\n" : usage);
    });

}  // namespace

}  // namespace zkhost
