// SAS link operations for drives behind expanders and for SAS devices, as
// drive bring-up uses them: the query whether a drive failed its NOTIFY
// (ENABLE SPINUP), a link reset of the expander phy a drive hangs on, the
// switch-on of transport layer retries and an enclosure processor's support
// check; and the parameters of SAS expanders, read by SMP when an expander
// or a disk behind it arrives. Task context; each waits for its commands.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// PALMgmtDevice::SpecialFlags bits: a split backplane (its phys form
// groups of bays; the record owns a split-backplane table), and drives
// behind this expander may stay in NOTIFY (ENABLE SPINUP).
constexpr u8 MGMT_SPECIAL_SPLIT_BACKPLANE = 0x01;
constexpr u8 MGMT_SPECIAL_NOTIFY_SPINUP = 0x02;

// Device flags an expander's parameters set: the enclosure identifier is
// valid for box matching. And an enclosure processor's: it lacks box
// services (no switch expander above it, and it does not offer them).
constexpr u32 PAL_DEVFLAG_BOX_ID_VALID = 1u << 7;
constexpr u32 PAL_DEVFLAG_SEP_NO_SOB = 1u << 11;

// The split-backplane table a management record may own (272 bytes of
// general memory): the bay of each phy, the group of each phy, and the
// box assignment's 16-entry map (0xFF not assigned).
constexpr u32 SPLIT_BP_BAY = 0;
constexpr u32 SPLIT_BP_GROUP = 128;
constexpr u32 SPLIT_BP_BOX_MAP = 256;
constexpr u32 SPLIT_BP_BOX_MAP_ENTRIES = 16;

// An expander reported zoning enabled (its parameters are read by the SAS
// link operations); discovery then resets the devices one by one.
extern u8 expander_zoning_enabled;

// An SMP function: its code, request and response lengths (bytes after the
// frame header), and request bytes 2 and 3.
struct smp_command {
  u8 function;
  u32 request;
  u32 response;
  u8 byte2;
  u8 byte3;
};

// One waited SMP command to `device` about `phy`, with the records given;
// the frame is built in `buffer` when the expander takes it so (device
// flag bit 0), else from the CDB fields. The driver status; *response
// points at the response.
u32 send_smp(u32 device, const smp_command& c, u8 phy, u8 operation, physical_request* r, logical_request* l,
             u8* buffer, const u8** response);

// SMP DISCOVER of the drive's phy: the status; on success the response's
// byte 50 goes to *stuck.
u32 ChkExpndrNotifyEnableSpinupFailure(u32 drive, physical_request* request, logical_request* logical, void* buffer,
                                       u8* stuck);
// SMP PHY CONTROL (link reset) of the drive's phy: the status.
u32 SendSmpPhyControlLinkReset(u32 drive, physical_request* request, logical_request* logical, void* buffer);
// Turns on transport layer retries of a SAS drive.
void enable_TLR(u32 drive);
// Keeps the support bits (0 and 1) of an enclosure processor's support byte
// (buffer[0]); marks the device PAL_DEVFLAG_SEP_NO_SOB when bit 0 is set,
// no switch expander lies above it and bit 1 is clear.
void check_sep_sob_support(u32 drive, u8* buffer);

// Reads the expander at `index` (29 or below), or every expander from
// PALMGR.MgmtDeviceStartIndex to 28 (above 29), by SMP: phy count, zoning,
// identification, box identifier, the per-phy connector, bay and port
// fields, vacant phys and the phy error baselines. PAL_EVENT task (with the
// hot-plug records) or any other task (with records of its own); outside
// the tasks it reads nothing.
void PAL_CO_GetExpanderParams(u32 index);

// The product identifications the expander reading treats specially,
// each compared as a prefix of the expander's product.
extern const char* const split_backplane_products[3];
extern const char* const enclosure_id_excluded_products[3];
extern const char* const two_expander_box_products[2];
extern const char* const bays_from_one_products[1];
