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

// Where a drive sat before a rescan.
struct rescan_place {
  u8 adapter;
  u8 parent[8];  // the parent expander's SAS address; zeros: the controller
  u32 ctlr_phys;
  u32 parent_phys[PAL_PHY_MAP_WORDS];
};
rescan_place rescan_places[PAL_MAX_DEVICES];
// Whether the firmware had brought each index's drive up: one whose
// insertion was held never was.
bool rescan_brought_up[PAL_MAX_DEVICES];

// The place of a device's active path (false: it has none).
bool place_of(const PALDeviceInfo_t* e, rescan_place* at) {
  u32 path = pal_path_number(e, PAL_ACTIVE_PATH);
  if (path == PAL_NO_PATH) return false;
  const PALPath_t& p = e->Path[path];
  vmk_Memset(at, 0, sizeof *at);
  at->adapter = p.Adapter;
  at->ctlr_phys = p.CtlrPhyMap;
  vmk_Memcpy(at->parent_phys, p.ParentPhyMap, sizeof at->parent_phys);
  if (const PALDeviceInfo_t* parent = p.ParentIndex < PAL_MAX_DEVICES ? pal_in_use(p.ParentIndex) : nullptr) {
    u32 pp = pal_path_number(parent, PAL_ACTIVE_PATH);
    if (pp != PAL_NO_PATH) vmk_Memcpy(at->parent, parent->Path[pp].SASAddress, 8);
  }
  return true;
}

// The drives the table holds now, by index and place, for the scan that
// follows.
void remember_drives(void) {
  vmk_Memset(pal_rescan_identity, 0, sizeof pal_rescan_identity);
  vmk_Memset(rescan_places, 0, sizeof rescan_places);
  vmk_Memset(rescan_brought_up, 0, sizeof rescan_brought_up);
  for (u32 i = 0; i < PAL_MAX_DEVICES && PALMGR.PALDeviceInfo; ++i) {
    const PALDeviceInfo_t* e = pal_in_use(i);
    if (!e || (e->PALDeviceType != PAL_DEVICE_SATA && e->PALDeviceType != PAL_DEVICE_SAS)) continue;
    u32 path = pal_path_number(e, PAL_ACTIVE_PATH);
    if (path != PAL_NO_PATH) vmk_Memcpy(pal_rescan_identity[i], e->Path[path].SASAddress, 8);
    place_of(e, &rescan_places[i]);
    rescan_brought_up[i] = pal_drive_present(i);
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

u32 pal_rescan_former_place(u32 device) {
  const PALDeviceInfo_t* e = device < PAL_MAX_DEVICES && PALMGR.PALDeviceInfo ? pal_in_use(device) : nullptr;
  rescan_place here;
  if (!e || (e->PALDeviceType != PAL_DEVICE_SATA && e->PALDeviceType != PAL_DEVICE_SAS) || !place_of(e, &here))
    return PAL_NO_DEVICE;
  const u8* address = e->Path[pal_path_number(e, PAL_ACTIVE_PATH)].SASAddress;
  // A drive the firmware had brought up before, found again, is no
  // newcomer (a drive moved to another bay keeps its number).
  if (vmk_Memcmp(pal_rescan_identity[device], address, 8) == 0 && rescan_brought_up[device]) return PAL_NO_DEVICE;
  static const u8 none[8] = {};
  for (u32 i = 0; i < PAL_MAX_DEVICES; ++i) {
    if (i == device || vmk_Memcmp(pal_rescan_identity[i], none, 8) == 0 ||
        vmk_Memcmp(pal_rescan_identity[i], address, 8) == 0 || pal_device(i)->InUse)
      continue;
    if (vmk_Memcmp(&rescan_places[i], &here, sizeof here) == 0) return i;
  }
  return PAL_NO_DEVICE;
}
