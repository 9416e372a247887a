// The adapter records and their start-up: two adapters on one board, the
// call-out table, the operation table's empty slots and the wrappers.
#include "pal_fixture.h"

#include "core/internal_command.h"
#include "project_marlow/board_callouts.h"

namespace pal_test {
namespace {

// Checks the adapter records right after start-up and the entry points that work directly on them.
// Each test picks its adapter count through bring_up, then reads the global tables or calls the
// layer and compares return values, log lines and side effects. The last two tests need a second
// thread, because the calls under test block: a task makes the call and the test thread releases
// it. Those tests use 99 as a "not returned yet" marker, since no expected result has that value.
class Records : public PalTest {
 protected:
  void SetUp() override {
    // Calls Completion's set-up by name instead of PalTest's, and leaves bring_up to each test
    // because the adapter count differs.
    Completion::SetUp();
    g_adapter = &adapter_;
  }
};

TEST_F(Records, TwoAdaptersShareOneDeviceTableAndGetTheirOwnAddresses) {
  const u8 wwid[8] = {0x50, 0x01, 0x43, 0x80, 0x11, 0x22, 0x33, 0xF0};
  std::memcpy(wwid_number, wwid, sizeof wwid);
  bring_up(2);
  PALDeviceInfo_t* table = PALMGR.PALDeviceInfo;
  ASSERT_NE(table, nullptr);
  // The log shows 29440 / 32 = 920 bytes per entry, and the line is expected once per adapter. A
  // change to the entry's size changes this text.
  EXPECT_EQ(klog_count("PAL_CO_Init: tbl_entries = 32 size = 29440"), 2u);

  // The second adapter's init neither leaks nor replaces the table.
  table[5].InUse = 1;
  // Entry 5 was marked by hand, so the same pointer with a zero mark shows the table was reused
  // and cleared. Devices recorded before a later init are therefore lost.
  PAL_API_Init(1, &g_PAL_params[1]);
  EXPECT_EQ(PALMGR.PALDeviceInfo, table);
  EXPECT_EQ(table[5].InUse, 0u) << "a later init clears the table";

  for (u8 a = 0; a < 2; ++a) {
    SCOPED_TRACE(a);
    PALRootRecord& r = PALRoot[a];
    EXPECT_EQ(PALMGR.PALRootPtr[a], &r);
    EXPECT_EQ(r.adapter_number, a);
    EXPECT_EQ(r.mgr, &PALMGR);
    EXPECT_EQ(r.host_context, g_PAL_params[a].bar_virt[0]);
    EXPECT_EQ(r.PALCallOuts.AllocMemory, &PAL_CO_AllocMemory);
    EXPECT_EQ(r.PALCallOuts.SendAdapterRequest, &PAL_CO_SendAdapterRequest);
    EXPECT_EQ(r.PALCallOuts.LockUp, &HAL_CO_LockUp);
    EXPECT_EQ(r.PALCallOuts.Slot4, nullptr);
    EXPECT_EQ(r.PALCallOuts.Init, &PALInit_AHCI);
    EXPECT_EQ(r.min_link_rate, 8);
    EXPECT_EQ(r.max_link_rate, 10);
  }
  EXPECT_EQ(std::memcmp(PALRoot[0].sas_address, wwid, 8), 0);
  EXPECT_EQ(std::memcmp(PALRoot[1].sas_address, wwid, 7), 0);
  // 240 + 24 = 264, which leaves 8 in the byte. Nothing carries into byte 6, so the first seven
  // bytes still match the board's number.
  EXPECT_EQ(PALRoot[1].sas_address[7], 0x08) << "0xF0 + 24, modulo 256";
  EXPECT_EQ(PALRoot[0].kind, PAL_ADAPTER_AHCI);
}

// Nothing ever calls through a null slot: what the adapter leaves empty
// answers as refused, and the wrappers refuse adapters that do not exist.
TEST_F(Records, EmptySlotsAndWrappersRefuse) {
  bring_up(1);
  PALAdapterOps_t& o = PALRoot[0].PALAdapterOps;
  // Reads the table as a plain array of pointers, which holds only while every member is one
  // pointer wide and PAL_ADAPTER_OPS_SLOTS matches the member count.
  auto** slots = reinterpret_cast<void**>(&o);
  for (u32 s = 0; s < PAL_ADAPTER_OPS_SLOTS; ++s) EXPECT_NE(slots[s], nullptr) << "slot " << s;
  EXPECT_EQ(o.Reserved10(0), PAL_NOT_SUPPORTED);
  EXPECT_EQ(o.I2CRead(0, nullptr), PAL_NOT_SUPPORTED);
  EXPECT_EQ(o.Reserved33(0), PAL_NOT_SUPPORTED);

  EXPECT_EQ(PAL_API_DumpAdapterInfo(0), 1u) << "the adapter has no dump";
  EXPECT_EQ(PAL_API_DumpAdapterInfo(1), 1u) << "no adapter 1";
  EXPECT_EQ(PAL_API_ResetChip(1, 0), PAL_NOT_SUPPORTED);
  EXPECT_EQ(PAL_API_OneSecTimer(1, 0), PAL_NOT_SUPPORTED);
  EXPECT_EQ(PAL_API_ShutdownAdapter(7), PAL_NOT_SUPPORTED);
  EXPECT_EQ(PAL_API_ResetPort(0, 0), PAL_NOT_SUPPORTED);
  EXPECT_EQ(PAL_LISR(3, 0xFF), 0u);

  // The refused call comes first, so the untouched counter and flag show that it had no side
  // effects before the valid call changes both.
  EXPECT_EQ(PAL_API_ResetAllPorts(1), PAL_NOT_SUPPORTED);
  EXPECT_EQ(adapter_.all_ports_resets, 0u);
  EXPECT_EQ(bus_reset_occurred, 0);
  EXPECT_EQ(PAL_API_ResetAllPorts(0), 0u);
  EXPECT_EQ(adapter_.all_ports_resets, 1u);
  EXPECT_EQ(bus_reset_occurred, 1) << "the engine's reset handling holds the bus";
  EXPECT_EQ(bus_reset_delay_counter[0], 8);
}

TEST_F(Records, DevicePathOfAnIndexBeyondTheTableIsPathZero) {
  bring_up(1);
  // A nonzero path is needed here, or a correct lookup would look the same as the fallback to 0.
  dev(7).ActivePath = 2;
  EXPECT_EQ(PAL_API_GetDevicePath(7), 2u);
  // Valid indexes are 0 to 31, so 32 is the first one outside. The assertion only logs, and the
  // call still returns.
  for (u32 index : {32u, 33u, 1000u, 0xFFFFFFFFu}) EXPECT_EQ(PAL_API_GetDevicePath(index), 0u) << index;
  EXPECT_TRUE(klog_has("DEBUG ASSERT: device < PAL_DEVICE_TABLE_ENTRIES"));
}

TEST_F(Records, TaskServices) {
  bring_up(1);
  // The test thread is not TASK_ERROR, so the call returns 8 at once instead of blocking.
  EXPECT_EQ(PAL_CO_SuspendCurrentTask(TASK_ERROR), 8u) << "not that task";
  EXPECT_EQ(PAL_CO_ResumeTask(OS_MAX_TASKS), 1u);
  EXPECT_TRUE(klog_has("DEBUG ASSERT: TaskId < num_tasks"));
  std::atomic<u32> woke{99};
  run_task(TASK_ERROR, [&] { woke = PAL_CO_SuspendCurrentTask(TASK_ERROR); });
  // Gives the task time to run into the suspend; a value still at 99 afterwards shows that it is
  // blocked there.
  kernel_->sleep(50);
  EXPECT_EQ(woke.load(), 99u);
  EXPECT_EQ(PAL_CO_ResumeTask(TASK_ERROR), 0u);
  ASSERT_TRUE(eventually([&] { return woke.load() == 0; }));
}

// The adapter's own request goes to the controller's index as an internal
// command, keeps its transfer list, and its caller waits for the answer.
TEST_F(Records, AdapterRequestRunsAsAnInternalCommand) {
  bring_up(1);
  start_cmplt();
  start_error_task();  // a failed answer passes through it
  PALDeviceInfo_t& c = dev(PAL_CONTROLLER_INDEX);
  c.PALDeviceType = PAL_DEVICE_CONTROLLER;
  // One path, bit 0 of the map, leads to adapter 0, so the request has a route.
  c.NumPaths = 1;
  c.PathMap = 1;
  c.Path[0].PALRootPtr = &PALRoot[0];
  logical_request* l = logical();
  physical_request* p = physical(l);
  p->request_type = 3;  // an adapter request
  p->physical_transfer.sg[0] = {0x1234, 0, 28, 0};
  p->physical_transfer.sg_ptr = p->physical_transfer.sg;
  p->physical_transfer.sg_count = 1;
  p->physical_transfer.bytes_to_transfer = 28;
  // Pairs of driver status and expected return: 0 and 2 count as success, 3 and 4 come back as 1.
  const std::pair<u8, u32> cases[] = {{0, 0}, {2, 0}, {3, 1}, {4, 1}};
  std::atomic<u32> answers[4] = {99, 99, 99, 99};
  run_task(TASK_PARSE, [&] {
    for (auto& a : answers) {
      // A deliberately wrong count, set again each round because the request is reused; the send
      // has to put it back to 1.
      l->physical_count = 9;
      a = PAL_CO_SendAdapterRequest(p);
    }
  });
  for (u32 i = 0; i < 4; ++i) {
    const u8 status = cases[i].first;
    const u32 result = cases[i].second;
    std::atomic<u32>& answer = answers[i];
    SCOPED_TRACE(int(status));
    // The task thread fills the queue, so it is read under the adapter's mutex. The task sends its
    // next request only after the previous answer, so rounds cannot mix.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(adapter_.mu);
      return !adapter_.sent.empty();
    }));
    PALPhyReq_t* sent;
    {
      std::lock_guard<std::mutex> g(adapter_.mu);
      sent = adapter_.sent.front();
      adapter_.sent.pop_front();
    }
    EXPECT_EQ(sent->UserCmdPtr, p);
    EXPECT_EQ(sent->RequestType, PAL_REQ_TYPE_ADAPTER);
    EXPECT_EQ(p->cdb[0], 0xE1);
    EXPECT_EQ(p->actual_drive, PAL_CONTROLLER_INDEX) << "the controller's own index";
    EXPECT_EQ(p->originator_code, ORIG_INTERNAL_COMMAND);
    EXPECT_EQ(l->physical_count, 1u);
    EXPECT_EQ(p->physical_transfer.sg_count, 1u);
    EXPECT_EQ(p->physical_transfer.sg[0].address_low, 0x1234u) << "its own list";
    EXPECT_EQ(answer.load(), 99u) << "the caller waits";
    // The status must be in place before PAL_HISR runs, because the completion turns it into the
    // caller's answer.
    p->driver_status = status;
    PAL_HISR(&PALRoot[0], sent);
    ASSERT_TRUE(eventually([&] { return answer.load() == result; }));
  }
}

}  // namespace
}  // namespace pal_test
