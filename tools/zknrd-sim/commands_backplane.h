// The board's I2C backplanes in the simulator: the power-on options that
// shape them and the `backplane` command that shows them.
#pragma once

#include <string>

#include "machine/machine.h"

namespace zkhost {

// --backplane [1|2|both]: the sides with a cable. "" when taken, else why not.
std::string set_backplane_sides(zksim::MachineDesc& m, const std::string& word);
// --bp-nvram SIDE:id=HEX|bays=N|badsum|absent|at=0xA2.
std::string set_backplane_nvram(zksim::MachineDesc& m, const std::string& text);
// --carrier SIDE:BAY:absent|box=N|fw=N|type=N.
std::string set_carrier(zksim::MachineDesc& m, const std::string& text);

}  // namespace zkhost
