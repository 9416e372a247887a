// How the AHCI controller model is built: its ports and what each port can
// do. Part of a machine's description.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "ahci/ahci_defs.h"
#include "zkplat/random.h"

namespace zksim {

// The seed the environment names (ZK_MODEL_SEED), else 1: the default seed
// of the machine's generator (zkplat::Random). A run that fails is run
// again with its seed.
inline uint64_t default_model_seed() { return zkplat::Random::env_seed(); }

// Whether the environment names a model seed: such a run is there to try
// interleavings, so nothing short-cuts the drives' queues.
inline bool seeded_run() { return zkplat::Random::env_seeded(); }

struct AhciPortConfig {
  bool hot_plug = false;      // PxCMD.HPCP
  bool external = false;      // PxCMD.ESP
  bool alpe = false;          // aggressive link power management left on by the system firmware
  int64_t link_delay_ns = 0;  // from the end of a COMRESET or an insertion to the link being up
  // From the link coming up after a COMRESET or an insertion to the
  // device's signature: the device is BSY meanwhile (spinning up).
  int64_t reset_busy_ns = 200'000'000;
};

// How the ports behave where a real HBA and real drives are less kind than
// they could be. Each is on by default; tests that look at one protocol step
// at a time may turn one off.
struct AhciStrictness {
  // A drive finishes the queued commands it holds in an order of its own
  // (seeded), and reports several with one Set Device Bits FIS.
  bool ncq_out_of_order = true;
  // PxCMD.CR drops this long after ST is cleared, FR this long after FRE.
  int64_t stop_latency_ns = 2'000'000;
  // PxCLB and PxFB written while the command list (ST or CR) or the FIS
  // receive (FRE or FR) runs are ignored.
  bool ignore_base_writes_while_running = true;
  // An overflow ends the command without completing it: its PxCI bit stays
  // and the port stops, as for a fatal error.
  bool overflow_stops_command = true;
  // An instant memory-backed drive without latency or faults, nothing queued,
  // answers a command inside the doorbell write (no queue forms, so there
  // is nothing to reorder). Off in seeded runs, so that commands queue in
  // the drive and its own order applies.
  bool answer_at_once = !seeded_run();
};

struct AhciConfig {
  uint32_t ports_implemented = 0x3F;  // PI
  bool enclosure_management = true;   // CAP.EMS with an LED message buffer
  bool aggressive_link_pm = true;     // CAP.SALP
  std::array<AhciPortConfig, ahci::kMaxPorts> ports{};
  AhciStrictness strict;
  // The seed of the ports' own choices (the order in which a drive finishes
  // its queued commands, how many it reports at once); empty: drawn from the
  // machine's generator when the controller is built.
  std::optional<uint64_t> seed;
};

}  // namespace zksim
