// Disk discovery at start-up: the adapters' scan, the probe, spin-up and
// identification of every device found, the enclosures, the check of the
// topology, the configuration's load from the drives, the host link and SAS
// bandwidth figures, and the write cache's start.
//
// PARSE task, once, before host commands are accepted (the drive commands
// wait); get_discovered_device_info also from the controller commands that
// rediscover.
#pragma once

#include "core/drive_params.h"
#include "kernel/types.h"

extern u8 startup_discovery_complete;
extern u8 PostMemSelfTestStatus;  // non-zero: discovery is skipped
extern u8 dual_domain_detected;
extern u8 allow_sep_sob;
extern u32 pci_bandwidth_MBs;
extern u32 sas_bandwidth_MBs;
extern u32 memory_bandwidth_MBs;  // not measured: 0
extern u8 last_pci_speed;
extern u8 last_pci_width;
extern u8 last_de_emphasis;

// Drive spin-up limits (ticks).
constexpr u32 SPIN_UP_PAIR_PAUSE = 200;
constexpr u32 SPIN_UP_POLL = 50;
constexpr u32 SPIN_UP_LIMIT = 4499;

void do_disk_discovery(void);
void get_discovered_device_info(void);

// The drives a rediscovery is about to forget: each one's device type and
// record; not one whose removal was held meanwhile. Taken under the global
// lock before the device table and the drive records are cleared.
struct known_drives {
  u32 mask;  // bit d: drive d was present
  u8 type[MAX_DRIVES];
  drive_parms record[MAX_DRIVES];
};
void remember_known_drives(known_drives* known);
// get_discovered_device_info after a rediscovery: a drive found again at
// its number, of its type and with its serial number, gets its record back
// instead of the whole identification (one command rather than some thirty,
// which on slow drives would keep the rediscovering command from ending);
// it is still tested for readiness and spun up when it needs it.
void get_rediscovered_device_info(const known_drives* known);
void PCI_bandwidth_init(void);
