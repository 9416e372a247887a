// The manager's set-up: its parameters, the management-device records and
// the event ring (allocated once), and the forgetting of every device when
// it runs again.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"

PALFEISlot PAL_FEI[PAL_FEI_SLOTS];
u8 pal_rescan_identity[PAL_MAX_DEVICES][8];
u32 PAL_FEI_UpdateCntr;
u32 PALDevUpdateCntr;

namespace {

enum init_param : u32 {
  kRatioNumerator = 0,
  kRatioDenominator = 1,
  kTotalSlots = 2,
  kMaxDirectDevices = 3,
  kAdapterCount = 4,
};

// The print shows the records without the three that sizing always adds.
constexpr u32 kMgmtPrintOffset = 3;

void allocate_once(void) {
  const u32 total = PALMGR.mgmt_total_slots;
  const u32 direct = PALMGR.max_da_devices < total ? PALMGR.max_da_devices : total;
  const u32 den = PALMGR.mgmt_ratio_den ? PALMGR.mgmt_ratio_den : 1;
  u32 records = (total - direct) * PALMGR.mgmt_ratio_num / den + 1;
  if (records > PAL_MGMT_POINTERS) records = PAL_MGMT_POINTERS;
  PALMGR.NumMgmtDevices = static_cast<u16>(records);
  PALMGR.MgmtDeviceStartIndex = static_cast<u16>(PAL_MGMT_POINTERS - records);
  UART_Print("NumMgmtDevices=%u MgmtDeviceStartIndex=%u\n", records - kMgmtPrintOffset, PAL_MGMT_POINTERS - records);

  // The records and one spare in one block: every index below the start
  // index shares the spare, so a lookup by any index finds a record.
  auto* block = static_cast<PALMgmtDevice*>(__mem_alloc(MEM_POOL_LPRAM, 0, (records + 1) * sizeof(PALMgmtDevice)));
  if (!block) {
    UART_Print(" PALMgmtDevice == NULL\n");
    lockup_at(__func__, PAL_MGR_FILE, __LINE__, LU_NULL_PAL_PTR, 0);
  }
  PALMGR.mgmt_block = block;
  PALMGR.mgmt_spare = &block[records];
  for (u32 i = 0; i < PAL_MGMT_POINTERS; ++i)
    PALMGR.MgmtDevice[i] = i < PALMGR.MgmtDeviceStartIndex ? PALMGR.mgmt_spare : &block[i - PALMGR.MgmtDeviceStartIndex];

  PALEvtBuff = static_cast<PALEvent*>(__mem_alloc(MEM_POOL_LPRAM, 0, PAL_EVENT_RING_SIZE * sizeof(PALEvent)));
  if (!PALEvtBuff) {
    UART_Print(" PALEvtBuff == NULL\n");
    lockup_at(__func__, PAL_MGR_FILE, __LINE__, LU_NULL_PAL_PTR, 0);
  }
}

// The drives the table holds now, by index, for the scan that follows.
void remember_drives(void) {
  vmk_Memset(pal_rescan_identity, 0, sizeof pal_rescan_identity);
  for (u32 i = 0; i < PAL_MAX_DEVICES && PALMGR.PALDeviceInfo; ++i) {
    const PALDeviceInfo_t* e = pal_in_use(i);
    if (!e || (e->PALDeviceType != PAL_DEVICE_SATA && e->PALDeviceType != PAL_DEVICE_SAS)) continue;
    u32 path = pal_path_number(e, PAL_ACTIVE_PATH);
    if (path != PAL_NO_PATH) vmk_Memcpy(pal_rescan_identity[i], e->Path[path].SASAddress, 8);
  }
}

void forget_devices(void) {
  remember_drives();
  PALMGR.flags = 0;
  PALMGR.device_count = 0;
  PALMGR.dropped_count = 0;
  PALMGR.timer_flags = 0;
  if (PALMGR.PALDeviceInfo) vmk_Memset(PALMGR.PALDeviceInfo, 0, (PAL_NO_DEVICE + 1) * sizeof(PALDeviceInfo_t));
  for (u32 i = 0; i <= PALMGR.NumMgmtDevices && PALMGR.mgmt_block; ++i) {
    PALMgmtDevice& m = PALMGR.mgmt_block[i];
    if (m.SplitTable) __mem_free(MEM_POOL_LPRAM, m.SplitTable);
    m.SplitTable = nullptr;
  }
  vmk_Memset(PAL_FEI, 0, sizeof PAL_FEI);
}

}  // namespace

void PAL_MGR_Init(const u8* params) {
  PALMGR.mgmt_ratio_num = params[kRatioNumerator];
  PALMGR.mgmt_ratio_den = params[kRatioDenominator];
  PALMGR.total_slots = params[kTotalSlots];
  PALMGR.mgmt_total_slots = params[kTotalSlots];
  PALMGR.max_da_devices = params[kMaxDirectDevices];
  PALMGR.PALRootCount = params[kAdapterCount];
  PALMGR.lowest_mgmt_index = PAL_TOP_MGMT_INDEX;
  PALMGR.next_box = 2;
  PALMGR.frozen_count = 0;
  PALMGR.first_search_index = PALMGR.max_da_devices;
  PALMGR.highest_index = static_cast<u16>(PALMGR.max_da_devices - 1);

  if (!PALMGR.mgmt_block)
    allocate_once();
  else
    forget_devices();
  vmk_Memset(PALMGR.mgmt_block, 0, (PALMGR.NumMgmtDevices + 1u) * sizeof(PALMgmtDevice));
  ++PALMGR.init_count;
}
