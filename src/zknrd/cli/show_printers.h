// The console's "show" command and the printers its sections call.
#pragma once

#include "kernel/types.h"
#include "resource/dump.h"

// The section keywords in section order (the position is the section
// number); also the command's help list.
constexpr u32 SHOW_SECTIONS = 57;
extern const char* const show_args[SHOW_SECTIONS];

// Printers of the show command's own sections.
void cli_show_globals(void);
void cli_show_bkgnd(void);
void cli_show_events(void);
void cli_show_vol_ids(void);
void cli_show_drv_errlog(int count, char** words, u32 all, u32 most);
void cli_drive_temperature_show(void);

// The configuration image field by field ("show ris all").
extern const field_desc ris_fields[];
// The running expansion's and rebuild's progress records.
extern const field_desc expand_progress_fields[];
extern const field_desc rebuild_progress_fields[];

// The cache record field by field ("show cache").
extern const field_desc cache_fields[];

// Printers of the queue, stripe-lock and cache sections and of the device
// sections.
void cli_show_queues(u32 all, u32 detail);
u32 cli_show_stripe_locks(u32 verbose);
void cli_show_cache(void);
void cli_show_cache_table(int count, char** words, u32 detail);
void show_pal_device_paths(void);
void cli_show_dev_path_detail(int count, char** words);
void cli_show_phy_info(void);
