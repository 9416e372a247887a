// Stand-in until the drive adapters are built: an adapter with no drives.
#include "os/os.h"
#include "pal/pal.h"
#include "tasks/task.h"

u32 PALMgr_Events;
u8 wwid_number[8];
u8 g_MPI_misc_ctrl;
static u8 phy_enable;

void PAL_MGR_Init(const u8*) {}
int PAL_API_Init(u8, pal_adapter_params*) { return 0; }
u8 PAL_first_adapter_kind(void) { return PAL_KIND_NONE; }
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
