// Bringing the firmware up and taking it down; the entry table through
// which the host driver calls the firmware.
#pragma once

#include "kernel/types.h"

struct CommandList_struct;

// The four entries, in slot order.
struct raidstack_entries {
  void (*submit)(CommandList_struct* command);  // 0: CISS_NewCommand
  int (*interrupt_control)(u32 flag, u32 vector);  // 1
  void (*stop_background_ios)(void);           // 2
  void (*raid_application_define)(void);       // 3
};
extern raidstack_entries raidstack;

extern u32 dual_domain_supported;
extern u8 PALMGR_init[5];

void raid_application_define(void);
// The OCSD update interval in seconds that the option ROM's 96-byte
// hand-over header carries: its word 19 (bytes 76-79).
u32 handover_ocsd_interval(const u8* handover);
void Init_Task(void);
void stop_background_ios(void);
void free_os_resources(void);
void wait_for_cv_start(void);
void wait_for_cv_init(void);
void get_ciss_config_table(void* buffer, u32 length);
const char* get_operating_system(void);
u32 cpld_revision(void);
// Carries out the host's system power action after a cache flush (0
// none); the last action asked for is kept.
void perform_power_action(u32 action);
extern u32 last_power_action;
void adjust_threads_priority(void);
int unit_test_register(void);
// The boot block's version text, set by bring-up.
extern u8 boot_block_version[4];
