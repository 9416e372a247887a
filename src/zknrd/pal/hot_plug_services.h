// What the hot-plug handling calls of other subsystems: the enclosures'
// other drive-present maps and their expander discovery, the drive
// engine's expander parameters (raid/sas_link.cpp), monitoring's data of
// a hot-plugged drive and its status word, and the erase activity's
// sanitize parameters (bkgnd/erase_sanitize.cpp), each built by its owner.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Marks a drive inserted (2) or removed (1) in its enclosure's drive-present
// map through the I2C backplane (encl/). No board's bays sit on SGPIO, so no
// box is kept that way.
void i2c_update_enclosure_drive_presentmap(u32 device, u32 state);
// Rediscovers an expander's phys (encl/).
void GetExpanderDiscoverParams(u32 expander);
// Reads an expander's parameters again (raid/sas_link.cpp).
void PAL_CO_GetExpanderParams(u32 expander);
// Reads the monitor-and-performance data of a drive just inserted; the
// management processor's status word, bit 0 a BAE occurred (monitor/).
void read_hot_plugged_mp_data(u32 drive);
extern u16 mp_status;
// Forgets the sanitize parameters kept for the drive (bkgnd/).
void erase_clear_sanitize_params(u32 drive);
// Probes an arrived SAS drive's sanitize support, noticing one it still
// runs (bkgnd/).
void erase_probe_arrived_drive(u32 drive, physical_request* preq, logical_request* lreq, u8* buffer);
