// What the machine description says of the SAS host bus adapter's message
// unit (the IOC): the facts it reports, its identity and manufacturing
// data, and the faults it shows from power-on.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zksim {

// The values of the IOC's facts reply.
struct SasIocFacts {
  uint8_t max_chain_depth = 128;
  uint8_t number_of_ports = 1;
  uint8_t max_msix_vectors = 16;
  uint16_t request_credit = 519;
  uint32_t capabilities = 0x0000A03C;  // event replay, MSI-X index, diagnostic buffers, task-set-full handling
  uint32_t fw_version = 0x0B2E0164;    // 11.46.01.100
  uint16_t request_frame_dwords = 32;  // 128-byte frames
  uint16_t max_targets = 32;
  uint16_t max_sas_expanders = 8;
  uint16_t max_enclosures = 8;
  uint16_t protocol_flags = 0x0002;  // SCSI initiator
  uint16_t max_reply_post_depth = 65535;
  uint8_t reply_frame_dwords = 32;
  uint16_t max_persistent_entries = 128;
};

// Faults present from power-on (each may also be set later).
struct SasIocFaults {
  bool hold_reset = false;          // the IOC stays in RESET (never READY) until released
  bool operational_at_load = false; // left OPERATIONAL by an earlier driver
  bool doorbell_used_at_load = false;
  bool no_event_change = false;     // event notification is never answered
  bool refuse_ioc_init = false;
  bool refuse_port_enable = false;
  bool silent_port_enable = false;  // port enable is never answered
};

// Where the drives sit: by default in the bays of an expander that takes the
// adapter's phys 0-3 as one wide port (with an enclosure processor if asked);
// else each drive directly on an adapter phy.
struct SasTopologyConfig {
  bool expander = true;
  int bays = 16;               // the expander's bays, on its phys 8 and up
  // The expander's enclosure processor, on the phy after the bays. Off by
  // default: the firmware disables every device once it finds one.
  bool enclosure = false;
  uint64_t expander_address = 0x500143801234A000ull;
  // The adapter's own SGPIO target (a backplane wired straight to the
  // adapter): it answers SMP GPIO register reads and writes at the
  // adapter's address; its positions start with no drive.
  bool sgpio = false;
};

struct SasIocConfig {
  SasIocFacts facts;
  SasIocFaults faults;
  SasTopologyConfig topology;
  uint64_t sas_address = 0x5001438012345600ull;  // the first phy's; phy n adds n
  uint32_t bios_version = 0x07180100;
  char board_tracer[17] = "ZKSIM0000000001A";
  uint8_t pci_slot = 3;
  // Backplane I2C devices (bus, 8-bit address) that Manufacturing page 8
  // lists with an offset width of 0, as a page written wrong would.
  std::vector<std::pair<uint8_t, uint8_t>> i2c_no_offset;
};

}  // namespace zksim
