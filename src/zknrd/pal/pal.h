// The drive-adapter layer as the runtime uses it: its records and services
// (palmgr.h, palapi.h) and what start-up asks of it besides.
#pragma once

#include "halapi/hal_api.h"
#include "kernel/types.h"
#include "pal/palapi.h"
#include "pal/hot_plug.h"
#include "pal/palmgr.h"

enum pal_adapter_kind : u8 {
  PAL_KIND_NONE = 0,
  PAL_KIND_SAS = 1,
  PAL_KIND_AHCI = 2,
};

extern u8 wwid_number[8];
extern u8 g_MPI_misc_ctrl;

u8 PAL_first_adapter_kind(void);
void PAL_first_adapter_sas_address(u8* out);
const char* PAL_revision_text(void);
void PAL_set_phy_enable(u8 phys);
u32 PAL_phy_enable(void);
