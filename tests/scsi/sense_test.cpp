// Sense data and the handlers of the table's own unit, driven as the PARSE
// task drives them: a host command's logical request goes to
// execute_scsi_request, and status and sense land in the command's error
// record.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/host_copy.h"
#include "project_marlow/lockup.h"
#include "scsi_fixture.h"

namespace {

using scsitest::HostCommand;
using scsitest::kcq_of;
using scsitest::Kcq;
using scsitest::kFill;
using scsitest::kToController;
using scsitest::kToVolume;
using scsitest::ScsiUnit;

TEST(SenseData, FixedFormatBytesAndUntouchedRest) {
  ErrorInfo_struct e;
  std::memset(&e, kFill, sizeof e);
  build_sense_data(&e, SCSI_STATUS_CHECK_CONDITION, SENSE_ILLEGAL_REQUEST, 0x24, 0x01);
  EXPECT_EQ(e.ScsiStatus, 0x02);  // the status byte of CHECK CONDITION, as the host reads it
  EXPECT_EQ(e.SenseLen, 18);
  EXPECT_EQ(e.CommandStatus, 0xAAAA);  // the caller's
  EXPECT_EQ(e.ResidualCnt, 0xAAAAAAAAu);
  const u8 want[18] = {0x70, kFill, 0x05, 0, 0, 0, 0, 10, kFill, kFill, kFill, kFill, 0x24, 0x01, kFill, kFill, kFill, kFill};
  EXPECT_EQ(0, std::memcmp(e.SenseInfo, want, sizeof want));
  for (u32 i = 18; i < sizeof e.SenseInfo; ++i) EXPECT_EQ(e.SenseInfo[i], kFill) << i;

  // Any other status carries no sense length.
  build_sense_data(&e, 0, SENSE_NO_SENSE, 0, 0);
  EXPECT_EQ(e.ScsiStatus, 0);
  EXPECT_EQ(e.SenseLen, 0);
}

TEST_F(ScsiUnit, UnknownOpcodeToTheControllerIsCheckConditionInvalidOpcode) {
  // An unnamed opcode, a named one that is refused, and one past the groups.
  for (u8 opcode : {0x02, 0x04, 0x5B, 0xFF}) {
    SCOPED_TRACE(+opcode);
    HostCommand c(kToController, 0, {opcode});
    EXPECT_EQ(execute_scsi_request(&c.request), 1u);
    EXPECT_EQ(c.request.Status, LREQ_INVALID);
    EXPECT_EQ(c.error().CommandStatus, CMD_TARGET_STATUS);
    EXPECT_EQ(c.error().ScsiStatus, 0x02);
    EXPECT_EQ(c.error().SenseLen, 18);
    EXPECT_EQ(c.sense()[0], 0x70);
    EXPECT_EQ(kcq_of(c.sense()), (Kcq{5, 0x20, 0x00}));
    char line[96];
    std::snprintf(line, sizeof line, "ALERT: Invalid command, req_type=0x01000003, cmd=0x90, opcode=0x%02X", opcode);
    EXPECT_TRUE(klog_has(line)) << line;
  }
  EXPECT_EQ(counts.alerts, 4);
}

// A request the firmware issues itself has no CISS error record: its parent
// is null or another request. Refusing it sets only its status.
TEST_F(ScsiUnit, RefusedInternalRequestWritesNoErrorRecord) {
  logical_request parent_request{};
  HostCommand c(0x2018000, 3, {0x02});
  c.request.parent = &parent_request;
  EXPECT_EQ(execute_scsi_request(&c.request), 1u);
  EXPECT_EQ(c.request.Status, LREQ_INVALID);
  logical_request untouched{};
  EXPECT_EQ(0, std::memcmp(&parent_request, &untouched, sizeof untouched));

  c.request.parent = nullptr;
  EXPECT_EQ(scsi_invalid_command(&c.request), 1u);
  EXPECT_EQ(c.request.Status, LREQ_INVALID);
}

TEST_F(ScsiUnit, NoOpRowsSucceedUntouched) {
  for (u8 opcode : {0x01, 0x1E}) {
    HostCommand c(kToVolume, 0, {opcode});
    EXPECT_EQ(execute_scsi_request(&c.request), 1u);
    EXPECT_EQ(c.request.Status, LREQ_GOOD);
    EXPECT_EQ(c.error().CommandStatus, 0);
    EXPECT_EQ(c.error().ScsiStatus, kFill);
  }
}

// REQUEST SENSE always reports no sense in 20 bytes, cut to the CDB's
// allocation length; nothing is sent for an allocation length of 0.
TEST_F(ScsiUnit, RequestSenseSendsTwentyBytesOfNoSense) {
  static std::vector<u8> sent;
  static u32 calls;
  static u32 flags_seen;
  scsi_host_copy = [](logical_request*, u64 address, u32 bytes, u32 offset, u32 flags, dma_completion_record*) -> u32 {
    const u8* p = reinterpret_cast<const u8*>(static_cast<uintptr_t>(address));
    sent.assign(p, p + bytes);
    ++calls;
    flags_seen = flags;
    EXPECT_EQ(offset, 0u);
    return 0;
  };
  const std::vector<u8> full = {0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    u8 allocation;
    u32 bytes;
  };
  for (Case k : {Case{252, 20}, Case{20, 20}, Case{18, 18}, Case{4, 4}, Case{0, 0}}) {
    SCOPED_TRACE(+k.allocation);
    sent.clear();
    calls = 0;
    HostCommand c(kToVolume, 0, {0x03, 0, 0, 0, k.allocation, 0});
    u32 before = MEM_Avail(MEM_POOL_LPRAM);
    EXPECT_EQ(execute_scsi_request(&c.request), 1u);
    EXPECT_EQ(c.request.Status, LREQ_GOOD);
    EXPECT_EQ(c.error().CommandStatus, 0);
    EXPECT_EQ(calls, k.bytes ? 1u : 0u);
    EXPECT_EQ(sent, std::vector<u8>(full.begin(), full.begin() + k.bytes));
    if (calls) {
      EXPECT_EQ(flags_seen, SCSI_COPY_TO_HOST);
    }
    EXPECT_EQ(MEM_Avail(MEM_POOL_LPRAM), before);  // the buffer went back
  }
  scsi_host_copy = MEM_SGHostCopy;
}

TEST_F(ScsiUnit, DropDeadStopsTheFirmware) {
  scsi_init();
  std::atomic<bool> returned{false};
  std::thread([&returned] {
    HostCommand c(kToController, 0, {0xDD});
    execute_scsi_request(&c.request);
    returned = true;
  }).detach();
  ASSERT_TRUE(kernel_->fatal().wait(std::chrono::seconds(60)));
  EXPECT_FALSE(returned);
  EXPECT_EQ(current_lockup_code, LU_DROP_DEAD);
  EXPECT_TRUE(klog_has("DROP_DEAD received"));
  EXPECT_TRUE(klog_has("LOCKUP: function=scsi_drop_dead, file=scsi/scsi, line=573"));
  EXPECT_TRUE(klog_has("code=0xDD"));
}

// The volume-state sense: each state with a row gives its status and sense on
// a host request; a state without one, or a request of the firmware's own,
// gives status 4 and leaves the error record alone.
TEST_F(ScsiUnit, VolumeStateSenseTable) {
  struct Row {
    u8 state, status;
    Kcq kcq;
  };
  const Row rows[] = {
      {1, 4, {4, 0x3E, 0x01}},   {2, 16, {5, 0x68, 0x00}},  {6, 4, {4, 0x67, 0x06}},  {7, 4, {4, 0x67, 0x06}},
      {9, 4, {2, 0x0B, 0x01}},   {11, 4, {2, 0x04, 0x04}},  {13, 4, {4, 0x67, 0x06}}, {14, 16, {5, 0x68, 0x00}},
      {15, 16, {2, 0x04, 0x04}}, {18, 16, {2, 0x04, 0x04}}, {19, 16, {2, 0x04, 0x04}},
  };
  for (u32 state = 0; state < 256; ++state) {
    SCOPED_TRACE(state);
    const Row* row = nullptr;
    for (const Row& r : rows)
      if (r.state == state) row = &r;
    HostCommand c(kToVolume, 1, {0x28});
    build_volume_state_specific_sense_data(&c.request, static_cast<u8>(state));
    if (!row) {
      EXPECT_EQ(c.request.Status, LREQ_ERROR);
      EXPECT_EQ(c.error().CommandStatus, 0);
      EXPECT_EQ(c.error().ScsiStatus, kFill);
      continue;
    }
    EXPECT_EQ(c.request.Status, row->status);
    EXPECT_EQ(c.error().CommandStatus, CMD_TARGET_STATUS);
    EXPECT_EQ(c.error().ScsiStatus, 0x02);
    EXPECT_EQ(c.error().SenseLen, 18);
    EXPECT_EQ(kcq_of(c.sense()), row->kcq);

    HostCommand internal(0x2018000, 1, {0x28});
    build_volume_state_specific_sense_data(&internal.request, static_cast<u8>(state));
    EXPECT_EQ(internal.request.Status, LREQ_ERROR);
    EXPECT_EQ(internal.error().CommandStatus, 0);
    EXPECT_EQ(internal.error().ScsiStatus, kFill);
  }
}

TEST_F(ScsiUnit, SanityCheckRefusesMissingAndUnusedVolumes) {
  struct Case {
    const char* what;
    bool configured;
    u8 unit, state;
    bool accepted;
  };
  const Case cases[] = {
      {"no configuration", false, 0, VOL_STATE_OK, false},
      {"unit above 63", true, 64, VOL_STATE_OK, false},
      {"unused", true, 5, VOL_STATE_UNUSED, false},
      {"ok", true, 5, VOL_STATE_OK, true},
      {"failed still exists", true, 63, VOL_STATE_FAILED, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    configure_volume(k.unit % 64, k.state);
    zktest::set_configuration_loaded(k.configured);
    HostCommand c(kToVolume, k.unit, {0x25});
    logical_data* v = sanity_check_logical_unit(&c.request);
    if (k.accepted) {
      EXPECT_EQ(v, &zktest::unit_record(k.unit));
      EXPECT_EQ(c.request.Status, LREQ_GOOD);
      EXPECT_EQ(c.error().CommandStatus, 0);
    } else {
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(c.request.Status, LREQ_INVALID);
      EXPECT_EQ(c.error().CommandStatus, CMD_TARGET_STATUS);
      EXPECT_EQ(kcq_of(c.sense()), (Kcq{5, 0x25, 0x00}));
    }
  }
}

}  // namespace
