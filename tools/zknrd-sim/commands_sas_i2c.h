// The I2C commands on the SAS adapter's own buses (the backplane's memories
// and carrier controllers behind the adapter's ISTWI tool): the i2c-fault
// and i2c-bus commands hand a line naming one of those buses here.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "i2c/i2c_device.h"
#include "simulator.h"

namespace zkhost {

// One i2c-fault word (absent, present, nak, nak-data, short, cycle) with its
// numbers, applied to a device's fault set, wherever the device sits.
void apply_i2c_fault(zksim::I2cFaults& f, const std::string& what, uint64_t x, uint64_t y);

// "i2c-fault BUS ADDRESS ..." on a SAS board's adapter bus (2 or 3): the
// device's fault set, as on the module's buses. False when the line is not
// for an adapter bus (nothing printed then).
bool sas_i2c_fault(Simulator& sim, const SimArgs& a, std::ostream& out);

// "i2c-bus BUS stuck|clear" on an adapter bus: the bus held (until a reset
// of the bus by its GPIO) or freed. False when the line names no bus.
bool sas_i2c_bus(Simulator& sim, const SimArgs& a, std::ostream& out);

}  // namespace zkhost
