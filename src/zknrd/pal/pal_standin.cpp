// Stand-in until the drive adapters are built: the adapter is chosen and
// set up through the board call-outs, and it has no drives.
#include "os/os.h"
#include "pal/pal.h"
#include "pal/palmgr.h"
#include "project_marlow/board_callouts.h"
#include "tasks/task.h"

u32 PALMgr_Events;
u8 wwid_number[8];
u8 g_MPI_misc_ctrl;
static u8 phy_enable;

void PAL_MGR_Init(const u8*) {}
u32 PAL_API_Init(u8 adapter, pal_adapter_params*) {
  if (adapter >= PAL_MAX_ADAPTERS) return PAL_NOT_SUPPORTED;
  PALRootRecord* root = &PALRoot[adapter];
  root->adapter_number = adapter;
  PAL_CO_Init(root);
  return static_cast<u32>(get_pal_init(adapter)(root));
}
u8 PAL_first_adapter_kind(void) { return static_cast<u8>(PALRoot[0].kind); }
void PAL_first_adapter_sas_address(u8* out) {
  for (int i = 0; i < 8; ++i) out[i] = 0;
}
const char* PAL_revision_text(void) { return ""; }
void PAL_set_phy_enable(u8 phys) { phy_enable = phys; }
u8 PAL_phy_enable(void) { return phy_enable; }
void hot_plug_init(void) {}
u32 PAL_LISR(u8, u64) { return 0; }

void PAL_Event_Task(u32) {
  u32 actual;
  while (!thread_exit()) OS_event_flags_get(&PALMgr_Events, EVENT_SLOT_PAL_EVENT, 0, &actual, 0);
}
