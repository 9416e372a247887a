// How the AHCI controller model is built: its ports and what each port can
// do. Part of a machine's description.
#pragma once

#include <array>
#include <cstdint>

#include "ahci/ahci_defs.h"

namespace zksim {

struct AhciPortConfig {
  bool hot_plug = false;      // PxCMD.HPCP
  bool external = false;      // PxCMD.ESP
  bool alpe = false;          // aggressive link power management left on by the system firmware
  int64_t link_delay_ns = 0;  // from the end of a COMRESET or an insertion to the link being up
};

struct AhciConfig {
  uint32_t ports_implemented = 0x3F;  // PI
  bool enclosure_management = true;   // CAP.EMS with an LED message buffer
  bool aggressive_link_pm = true;     // CAP.SALP
  std::array<AhciPortConfig, ahci::kMaxPorts> ports{};
};

}  // namespace zksim
