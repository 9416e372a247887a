// SAS link operations for drives behind expanders and for SAS devices, as
// drive bring-up uses them: the query whether a drive failed its NOTIFY
// (ENABLE SPINUP), a link reset of the expander phy a drive hangs on, the
// switch-on of transport layer retries and an enclosure processor's support
// check. Task context; each waits for its commands.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// PALMgmtDevice::SpecialFlags bit: drives behind this expander may stay in
// NOTIFY (ENABLE SPINUP).
constexpr u8 MGMT_SPECIAL_NOTIFY_SPINUP = 0x02;

// An expander reported zoning enabled (its parameters are read by the SAS
// link operations); discovery then resets the devices one by one.
extern u8 expander_zoning_enabled;

// SMP DISCOVER of the drive's phy: the status; on success the response's
// byte 50 goes to *stuck.
u32 ChkExpndrNotifyEnableSpinupFailure(u32 drive, physical_request* request, logical_request* logical, void* buffer,
                                       u8* stuck);
// SMP PHY CONTROL (link reset) of the drive's phy: the status.
u32 SendSmpPhyControlLinkReset(u32 drive, physical_request* request, logical_request* logical, void* buffer);
// Turns on transport layer retries of a SAS drive.
void enable_TLR(u32 drive);
// Keeps the support bits of an enclosure processor's answer.
void check_sep_sob_support(u32 drive, u8* buffer);
