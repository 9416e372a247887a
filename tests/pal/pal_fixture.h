// Fixture of the drive-adapter layer tests: the completion fixture's kernel,
// pools and tasks, the manager and one (or two) adapters brought up by
// PAL_API_Init on an AHCI board, and a test adapter whose operation table
// the test scripts: the devices its scan reports, the answers of its
// operations, and the completions and events it raises.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/completion_fixture.h"
#include "encl/encl.h"
#include "halapi/hal_services.h"
#include "hw/board/board.h"
#include "raid/drive_error_recovery.h"
#include "raid/raid.h"
#include "pal/hot_plug.h"
#include "pal/hot_plug_recorder.h"
#include "pal/pal.h"
#include "parse/event_log.h"
#include "ris/ris.h"
#include "ris/raid_offload.h"
#include "ris/ris_services.h"
#include "zkboard/board_catalogue.h"

// The drives fail_drive failed (bit per drive) and the reason it gave one.
inline u32 failed_drives() {
  u32 bits = 0;
  for (u32 d = 0; d < 32; ++d)
    if (drive_record(d) && drive_record(d)->init_failure_reason) bits |= 1u << d;
  return bits;
}
inline u32 fail_reason(u32 drive) { return drive_record(drive)->init_failure_reason; }
// The box and bay a drive's record names.
inline void set_box(u32 drive, u8 box, u8 bay) {
  drive_params[drive].box_index = box;
  drive_params[drive].phys_bay_in_box = bay;
}

namespace pal_test {
using completion_test::CompletionProbe;

// The test adapter: what it was asked, and what it answers.
struct TestAdapter {
  std::mutex mu;
  std::deque<PALPhyReq_t*> sent;  // requests handed to SendRequest, oldest first
  std::vector<PALDeviceDescriptor> scan;  // what ScanDevice reports
  u32 scan_result = 0;
  bool no_frames = false;
  u32 reset_result = 0;         // ResetDevice and DeviceITNexusReset
  u32 resets = 0, itn_resets = 0, lu_resets = 0, aborts = 0, abort_sets = 0, queries = 0;
  u64 last_reset_handle = 0;
  std::vector<u64> removed_handles;
  std::vector<u64> sgpio_updates;
  u32 port_scans = 0;
  u32 all_ports_resets = 0;
  u32 phy_requests = 0;
  u32 last_phy_mask = 0;
  u16 last_phy_operation = 0;
  bool complete_phy_changes = false;  // SetAdapterPhy finishes at once
  u8 frame[64];
};

inline TestAdapter* g_adapter = nullptr;

inline u32 op_send(PALRootRecord*, PALPhyReq_t* r) {
  std::lock_guard<std::mutex> g(g_adapter->mu);
  g_adapter->sent.push_back(r);
  return 0;
}
inline void* op_alloc(PALRootRecord*, PALPhyReq_t*) { return g_adapter->no_frames ? nullptr : g_adapter->frame; }
inline u32 op_scan(PALRootRecord*) {
  for (PALDeviceDescriptor& d : g_adapter->scan) {
    OS_global_lock_guard g;
    PAL_MGR_AddDevice(&d);
  }
  return g_adapter->scan_result;
}
inline u32 op_reset(u8, u64 handle) {
  ++g_adapter->resets;
  g_adapter->last_reset_handle = handle;
  return g_adapter->reset_result;
}
inline u32 op_itn_reset(u8, u64 handle) {
  ++g_adapter->itn_resets;
  g_adapter->last_reset_handle = handle;
  return g_adapter->reset_result;
}
inline u32 op_reset_lu(u8, u64, u32) { return ++g_adapter->lu_resets, 0; }
inline u32 op_abort(u8, u64, u32, PALPhyReq_t*) { return ++g_adapter->aborts, 0; }
inline u32 op_abort_set(u8, u64, u32) { return ++g_adapter->abort_sets, 0; }
inline u32 op_query(u8, u64, u32, void*) { return ++g_adapter->queries, 0; }
inline u32 op_query_task(u8, u64, u32, PALPhyReq_t*, void*) { return ++g_adapter->queries, 0; }
inline u32 op_remove_handle(PALRootRecord*, u64 handle) {
  g_adapter->removed_handles.push_back(handle);
  return 0;
}
inline u32 op_sgpio(PALRootRecord*, u64 handle) {
  g_adapter->sgpio_updates.push_back(handle);
  return 0;
}
inline u32 op_scan_port(PALRootRecord*, u8) { return ++g_adapter->port_scans, 0; }
inline u32 op_reset_all_ports(u8) { return ++g_adapter->all_ports_resets, 0; }
inline u32 op_set_phy(u8 adapter, PALPhyRequest* request, u32 mask, PALRootRecord*) {
  ++g_adapter->phy_requests;
  g_adapter->last_phy_mask = mask;
  g_adapter->last_phy_operation = request->Operation;
  if (g_adapter->complete_phy_changes)
    for (u32 phy = 0; phy < 24; ++phy)
      if (mask >> phy & 1) PAL_API_SetAdapterPhyState(adapter, phy, 1);
  return 0;
}

// The operations the test adapter offers; the others keep the layer's
// stubs for empty slots.
inline void install(PALRootRecord* r) {
  PALAdapterOps_t& o = r->PALAdapterOps;
  o.SendRequest = op_send;
  o.AllocRequest = op_alloc;
  o.ScanDevice = op_scan;
  o.ResetDevice = op_reset;
  o.DeviceITNexusReset = op_itn_reset;
  o.ResetLU = op_reset_lu;
  o.AbortTask = op_abort;
  o.AbortTaskSet = op_abort_set;
  o.ClearTaskSet = op_abort_set;
  o.QueryTask = op_query_task;
  o.QueryTaskSet = op_query;
  o.QueryAsyncEvent = op_query;
  o.RemoveDevHandle = op_remove_handle;
  o.ScanUpdateSGPIO = op_sgpio;
  o.ScanPort = op_scan_port;
  o.ResetAllPorts = op_reset_all_ports;
  o.SetAdapterPhy = op_set_phy;
}

// Descriptors.
inline void set_sas(u8* a, u64 v) {
  for (int i = 7; i >= 0; --i, v >>= 8) a[i] = static_cast<u8>(v);
}

struct Desc {
  PALDeviceDescriptor d{};
  explicit Desc(u8 type, u64 handle, u64 sas, u8 adapter = 0) {
    d.PALDeviceType = type;
    d.Handle = handle;
    set_sas(d.SASAddress, sas);
    d.PALRootPtr = &PALRoot[adapter];
    d.NumPhys = 1;
  }
  // Attached to controller phy `phy` of its adapter.
  Desc& direct(u32 phy) {
    d.Depth = 1;
    d.ParentPhyMap[0] = 1u << phy;
    d.OwnPhyMap[0] = 1;
    return *this;
  }
  // On phy `phy` of the expander with handle `parent`.
  Desc& behind(u64 parent, u32 phy, u16 depth = 2) {
    d.Depth = depth;
    d.ParentHandle = parent;
    d.ParentPhyMap[phy / 32] = 1u << (phy % 32);
    d.OwnPhyMap[0] = 1;
    return *this;
  }
  Desc& phys(u16 n) {
    d.NumPhys = n;
    return *this;
  }
  Desc& own(u32 map) {
    d.OwnPhyMap[0] = map;
    return *this;
  }
  Desc& link(u32 phy, u8 rate) {
    d.PhyLinkRate[phy] = rate;
    return *this;
  }
  Desc& kind(u32 phy, u8 k) {
    d.PhyAttachedType[phy] = k;
    return *this;
  }
  Desc& flags(u32 f) {
    d.Flags = f;
    return *this;
  }
};

class PalTest : public completion_test::Completion {
 protected:
  void SetUp() override {
    Completion::SetUp();
    init_event_notifier();  // failing a drive logs its event
    g_adapter = &adapter_;
    hot_plug_recorder::install();
    bring_up(1);
  }

  void TearDown() override {
    if (!locked_up()) {
      __atomic_store_n(&threads_should_stop, 1u, __ATOMIC_SEQ_CST);
      OS_event_flags_set(&PALMgr_Events, EVENT_SLOT_PAL_EVENT, 0);
    }
    Completion::TearDown();
    g_adapter = nullptr;
  }

  // The manager (board maximum of 8 directly attached devices) and
  // `adapters` adapters on an AHCI board, each with the test adapter's
  // operations. Each adapter's register window is a zeroed page of RAM: an
  // AHCI controller without ports, so that the AHCI adapter's own start-up
  // finds nothing and leaves the test adapter alone.
  void bring_up(u8 adapters) {
    // Start-up describes the board (its link rates among it) before the
    // adapters' init.
    board_api_init(zkboard::find_board_key("ahci")->board_id());
    const u8 params[5] = {7, 16, 32, 8, adapters};
    PAL_MGR_Init(params);
    for (u8 a = 0; a < adapters; ++a) {
      // The adapter record as the module loads it: no operation offered yet.
      PALRoot[a].PALAdapterOps = PALAdapterOps_t{};
      g_PAL_params[a].subsystem_id = zkboard::find_board_key("ahci")->board_id();
      auto& arena = kernel_->arena();
      void* window = arena.ptr(*arena.host_pool().alloc(4096, 4096));
      std::memset(window, 0, 4096);
      g_PAL_params[a].bar_virt[0] = reinterpret_cast<u64>(window);
      ASSERT_EQ(PAL_API_Init(a, &g_PAL_params[a]), 0u);
      install(&PALRoot[a]);
    }
  }

  void start_pal_event() {
    ASSERT_EQ(OS_thread_create(&task[TASK_PAL_EVENT], "PAL_EVENT", PAL_Event_Task, 0, nullptr, 0, 0, 0, 0, 1), 0);
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&PAL_Task_started, __ATOMIC_SEQ_CST) == 1; }));
  }

  // Waits until the PAL_EVENT task has drained the ring.
  bool drained() {
    return eventually([] { return __atomic_load_n(&PALEvtQRdPtr, __ATOMIC_SEQ_CST) == __atomic_load_n(&PALEvtQWrPtr, __ATOMIC_SEQ_CST); });
  }

  u32 pending_events() const { return (PALEvtQWrPtr + PAL_EVENT_RING_SIZE - PALEvtQRdPtr) % PAL_EVENT_RING_SIZE; }

  u32 add(Desc& d) {
    OS_global_lock_guard g;
    return PAL_MGR_AddDevice(&d.d);
  }
  // A device on controller phy `phy` of adapter 0.
  u32 add_direct(u8 type, u64 handle, u32 phy, u64 sas = 0) {
    Desc d(type, handle, sas);
    d.direct(phy);
    return add(d);
  }

  // Whether a kernel-log line after mark holds the text.
  bool logged_since(uint64_t mark, const std::string& text) {
    for (const auto& l : kernel_->klog().lines_since(mark))
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
  uint64_t mark() { return kernel_->klog().next_seq(); }

  void mark_discovered() { PALMGR.flags |= PAL_MGR_DISCOVERY_DONE; }

  static PALDeviceInfo_t& dev(u32 index) { return PALMGR.PALDeviceInfo[index]; }

  PALEvent event(u8 code, u64 handle, u8 adapter = 0) {
    PALEvent e{};
    e.Code = code;
    e.Handle = handle;
    e.Adapter = adapter;
    return e;
  }

  TestAdapter adapter_;
};

}  // namespace pal_test
