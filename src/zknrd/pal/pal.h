// The drive-adapter layer as the runtime uses it.
#pragma once

#include "halapi/hal_api.h"
#include "kernel/types.h"

enum pal_adapter_kind : u8 {
  PAL_KIND_NONE = 0,
  PAL_KIND_SAS = 1,
  PAL_KIND_AHCI = 2,
};

extern u32 PALMgr_Events;
extern u8 wwid_number[8];
extern u8 g_MPI_misc_ctrl;

void PAL_MGR_Init(const u8* params);
int PAL_API_Init(u8 adapter, pal_adapter_params* params);
u8 PAL_first_adapter_kind(void);
void PAL_first_adapter_sas_address(u8* out);
const char* PAL_revision_text(void);
void PAL_set_phy_enable(u8 phys);
u8 PAL_phy_enable(void);
void hot_plug_init(void);
void PAL_Event_Task(u32 input);
u32 PAL_LISR(u8 adapter, u64 queue);
