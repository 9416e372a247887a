// The adapter records and their start-up: binding an adapter kind to a
// board, the call-out table, the operation table with its empty slots
// stubbed, and the wrappers that pass straight through to an adapter's
// operation.
#include <type_traits>

#include "cli/uart.h"
#include "halapi/hal_api.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "pal/pal.h"
#include "pal/pal_internal.h"
#include "pal_ahci/ahci_hw.h"
#include "project_marlow/board_callouts.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "tasks/io_path.h"

PALRootRecord PALRoot[PAL_MAX_ADAPTERS];
PALMgrRecord PALMGR;
u8 wwid_number[8];
u8 g_MPI_misc_ctrl;

namespace {

// Adapter n's SAS address is the controller's with its last byte raised by
// 24 x n: each adapter numbers 24 phys, and the addresses must not collide.
constexpr u32 kSasAddressStep = 24;

// An empty operation slot answers as a refused operation; one that hands
// out a frame hands out none.
template <typename R, typename... A>
R empty_slot(A...) {
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else
    return static_cast<R>(PAL_NOT_SUPPORTED);
}

template <typename R, typename... A>
void stub(R (*&slot)(A...)) {
  if (!slot) slot = &empty_slot<R, A...>;
}

void stub_empty_slots(PALAdapterOps_t* o) {
  stub(o->SendRequest);
  stub(o->HwInterrupt);
  stub(o->ScanDevice);
  stub(o->AbortTask);
  stub(o->AbortTaskSet);
  stub(o->ResetLU);
  stub(o->ResetDevice);
  stub(o->Reserved7);
  stub(o->ResetAllPorts);
  stub(o->ResetChip);
  stub(o->Reserved10);
  stub(o->ScanPort);
  stub(o->RemoveDevHandle);
  stub(o->ScanUpdateSGPIO);
  stub(o->AllocRequest);
  stub(o->DumpAdapterInfo);
  stub(o->OneSecTimer);
  stub(o->PLEventHandler);
  stub(o->ShutdownAdapter);
  stub(o->DisableAdapter);
  stub(o->EnableAdapter);
  stub(o->SetDriveLED);
  stub(o->CSMIGetPhyInfo);
  stub(o->CSMIGetLinkErrors);
  stub(o->SetAdapterPhy);
  stub(o->DeviceITNexusReset);
  stub(o->ClearTaskSet);
  stub(o->QueryTask);
  stub(o->QueryTaskSet);
  stub(o->QueryAsyncEvent);
  stub(o->Reserved30);
  stub(o->Reserved31);
  stub(o->Reserved32);
  stub(o->Reserved33);
  stub(o->Reserved34);
  stub(o->Reserved35);
  stub(o->I2CRead);
  stub(o->I2CWrite);
  stub(o->I2CResetBus);
  stub(o->I2CGetDeviceParams);
}

void fill_call_outs(PALCallOuts_t* c) {
  c->LogEvent = PAL_CO_LogEvent;
  c->AllocMemory = PAL_CO_AllocMemory;
  c->FreeMemory = PAL_CO_FreeMemory;
  c->MemConvert = PAL_CO_MemConvert;
  c->SendAdapterRequest = PAL_CO_SendAdapterRequest;
  c->NoOp = PAL_API_NoOp;
  c->LockUp = HAL_CO_LockUp;
}

}  // namespace

PALRootRecord* pal_root(u32 adapter) { return adapter < PAL_MAX_ADAPTERS ? PALMGR.PALRootPtr[adapter] : nullptr; }

void pal_stub_empty_slots(PALRootRecord* root) { stub_empty_slots(&root->PALAdapterOps); }

u32 PAL_API_Init(u8 adapter, pal_adapter_params* params) {
  if (adapter >= PAL_MAX_ADAPTERS) return PAL_NOT_SUPPORTED;
  PALRootRecord* r = &PALRoot[adapter];
  PALMGR.PALRootPtr[adapter] = r;
  r->adapter_number = adapter;
  r->host_context = params ? params->bar_virt[0] : 0;
  r->mgr = &PALMGR;
  vmk_Memcpy(r->sas_address, wwid_number, sizeof r->sas_address);
  r->sas_address[7] = static_cast<u8>(r->sas_address[7] + kSasAddressStep * adapter);
  fill_call_outs(&r->PALCallOuts);
  PAL_CO_Init(r);
  PALInitOp init = get_pal_init(adapter);
  r->PALCallOuts.Init = init;
  // The adapter fills what it offers; nothing is ever left to call through
  // a null slot, before its init or after.
  stub_empty_slots(&r->PALAdapterOps);
  init(r);
  stub_empty_slots(&r->PALAdapterOps);
  r->min_link_rate = static_cast<u8>(board_get_min_sas_link_rate());
  r->max_link_rate = static_cast<u8>(board_get_max_sas_link_rate());
  return 0;
}

u32 PAL_LISR(u8 adapter, u64 argument) {
  PALRootRecord* r = pal_root(adapter);
  // Before the layer is set up (an interrupt polled while the firmware is
  // still coming up) there is no operation to call.
  return r && r->PALAdapterOps.HwInterrupt ? r->PALAdapterOps.HwInterrupt(r, argument) : 0;
}

u32 PAL_API_OneSecTimer(u8 adapter, u32 argument) {
  PALRootRecord* r = pal_root(adapter);
  return r ? r->PALAdapterOps.OneSecTimer(adapter, argument) : PAL_NOT_SUPPORTED;
}

u32 PAL_API_PLEventHandler(u8 adapter, void* argument) {
  PALRootRecord* r = pal_root(adapter);
  return r ? r->PALAdapterOps.PLEventHandler(adapter, argument) : PAL_NOT_SUPPORTED;
}

u32 PAL_API_DisableAdapter(u8 adapter, u32 argument) {
  PALRootRecord* r = pal_root(adapter);
  return r ? r->PALAdapterOps.DisableAdapter(adapter, argument) : PAL_NOT_SUPPORTED;
}

u32 PAL_API_EnableAdapter(u8 adapter, u32 argument) {
  PALRootRecord* r = pal_root(adapter);
  return r ? r->PALAdapterOps.EnableAdapter(adapter, argument) : PAL_NOT_SUPPORTED;
}

u32 PAL_API_ShutdownAdapter(u8 adapter) {
  PALRootRecord* r = pal_root(adapter);
  return r ? r->PALAdapterOps.ShutdownAdapter(adapter) : PAL_NOT_SUPPORTED;
}

u32 PAL_API_ResetChip(u8 adapter, u32 argument) {
  PALRootRecord* r = pal_root(adapter);
  return r ? r->PALAdapterOps.ResetChip(adapter, argument) : PAL_NOT_SUPPORTED;
}

u32 PAL_API_DumpAdapterInfo(u8 adapter) {
  PALRootRecord* r = pal_root(adapter);
  if (!r) return 1;
  return r->PALAdapterOps.DumpAdapterInfo(adapter) != 0 ? 1 : 0;
}

u32 PAL_API_ResetAllPorts(u8 adapter) {
  PALRootRecord* r = pal_root(adapter);
  if (adapter != 0 || !r) return PAL_NOT_SUPPORTED;
  // Held throughout, so that no drive request meets the bus in a reset that
  // the adapter then refuses.
  OS_global_lock_guard g;
  struct {
    u8 state, occurred, delay;
    u8 dev_state[PDD_DRIVES];
    u8 reset_seen[PDD_DRIVES];
  } before;
  before.state = PALRoot[0].state;
  before.occurred = bus_reset_occurred;
  before.delay = bus_reset_delay_counter[0];
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    const PALDeviceInfo_t* e = pal_device(d);
    before.dev_state[d] = e ? e->DevState : 0;
    before.reset_seen[d] = pdd[d].bus_reset_seen;
  }
  handle_adapter_reset(0);
  u32 rc = r->PALAdapterOps.ResetAllPorts(adapter);
  if (rc != 0) {
    // Nothing was reset (neither adapter resets its ports): the bus is
    // not held for a reset that did not happen, whose retry at the end of
    // the delay would be refused again and stop the firmware.
    PALRoot[0].state = before.state;
    bus_reset_occurred = before.occurred;
    bus_reset_delay_counter[0] = before.delay;
    for (u32 d = 0; d < PDD_DRIVES; ++d) {
      if (PALDeviceInfo_t* e = pal_device(d)) e->DevState = before.dev_state[d];
      pdd[d].bus_reset_seen = before.reset_seen[d];
    }
    for (physical_request* q = IoPathVars.timeout_head; q; q = q->next_outst)
      if (q->bus_id == 0 && q->bus_resets_occurred) --q->bus_resets_occurred;
  }
  return rc;
}

u32 PAL_API_ResetPort(u8, u32) { return PAL_NOT_SUPPORTED; }

// The AHCI command table holds a fixed PRD table; the SAS adapter chains
// frames and lists for any count.
u32 PAL_API_MaxSgEntries(void) { return PALRoot[0].kind == PAL_ADAPTER_AHCI ? AHCI_MAX_PRD : 0; }

void PAL_API_DisableDiscovery(u8 adapter) {
  if (adapter >= PALMGR.PALRootCount || adapter >= PAL_MAX_ADAPTERS) return;
  PALRoot[adapter].flags |= PAL_ADAPTER_DISCOVERY_DISABLED;
}

u8 PAL_first_adapter_kind(void) { return static_cast<u8>(PALRoot[0].kind); }
void PAL_first_adapter_sas_address(u8* out) { vmk_Memcpy(out, PALRoot[0].sas_address, sizeof PALRoot[0].sas_address); }
const char* PAL_revision_text(void) { return PALRoot[0].revision; }
void PAL_set_phy_enable(u8 phys) { PALRoot[0].phy_enable = phys; }
u32 PAL_phy_enable(void) { return PALRoot[0].phy_enable; }
