// Enclosure status monitoring, cabling and hot-plug: what discovery, the
// background task and the drive-adapter layer call. The background task's
// entries (ses_check_status_page, enclosure_drive_overheated_check,
// update_box_cabling_status, ses_debug_page) are declared in
// bkgnd/bkgnd_services.h, ses_update_enclosure_drive_presentmap in
// encl/encl.h, ses_handle_sep_enclosure_hotplug in ris/ris_services.h.
#pragma once

#include "kernel/types.h"

struct io_module_slot;

// Power supplies in alarm, per box: bit i of word i / 32 for supply i.
constexpr u32 PS_ALARM_WORDS = 8;
extern u32 ps_outstanding_alarm_bits[16][PS_ALARM_WORDS];

// The first evaluation of an SES box's status page (discovery).
void ses_initial_check_status_page(u32 box);
// A bay's state from a fresh status page: drive removed (1) or added (2).
void ses_hotplug_array_device_status(u32 event, u32 drive, u32 box, u32 bay);
// Bit 0 of byte 2 of the IO module's first enclosure-services-electronics
// element in its current status page; -1 when it has none.
int ses_io_module_esc_bit(const io_module_slot& m);

// Cabling memory: when each condition was last seen to clear (0 never), and
// whether the dual-IO-module-on-one-connector condition holds.
extern u32 last_rcc_box_mix_clear;
extern u32 last_rcc_mp_to_ctlr_clear;
extern u32 last_rcc_port_loop_clear;
extern u8 last_rcc_mp_to_ctlr_status;
// PALMGR flags of the cabling conditions.
constexpr u8 PAL_MGR_BOX_MIX = 0x08;
constexpr u8 PAL_MGR_PORT_LOOP = 0x10;
