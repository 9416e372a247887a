// Adapter events: the manager's set-up, the ring and its producers, what
// PAL_MGR_SetEvent does at once, and what the PAL_EVENT task does with each
// kind it drains.
#include <thread>

#include "kernel/interrupt.h"
#include "kernel/spinlock.h"
#include "kernel/timer.h"
#include "pal_fixture.h"
#include "parse/event_log.h"
#include "tasks/io_path.h"

namespace pal_test {
namespace {

constexpr u64 kHandle = 0x30;

class Events : public PalTest {
 protected:
  void SetUp() override {
    PalTest::SetUp();
    ASSERT_EQ(add_direct(PAL_DEVICE_SAS, kHandle, 3, 0x5000C50000000030ull), 3u);
  }

  void set(PALEvent e) { PAL_MGR_SetEvent(&e); }
  void remove_for_replug(u32 index) {
    OS_global_lock_guard g;
    PAL_MGR_RemoveDevice(index, PAL_ACTIVE_PATH, 0);
  }
  // The adapter reports the device of the descriptor added.
  void plug(Desc& d) {
    PALEvent e = event(PAL_EVT_DEVICE_ADDED, d.d.Handle);
    e.Descriptor = &d.d;
    set(e);
  }
  void set(u8 code, u64 handle = kHandle) { set(event(code, handle)); }
};

TEST_F(Events, ManagerSizesItsRecordsOnceAndForgetsDevicesWhenRunAgain) {
  EXPECT_TRUE(klog_has("NumMgmtDevices=8 MgmtDeviceStartIndex=21"));
  EXPECT_EQ(PALMGR.NumMgmtDevices, 11);
  EXPECT_EQ(PALMGR.MgmtDeviceStartIndex, 21);
  for (u32 i = 0; i < 21; ++i) EXPECT_EQ(PALMGR.MgmtDevice[i], PALMGR.mgmt_spare) << i;
  for (u32 i = 21; i < 32; ++i) EXPECT_EQ(PALMGR.MgmtDevice[i], &PALMGR.mgmt_block[i - 21]) << i;

  PALMgmtDevice* const* records = PALMGR.MgmtDevice;
  PALMgmtDevice* first = records[21];
  PALEvent* ring = PALEvtBuff;
  dev(31).InUse = 1;
  PAL_FEI[7].Flags = PAL_FEI_VALID;
  PALMGR.MgmtDevice[25]->SplitTable = static_cast<PALSplitTable*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(PALSplitTable)));
  PALMGR.MgmtDevice[25]->BoxIndex = 4;
  mark_discovered();
  const u8 params[5] = {7, 16, 32, 8, 1};
  PAL_MGR_Init(params);
  EXPECT_EQ(klog_count("NumMgmtDevices="), 1u);
  EXPECT_EQ(PALMGR.MgmtDevice[21], first);
  EXPECT_EQ(PALEvtBuff, ring);
  EXPECT_EQ(dev(3).InUse, 0u);
  EXPECT_EQ(dev(31).InUse, 1u) << "the controller's entry stays";
  EXPECT_EQ(PAL_FEI[7].Flags, 0);
  EXPECT_EQ(PALMGR.MgmtDevice[25]->SplitTable, nullptr);
  EXPECT_EQ(PALMGR.MgmtDevice[25]->BoxIndex, 0);
  EXPECT_FALSE(PALMGR.flags & PAL_MGR_DISCOVERY_DONE);
  EXPECT_EQ(PALMGR.init_count, 2);
}

TEST_F(Events, RingHolds1023AndTheNextLocksUp) {
  for (u32 i = 0; i < PAL_EVENT_RING_SIZE - 1; ++i) set(PAL_EVT_PATH_LOG);
  EXPECT_EQ(pending_events(), 1023u);
  EXPECT_EQ(OS_thread_event[EVENT_SLOT_PAL_EVENT].done, 1u) << "only the first record wakes the task";
  EXPECT_EQ(lockup_of([this] { set(PAL_EVT_PATH_LOG); }), 234u);
}

// Interrupt, timer and task threads produce at once; the task drains every
// record once, in each producer's order.
constexpr u32 kPerProducer = 330;
std::atomic<u32> g_ready{0};
std::atomic<bool> g_go{false};

void produce(u32 producer) {
  ++g_ready;
  while (!g_go) cpu_relax();  // a spin gives the machine's other work a turn
  for (u32 i = 0; i < kPerProducer; ++i) {
    PALEvent e{};
    e.Code = PAL_EVT_PATH_REMOVED;
    e.Handle = kHandle;
    e.Data[0] = i;
    e.Data[1] = producer;
    PAL_MGR_SetEvent(&e);
  }
}

irqreturn_t interrupt_producer(int, void*) {
  produce(1);
  return IRQ_HANDLED;
}
void timer_producer(unsigned long) { produce(2); }

TEST_F(Events, ProducersOnEveryThreadKindDrainInOrder) {
  const unsigned vector = kernel_->irq().alloc_vector();
  ASSERT_EQ(kernel_->irq().request(vector, interrupt_producer, 0, "pal-test", this), 0);
  timer_list timer;
  setup_timer(&timer, timer_producer, 0);
  std::atomic<bool> task_done{false};
  // The timer first: once the interrupt and the task wait for the go they
  // are runnable, and firmware time no longer moves to the timer's jiffy.
  mod_timer(&timer, jiffies + 1);
  for (int spins = 0; g_ready < 1 && spins < 100000; ++spins) std::this_thread::sleep_for(std::chrono::microseconds(50));
  ASSERT_EQ(g_ready.load(), 1u);
  run_task(TASK_ERROR, [&] {
    produce(3);
    task_done = true;
  });
  kernel_->irq().raise(vector);
  // The producers wait for the go: the clock cannot be waited on.
  for (int spins = 0; g_ready < 3 && spins < 100000; ++spins) std::this_thread::sleep_for(std::chrono::microseconds(50));
  ASSERT_EQ(g_ready.load(), 3u);
  g_go = true;
  ASSERT_TRUE(eventually([&] { return pending_events() == 3 * kPerProducer && task_done; }));

  start_pal_event();
  ASSERT_TRUE(drained());
  ASSERT_EQ(standin_path_removals, 3 * kPerProducer);
  u32 next[4] = {};
  for (u32 i = 0; i < 3 * kPerProducer; ++i) {
    const u32 producer = standin_path_removal_words[i] >> 16;
    const u32 seq = standin_path_removal_words[i] & 0xFFFF;
    ASSERT_TRUE(producer >= 1 && producer <= 3) << i;
    EXPECT_EQ(seq, next[producer]++) << "producer " << producer;
  }
  kernel_->irq().release(vector, this);
}

TEST_F(Events, FreezeAndBroadcastActAtOnceAndAreNeverStored) {
  set(PAL_EVT_FREEZE);
  EXPECT_EQ(dev(3).DevState, PAL_DEVSTATE_FROZEN);
  EXPECT_EQ(dev(3).extDevState, static_cast<u32>(PAL_FREEZE_EVENT));

  Desc x(PAL_DEVICE_EXPANDER, 0x80, 0x500605B000000080ull);
  x.direct(0).phys(12);
  const u32 expander = add(x);
  ASSERT_EQ(expander, 28u);
  set(PAL_EVT_FREEZE, 0x80);
  EXPECT_EQ(dev(expander).DevState, 0) << "expanders are not frozen by event";
  PALEvent rf = event(PAL_EVT_EXP_BROADCAST_NOW, 0x80);
  rf.Data[0] = pal_event_word0(0, PAL_EVENT_RF_ENTER, 0);
  set(rf);
  EXPECT_TRUE(dev(expander).extDevState & PAL_FREEZE_EXPANDER);
  EXPECT_TRUE(klog_has("D028 entering RF mode - halting IO"));
  EXPECT_EQ(pending_events(), 0u);

  // The thaw by event clears its own reason and is queued for the task,
  // which has nothing more to do with it.
  set(PAL_EVT_UNFREEZE);
  EXPECT_EQ(dev(3).DevState, 0);
  EXPECT_EQ(pending_events(), 1u);
  start_pal_event();
  EXPECT_TRUE(drained());
}

TEST_F(Events, EveryQueuedKindIsHandledByTheTask) {
  Desc x(PAL_DEVICE_EXPANDER, 0x80, 0x500605B000000080ull);
  x.direct(0).phys(12);
  ASSERT_EQ(add(x), 28u);
  set_box(28, 5, 0);
  PALMGR.bae_flags = 0;
  set(PAL_EVT_BAE);
  EXPECT_EQ(pending_events(), 0u) << "BAE events are not wanted";
  PALMGR.bae_flags = 1;

  init_event_notifier();
  start_pal_event();
  const u32 logged = total_events_logged;
  set(PAL_EVT_PORT);
  PALEvent path_log = event(PAL_EVT_PATH_LOG, 0x999);
  path_log.Data[0] = 4;
  path_log.Data[1] = 3;
  set(path_log);
  set(PAL_EVT_PATH_REMOVED);
  set(PAL_EVT_BAE, 0x999);
  PALEvent link = event(PAL_EVT_EXP_BROADCAST, 0x80);
  link.Data[0] = pal_event_word0(6, 0, 10);
  set(link);
  PALEvent other = link;
  other.Data[0] = pal_event_word0(6, 0, 11);
  set(other);
  set(0);
  set(12);
  set(PAL_EVT_RESET_FAILED, 0x999);  // no device has this handle: dropped
  set(PAL_EVT_RESET_FAILED);
  ASSERT_TRUE(drained());

  EXPECT_EQ(adapter_.port_scans, 1u);
  EXPECT_EQ(standin_path_removals, 1u);
  EXPECT_EQ(standin_bae_events, 1u) << "kept for a handle no device has";
  // The expander's enclosure pages are asked for (no enclosure services
  // answer here) only on a link-lost broadcast.
  EXPECT_EQ(klog_count("check_expander_phy_status: Invalid config page length"), 1u);
  EXPECT_EQ(total_events_logged - logged, 4u) << "the path event, two broadcasts and the failed drive";
  EXPECT_TRUE(klog_has("Unhandled PAL Event 0x0"));
  EXPECT_TRUE(klog_has("Unhandled PAL Event 0xC"));
  EXPECT_EQ(failed_drives(), 1u << 3);
  EXPECT_EQ(fail_reason(3), 56u);
}

TEST_F(Events, AddUndoneByARemovalBeforeTheTaskRanLeavesNothing) {
  Desc early(PAL_DEVICE_SAS, 0x40, 0x5000C50000000040ull);
  early.direct(4);
  plug(early);
  EXPECT_EQ(dev(4).InUse, 1u) << "added at once";
  EXPECT_EQ(pending_events(), 0u) << "before discovery an add is not queued";

  mark_discovered();
  Desc late(PAL_DEVICE_SAS, 0x50, 0x5000C50000000050ull);
  late.direct(5);
  plug(late);
  EXPECT_EQ(pending_events(), 1u);
  EXPECT_EQ(dev(5).Path[0].PendingAddEvent, &PALEvtBuff[0]);
  set(PAL_EVT_DEVICE_REMOVED, 0x50);
  EXPECT_EQ(dev(5).InUse, 0u);
  EXPECT_EQ(adapter_.removed_handles, std::vector<u64>{0x50});
  EXPECT_EQ(pending_events(), 1u) << "the removal is not queued";
  start_pal_event();
  ASSERT_TRUE(drained());
  EXPECT_EQ(standin_hot_plug_count, 0u);
  EXPECT_EQ(standin_hot_removals, 0u);

  // An SGPIO device is added but is no drive to hot-plug.
  Desc sgpio(PAL_DEVICE_SGPIO, 0x60, 0);
  sgpio.direct(7);
  plug(sgpio);
  EXPECT_EQ(dev(29).PALDeviceType, PAL_DEVICE_SGPIO);
  ASSERT_TRUE(drained());
  EXPECT_EQ(standin_hot_plug_count, 0u);

  // A drive added after discovery is handed to the hot-plug handling.
  Desc drive(PAL_DEVICE_SATA, 0x66, 0);
  drive.direct(6);
  plug(drive);
  ASSERT_TRUE(eventually([] { return standin_hot_plug_count == 1; }));
  EXPECT_EQ(standin_last_hot_plug, 6u);
  EXPECT_EQ(dev(6).Path[0].PendingAddEvent, nullptr);
}

TEST_F(Events, RemovalOfOneOfTwoPathsActsAtOnceAndLogsThePath) {
  Desc second(PAL_DEVICE_SAS, 0x40, 0x5000C50000000040ull);
  second.direct(4);
  {
    OS_global_lock_guard g;
    PAL_MGR_AddDevicePath(3, &second.d);
  }
  PALEvent e = event(PAL_EVT_DEVICE_REMOVED, 0x40);
  e.Data[0] = 7;
  e.Data[1] = 3;
  set(e);
  EXPECT_EQ(dev(3).PathMap, 0x1);
  EXPECT_EQ(dev(3).ActivePath, 0);
  EXPECT_EQ(standin_path_removals, 1u);
  ASSERT_EQ(pending_events(), 1u);
  EXPECT_EQ(PALEvtBuff[0].Code, PAL_EVT_PATH_LOG);
  init_event_notifier();
  const u32 logged = total_events_logged;
  start_pal_event();
  ASSERT_TRUE(drained());
  EXPECT_EQ(total_events_logged, logged + 1);
  EXPECT_EQ(standin_hot_removals, 0u);
}

TEST_F(Events, LastPathRemovalRestartsTheAdapterOnceHandled) {
  // Another drive of the adapter has a request waiting in its queue.
  ASSERT_EQ(add_direct(PAL_DEVICE_SAS, 0x40, 4, 0x5000C50000000040ull), 4u);
  drive_params[4].drive_present = 1;
  physical_request* waiting = physical(nullptr);
  waiting->drive = 4;
  waiting->actual_drive = 4;
  waiting->cdb[0] = 0x00;
  {
    OS_global_lock_guard g;
    elevator_queue(waiting, 0);
  }
  start_pal_event();
  pdd[3].outstanding = 0;
  set(PAL_EVT_DEVICE_REMOVED);
  ASSERT_TRUE(drained());
  EXPECT_EQ(standin_hot_removals, 1u);
  EXPECT_EQ(standin_last_hot_removal, 3u);
  EXPECT_EQ(adapter_.removed_handles, std::vector<u64>{kHandle});
  EXPECT_EQ(dev(3).InUse, 0u);
  EXPECT_EQ(PALHotRemovedEventCount, 0u);
  EXPECT_EQ(IoPathVars.adapter_restart_pending, 0);
  // The adapter's restart sent what its drives held.
  ASSERT_TRUE(eventually([&] { return pdd[4].queued == 0; }));
  std::lock_guard<std::mutex> g(adapter_.mu);
  ASSERT_EQ(adapter_.sent.size(), 1u);
  EXPECT_EQ(adapter_.sent.front()->UserCmdPtr, waiting);
}

TEST_F(Events, EverythingIsDroppedWhileHotPlugEventsAreOff) {
  disable_hot_plug_events = 1;
  mark_discovered();
  start_pal_event();
  set(PAL_EVT_RESET_FAILED);
  set(PAL_EVT_PORT);
  ASSERT_EQ(add_direct(PAL_DEVICE_SAS, 0x50, 5, 0x5000C50000000050ull), 5u);
  remove_for_replug(5);
  Desc d(PAL_DEVICE_SAS, 0x51, 0x5000C50000000051ull);
  d.direct(5);
  plug(d);
  ASSERT_TRUE(drained());
  EXPECT_EQ(failed_drives(), 0u);
  EXPECT_EQ(adapter_.port_scans, 0u);
  EXPECT_EQ(standin_hot_plug_count, 0u);
  EXPECT_EQ(disable_hot_plug_events, 0x81);
  // The dropped add left no path pointing at its ring slot, which later
  // records reuse.
  EXPECT_EQ(dev(5).Path[0].PendingAddEvent, nullptr);
}

// A drive that comes back to its position while the position's old commands
// never end waits a bounded time, says so, and takes its position.
TEST_F(Events, ReturningDriveWaitsBoundedForItsPosition) {
  mark_discovered();
  pdd[3].outstanding = 1;
  Desc back(PAL_DEVICE_SAS, 0x33, 0x5000C50000000033ull);
  back.direct(3);
  plug(back);
  const u32 temp = 8;
  ASSERT_EQ(dev(temp).InUse, 1u);
  EXPECT_EQ(dev(temp).Moved, 1);
  EXPECT_EQ(dev(temp).PersistentIndex, 3);
  EXPECT_TRUE(dev(3).DevFlags & PAL_DEVFLAG_PLACEHOLDER);
  EXPECT_EQ(dev(3).ReplacementIndex, temp);

  start_pal_event();
  ASSERT_TRUE(eventually([] { return standin_hot_plug_count == 1; }));
  EXPECT_TRUE(klog_has("Waiting for 1 outstanding req on D003 to be aborted"));
  EXPECT_TRUE(klog_has("WARNING: D003 still has 1 outstanding req, moving D008 there"));
  EXPECT_TRUE(klog_has("Hot-added device moved from pos D008 to persistent pos D003"));
  EXPECT_EQ(standin_last_hot_plug, 3u);
  EXPECT_EQ(dev(3).Path[0].Handle, 0x33u);
  EXPECT_TRUE(dev(3).DevFlags & PAL_DEVFLAG_PERSISTENT);
  EXPECT_EQ(dev(temp).InUse, 0u);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x33, 0), 3u);
  pdd[3].outstanding = 0;
}

}  // namespace
}  // namespace pal_test
