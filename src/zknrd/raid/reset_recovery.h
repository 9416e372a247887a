// Adapter reset recovery and the phy watch as the drive queues, the
// completion path, the heartbeat, the drive-adapter layer and the console
// see them: the bus-reset hold and the recovery commands that follow it,
// the restart of a drive's or an adapter's queues, the freeze timer, the
// sampling of phy error counters and the expander status check.
//
// Reset marking, recovery and restarts take the global lock (the heartbeat
// and the adapters call in holding it). The phy watch sends waited commands:
// task context, without the lock.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

constexpr u32 RESET_RECOVERY_BUSES = 2;
constexpr u8 BUS_RESET_DELAY_SECONDS = 8;

// A reset happened and recovery is not complete.
extern u8 bus_reset_occurred;
// Heartbeat seconds left before recovery of each bus starts.
extern u8 bus_reset_delay_counter[RESET_RECOVERY_BUSES];
// The logical request of the reset-recovery commands.
extern logical_request* bus_reset_recovery_logical;

// PALRoot flags bit 1: the next recovery sends no commands.
constexpr u32 PAL_ADAPTER_RECOVER_WITHOUT_COMMANDS = 0x02;
// PALRoot flags: the adapter cannot reach its drives (its controller has
// not come back from a reset in the recovery's time); their commands fail
// unsent until it is back.
constexpr u32 PAL_ADAPTER_UNREACHABLE = 0x20;
// PALRoot flags: the adapter is being recovered (its controller reset and
// not back yet); what a scan finds behind it now is not what is there.
constexpr u32 PAL_ADAPTER_RECOVERING = 0x40;

// 1 when the drive's adapter cannot reach it (PAL_ADAPTER_UNREACHABLE): a
// command that failed then says nothing of the drive.
u32 drive_unreachable(u32 drive);
// 1 while the drive's adapter is being recovered (PAL_ADAPTER_RECOVERING)
// or cannot reach it: a command that failed then was ended by the adapter
// and says nothing of the drive.
u32 drive_adapter_away(u32 drive);
// 1 when some adapter cannot reach its drives.
u32 any_adapter_unreachable(void);
// 1 for a command of the controller's own (an internal command carrying no
// host data, flush or reset-recovery work; rebuild work too, which stops
// and waits for the drives), or of parity initialisation, to a drive its
// adapter cannot reach: the drive
// queues end it unsent rather than hold it until the adapter is back,
// which may be never.
u32 unreachable_gives_up(const physical_request* r);

// Takes the recovery logical request and each drive's recovery request (start-up).
void adapter_restart_init(void);
// The adapter reset its ports: its drives are held for the reset delay.
void handle_adapter_reset(u32 bus);
// The delay ran out and the adapter is ready: one TEST UNIT READY to each
// drive that needs it (those pass the hold), the others restarted.
void start_reset_recovery(u32 bus);
// Sends the drive's queued requests unless its bus is in delay or it has
// commands outstanding.
void restart_device(u32 drive);
// The same for every drive of the adapter (PAL_EVENT task, when the adapter
// is ready again).
void restart_adapter(u32 bus);
// Once a second (the heartbeat): when driver_disabled was cleared since
// the last look, the drives' queues it held go on.
void watch_driver_disabled(void);
// Clears driver_disabled and sends what it held (the driver's removal).
// From then on the hold cannot come back: a console line still queued when
// the removal began must not hold the removal's own flush for good.
void release_drive_io_hold(void);
// 1 once the removal has ended the hold.
extern u8 drive_io_hold_ended;
// Ends the reset state when no bus is in delay and no drive awaits recovery.
void check_reset_recovery_complete(void);
// 1 when a drive of the bus awaits its recovery command.
u32 reset_recovery_requests_pending(u32 bus);
// Counts down a frozen device's freeze timer (the heartbeat once a second,
// the adapter layer's event intake); at 0 the device is unfrozen on its
// active path unless the expander freeze holds it.
void check_device_iofreeze_timeout(u32 device);

// Samples the invalid-DWORD and disparity error counters of the
// controller's phys (blade boards) and of the expanders' phys and reports
// the first errors; the request and the buffer are taken when null.
void check_phy_DWORD_errors(physical_request* request, u8* buffer);
// Reads an expander enclosure processor's configuration and status pages
// and logs the phys and connectors they report bad.
void check_expander_phy_status(u32 device);
// Logs one element of a status page whose status says it is bad.
void ses_connector_status(u32 device, u32 element, const u8* status_page, u32 index);
// Console: "test phy_error exp=<expander idx> phy=<phy #>".
void cli_test_phy_error(u32 argc, const char* const* argv);

// The phy watch's bookkeeping of the controller's phys.
constexpr u32 PHY_WATCH_CONTROLLER_PHYS = 48;
constexpr u32 PHY_WATCH_REPORT_THRESHOLD = 10;   // a difference above this marks the phy bad
constexpr u32 PHY_WATCH_BASELINE_TICKS = 8640000;  // 24 hours
