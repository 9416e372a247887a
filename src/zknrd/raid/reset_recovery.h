// Adapter reset recovery and the phy watch as the drive queues, the
// completion path, the heartbeat and the drive-adapter layer see them: the
// bus-reset hold, the recovery commands' logical request, the restart of a
// drive's or an adapter's queues, the freeze timer and the expander status
// check.
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 RESET_RECOVERY_BUSES = 2;

// A reset happened and recovery is not complete.
extern u8 bus_reset_occurred;
// Heartbeat seconds left before recovery of each bus starts.
extern u8 bus_reset_delay_counter[RESET_RECOVERY_BUSES];
// The logical request of the reset-recovery commands.
extern logical_request* bus_reset_recovery_logical;

void adapter_restart_init(void);
void handle_adapter_reset(u32 bus);
void start_reset_recovery(u32 bus);
// Sends the drive's queued requests unless its bus is in delay or it has
// commands outstanding. Global lock held.
void restart_device(u32 drive);
// Restarts every drive of the adapter whose bus-reset delay has ended
// (PAL_EVENT task, when the adapter is ready again).
void restart_adapter(u32 bus);
void check_reset_recovery_complete(void);
// Counts down a frozen device's freeze timer (the heartbeat once a second,
// the adapter layer's event intake); at 0 the device is unfrozen on its
// active path unless the expander freeze holds it. Takes the global lock.
void check_device_iofreeze_timeout(u32 device);
// Reads an expander's enclosure pages after an adapter event and logs its
// bad phys.
void check_expander_phy_status(u32 expander, u32 phy);
// Reads the expanders' phy error counters and logs links that worsen (the
// ERROR task, at most once a minute).
void check_phy_DWORD_errors(void);
// An internal command to the drive finished.
void update_start_unit_time(u32 drive);

// What the stand-in counts.
extern u32 standin_adapters_restarted;
extern u32 standin_expander_phy_checks;
extern u32 standin_phy_dword_checks;
