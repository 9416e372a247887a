// A drive command's way through the layer: out on the device's active path
// to the test adapter, back through PAL_HISR with each class of outcome,
// the completion-path fault injection, and the console report of failures.
#include "bkgnd/bkgnd.h"
#include "cli/console_settings.h"
#include "pal_fixture.h"
#include "raid/drive_error_recovery.h"
#include "tasks/io_path.h"

namespace pal_test {
namespace {

constexpr u64 kHandle = 0x30;
constexpr u64 kSecondHandle = 0x31;

class RequestPath : public PalTest {
 protected:
  void SetUp() override {
    PalTest::SetUp();
    ASSERT_EQ(add_direct(PAL_DEVICE_SAS, kHandle, 3, 0x5000C50000000030ull), 3u);
  }

  // A request of drive 3, sent through the drive queue's send path: the
  // adapter holds it.
  physical_request* send(logical_request* l) {
    physical_request* p = physical(l);
    EXPECT_EQ(queue_drive_request(p), QDR_SENT);
    EXPECT_EQ(p->outstanding, 1);
    return p;
  }

  // Addresses the request as the send path does, without sending it.
  PALPhyReq_t* address(physical_request* p) {
    OS_global_lock_guard g;
    EXPECT_NE(pal_address_request(p, 0), nullptr);
    return &p->PALPhyReq;
  }

  static bool on_timeout_list(const physical_request* p) {
    OS_global_lock_guard g;
    for (physical_request* r = IoPathVars.timeout_head; r; r = r->next_outst)
      if (r == p) return true;
    return false;
  }

  PALPhyReq_t* taken() {
    std::lock_guard<std::mutex> g(adapter_.mu);
    if (adapter_.sent.empty()) return nullptr;
    PALPhyReq_t* r = adapter_.sent.front();
    adapter_.sent.pop_front();
    return r;
  }

  static void fail_with_unit_attention(physical_request* p) {
    p->driver_status = 4;
    p->iop_error = 4;
    p->iop_scsi_status = 1;
    p->iop_sense_byte_0 = 0x70;
    p->iop_sense_key = 6;
    p->iop_sense_code = 0x29;
  }
};

TEST_F(RequestPath, GoesOutOnTheActivePathWhichFollowsItsPaths) {
  logical_request* l = logical();
  physical_request* p = send(l);
  PALPhyReq_t* r = taken();
  ASSERT_EQ(r, &p->PALPhyReq);
  EXPECT_EQ(r->Handle, kHandle);
  EXPECT_EQ(r->PALRootPtr, &PALRoot[0]);
  EXPECT_EQ(r->UserCmdPtr, p);
  EXPECT_EQ(r->RequestType, PAL_REQ_TYPE_SAS);
  EXPECT_EQ(p->path, 0);
  EXPECT_EQ(p->bus_id, 0);
  EXPECT_EQ(p->iop, adapter_.frame);

  // A second path: the active path moves to it, and back when it goes.
  Desc second(PAL_DEVICE_SAS, kSecondHandle, 0x5000C50000000031ull);
  second.direct(4);
  {
    OS_global_lock_guard g;
    EXPECT_EQ(PAL_MGR_AddDevicePath(3, &second.d), 1u);
  }
  EXPECT_EQ(dev(3).ActivePath, 1);
  EXPECT_EQ(address(p)->Handle, kSecondHandle);
  EXPECT_EQ(p->path, 1);
  PAL_API_DeviceSwapActivePath(3, PAL_FREEZE_EVENT);
  EXPECT_EQ(dev(3).ActivePath, 0);
  {
    OS_global_lock_guard g;
    PAL_MGR_RemoveDevice(3, 0, 0);
  }
  EXPECT_EQ(dev(3).ActivePath, 1);
  EXPECT_EQ(dev(3).PathMap, 0x2);
  EXPECT_EQ(dev(3).RemovedPathMap, 0x1);

  // The request types of SMP and adapter requests.
  for (auto [type, expected] : {std::pair<u8, u32>{1, PAL_REQ_TYPE_SMP}, {3, PAL_REQ_TYPE_ADAPTER}, {0, PAL_REQ_TYPE_SAS}}) {
    p->request_type = type;
    EXPECT_EQ(address(p)->RequestType, expected) << int(type);
  }

  // The first command completes; without a free frame the next is not
  // sent, and its drive waits for one.
  PAL_HISR(r->PALRootPtr, r);
  adapter_.no_frames = true;
  physical_request* q = physical(logical());
  EXPECT_EQ(queue_drive_request(q), QDR_NO_ADAPTER_MESSAGE);
  EXPECT_EQ(taken(), nullptr);
  EXPECT_EQ(q->outstanding, 0);
  EXPECT_EQ(AQF[0].active, 1);
}

struct OutcomeCase {
  const char* name;
  u8 driver_status;
  u8 retry_count;
  u32 logical_flags;
  bool logged, printed, retried, failed;
};

const OutcomeCase kOutcomes[] = {
    {"good", 0, 2, 0, false, false, false, false},
    {"recovered", 2, 2, 0, true, false, false, false},
    {"logged only", 3, 2, 0, true, false, false, false},
    {"kept out of the media-error log", 3, 2, 0x100000, true, false, false, false},
    {"failed, retried and then good", 4, 2, 0, true, true, true, false},
    // Drive error recovery would take over a failed host request (its own
    // tests show what it does); this one is of a kind it leaves alone.
    {"failed, no retry left", 4, 0, 0x10000000, true, true, false, true},
};

TEST_F(RequestPath, ComesBackThroughTheCompletionByOutcome) {
  start_cmplt();
  for (const OutcomeCase& t : kOutcomes) {
    SCOPED_TRACE(t.name);
    CompletionProbe probe;
    logical_request* l = logical();
    l->request_type = t.logical_flags;
    probe.attach(l);
    physical_request* p = send(l);
    PALPhyReq_t* r = taken();
    if (t.driver_status) fail_with_unit_attention(p);
    p->driver_status = t.driver_status;
    p->retry_count = t.retry_count;
    p->cdb[0] = 0x28;
    const u32 logged = drive_errors_logged(3), media = get_media_error_count();
    const size_t printed = klog_count("Fatal PR=");
    ASSERT_TRUE(on_timeout_list(p));

    EXPECT_EQ(PAL_HISR(r->PALRootPtr, r), 0u);
    EXPECT_EQ(drive_errors_logged(3) - logged, t.logged ? 1u : 0u);
    EXPECT_EQ(get_media_error_count(), media) << "a unit attention is no medium error";
    EXPECT_EQ(klog_count("Fatal PR=") - printed, t.printed ? 1u : 0u);
    // A retry goes out again at once: the adapter holds it, and it is timed
    // again (its answer here is good); anything else has left the adapter
    // and the timeout list.
    PALPhyReq_t* again = taken();
    EXPECT_EQ(again != nullptr, t.retried);
    EXPECT_EQ(on_timeout_list(p), t.retried);
    EXPECT_EQ(IoPathVars.adapter_outstanding[0], t.retried ? 1u : 0u);
    EXPECT_EQ(IoPathVars.physicals_outstanding, t.retried ? 1u : 0u);
    EXPECT_EQ(pdd[3].outstanding, t.retried ? 1u : 0u);
    if (again) {
      p->driver_status = 0;
      EXPECT_EQ(PAL_HISR(again->PALRootPtr, again), 0u);
    }
    ASSERT_TRUE(eventually([&] { return probe.calls == 1; }));
    EXPECT_EQ((probe.status & LSTATUS_FAILED) != 0, t.failed) << int(probe.status);
  }
}

// After a completion the drive's next queued request goes out, unless the
// drive reported a full task set; a drive whose requests end without being
// sent (a device going away) is restarted until its queues are empty.
TEST_F(RequestPath, CompletionStartsTheDrivesNextRequest) {
  start_cmplt();
  auto queued = [&] {
    physical_request* p = physical(logical());
    OS_global_lock_guard g;
    elevator_queue(p, 0);
    return p;
  };
  physical_request* a = send(logical());
  PALPhyReq_t* ra = taken();
  physical_request* b = queued();
  EXPECT_EQ(pdd[3].queued, 1u);
  PAL_HISR(ra->PALRootPtr, ra);
  PALPhyReq_t* rb = taken();
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->UserCmdPtr, b) << "the queued request follows the completion";
  EXPECT_EQ(pdd[3].queued, 0u);
  EXPECT_EQ(a->outstanding, 0);

  physical_request* queue[3] = {queued(), queued(), queued()};
  b->iop_scsi_status = 20;  // TASK SET FULL
  PAL_HISR(rb->PALRootPtr, rb);
  EXPECT_EQ(taken(), nullptr) << "a full task set is left to drain";
  EXPECT_EQ(pdd[3].queued, 3u);

  physical_request* f = send(logical());
  PALPhyReq_t* rf = taken();
  dev(3).DevState |= PAL_DEVSTATE_REMOVING;
  PAL_HISR(rf->PALRootPtr, rf);
  EXPECT_EQ(taken(), nullptr);
  EXPECT_EQ(pdd[3].queued, 0u) << "the restart ends every request of a device going away";
  for (physical_request* q : queue) {
    EXPECT_EQ(q->driver_status, 4);
    EXPECT_EQ(q->iop_error, 0xFF);
  }
  EXPECT_EQ(f->driver_status, 0);
}

// While a drive waits for an adapter frame, each completion serves the
// waiting drive first; the completing drive's own queued work waits its
// turn in the ring.
TEST_F(RequestPath, AdapterQueueFullHoldServesTheWaitingDriveFirst) {
  start_cmplt();
  ASSERT_EQ(add_direct(PAL_DEVICE_SAS, 0x50, 5, 0x5000C50000000050ull), 5u);
  physical_request* a = send(logical());
  PALPhyReq_t* ra = taken();
  adapter_.no_frames = true;
  physical_request* b = physical(logical());
  b->drive = b->actual_drive = 5;
  queue_elevator_request(b);
  EXPECT_EQ(taken(), nullptr);
  EXPECT_EQ(AQF[0].active, 1);
  EXPECT_EQ(pdd[5].queued, 1u) << "refused for want of a frame: back in its queue";
  physical_request* c = physical(logical());
  {
    OS_global_lock_guard g;
    elevator_queue(c, 0);
  }

  adapter_.no_frames = false;
  PAL_HISR(ra->PALRootPtr, ra);
  PALPhyReq_t* rb = taken();
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->UserCmdPtr, b) << "the waiting drive goes first";
  EXPECT_EQ(taken(), nullptr);
  EXPECT_EQ(pdd[3].queued, 1u);
  EXPECT_EQ(AQF[0].active, 1) << "drive 3 now waits in the ring";
  EXPECT_EQ(a->outstanding, 0);

  PAL_HISR(rb->PALRootPtr, rb);
  PALPhyReq_t* rc = taken();
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->UserCmdPtr, c);
  EXPECT_EQ(AQF[0].active, 0);
  PAL_HISR(rc->PALRootPtr, rc);
}

TEST_F(RequestPath, InjectedFaultChangesTheFirstGoodCompletionOnItsDriveOnly) {
  start_cmplt();
  const u8 injected[10] = {4, 1, 3, 0x11, 0x00, 0xF0, 0x00, 0x00, 0x12, 0x34};
  std::memcpy(fault_injection_buffer + 38, injected, sizeof injected);
  fault_injection_buffer[12] = 0x04;
  fault_injection_drives = (1u << 3) | (1u << 5);
  const u32 logged = drive_errors_logged(3);

  physical_request* p = send(logical());
  PALPhyReq_t* r = taken();
  PAL_HISR(r->PALRootPtr, r);
  EXPECT_EQ(p->driver_status, 0);
  EXPECT_EQ(p->iop_error, 4);
  EXPECT_EQ(p->iop_scsi_status, 1);
  EXPECT_EQ(p->iop_sense_key, 3);
  EXPECT_EQ(p->iop_sense_code, 0x11);
  EXPECT_EQ(p->iop_sense_qual, 0);
  EXPECT_EQ(p->iop_sense_byte_0, 0xF0);
  EXPECT_EQ(p->iop_info_dword[2], 0x12);
  EXPECT_EQ(p->iop_info_dword[3], 0x34);
  EXPECT_EQ(drive_errors_logged(3), logged) << "an injected outcome is not logged";
  EXPECT_EQ(fault_injection_drives, 1u << 5) << "disarmed for drive 3 only";

  p = send(logical());
  r = taken();
  PAL_HISR(r->PALRootPtr, r);
  EXPECT_EQ(p->iop_error, 0) << "the second completion is the drive's own";

  // Not armed: the drive's bit alone changes nothing; the direct copy does.
  fault_injection_buffer[12] = 0;
  fault_injection_drives = 1u << 3;
  p = send(logical());
  r = taken();
  PAL_HISR(r->PALRootPtr, r);
  EXPECT_EQ(p->iop_error, 0);
  EXPECT_EQ(fault_injection_drives, 1u << 3);
  PAL_API_SetupInjectedError(p);
  EXPECT_EQ(p->iop_sense_code, 0x11);
}

// ---------------------------------------------------------------------------
// The console report of a failed drive command

struct ReportCase {
  const char* name;
  std::vector<u8> cdb;
  u8 scsi_status, iop_error;
  u8 key, code, qualifier;
  u32 logical_flags;
  std::vector<std::string> shown;
  std::vector<std::string> not_shown;
};

const std::vector<ReportCase> kReports = {
    {"medium error, READ(16)",
     {0x88, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0, 0, 0, 0x80, 0, 0},
     1, 4, 3, 0x11, 0, 0,
     {"Fatal PR=", "Op=88", " KCQ=3:11:00", " LBA=0x123456 Cnt=0x80", "CC Sense Data--"},
     {}},
    {"medium error, READ(10)",
     {0x28, 0, 0, 0x01, 0x02, 0x03, 0, 0, 0x08, 0},
     1, 4, 3, 0x11, 0, 0,
     {" LBA=0x10203 Cnt=0x8"},
     {}},
    {"out of range, WRITE(10)",
     {0x2A, 0, 0x10, 0, 0, 0, 0, 0, 0x10, 0},
     1, 4, 5, 0x21, 0, 0,
     {" LBA=0x10000000 Cnt=0x10 DrvCap=0x1000000 MetaLBA=0xFF0000 Bad CDB:2A 00 10 00 00 00 00 00 10 00"},
     {}},
    {"illegal request of an unknown opcode", {0xC5, 0, 0, 0, 0, 0}, 1, 4, 5, 0x20, 0, 0, {" KCQ=5:20:00", " Bad CDB:C5 00 00 00 00 00"}, {" LBA="}},
    {"asking for SANITIZE support", {0xA3, 0x0C, 0, 0x48}, 1, 4, 5, 0x24, 0, 0, {}, {"Fatal PR=", "CC Sense Data--"}},
    {"TEST UNIT READY while not ready", {0x00, 0, 0, 0, 0, 0}, 1, 4, 2, 0x04, 0x01, 0, {}, {"Fatal PR=", "CC Sense Data--"}},
    {"routine INQUIRY", {0x12, 0, 0, 0, 0x60, 0}, 1, 4, 5, 0x24, 0, 1, {"CC Sense Data--"}, {"Fatal PR="}},
    {"MODE SENSE(6)", {0x1A, 0, 0x3F, 0, 0xFF, 0}, 1, 4, 5, 0x24, 0, 0, {"CC Sense Data--"}, {"Fatal PR="}},
    {"selection timeout", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 10, 0, 0, 0, 0, {"Fatal PR=", "IopErr=0a"}, {"KCQ=", "CC Sense Data--"}},
};

TEST_F(RequestPath, FailureReportTable) {
  drive_params[3].capacity = 0x1000000;
  drive_params[3].usable_blocks = 0xFF0000;
  std::memcpy(drive_params[3].serial_number, "SER-3", 5);
  verbose_drive_failure = 1;
  for (const ReportCase& t : kReports) {
    SCOPED_TRACE(t.name);
    const uint64_t m = mark();
    logical_request* l = logical();
    l->request_type = t.logical_flags;
    physical_request* p = physical(l);
    std::memcpy(p->cdb, t.cdb.data(), t.cdb.size());
    p->cdb_length = static_cast<u8>(t.cdb.size());
    p->driver_status = 4;
    p->iop_error = t.iop_error;
    p->iop_scsi_status = t.scsi_status;
    p->iop_sense_byte_0 = t.scsi_status ? 0x70 : 0;
    p->iop_sense_key = t.key;
    p->iop_sense_code = t.code;
    p->iop_sense_qual = t.qualifier;
    print_drive_error(p);
    for (const std::string& s : t.shown) EXPECT_TRUE(logged_since(m, s)) << s;
    for (const std::string& s : t.not_shown) EXPECT_FALSE(logged_since(m, s)) << s;
  }
  EXPECT_TRUE(klog_has("Drive SN: SER-3"));
}

TEST_F(RequestPath, AdapterLogWordAndQuietSenseData) {
  physical_request* p = physical(logical());
  p->cdb[0] = 0x2A;
  p->cdb_length = 10;
  p->driver_status = 4;
  fail_with_unit_attention(p);
  p->PALPhyReq.PLErrLog = 0x31120303;
  verbose_drive_failure = 0;
  print_drive_error(p);
  EXPECT_TRUE(klog_has("  PLLog=0x31120303"));
  EXPECT_FALSE(klog_has("CC Sense Data--")) << "sense data goes to the black box only";

  // A unit attention right after a bus reset, and errors a bus reset
  // explains, print nothing past the sense data.
  uint64_t m = mark();
  pdd[3].bus_reset_seen = 1;
  print_drive_error(p);
  EXPECT_FALSE(logged_since(m, "Fatal PR="));
  pdd[3].bus_reset_seen = 0;
  bus_reset_occurred = 1;
  p->iop_error = 14;
  print_drive_error(p);
  EXPECT_FALSE(logged_since(m, "Fatal PR="));
}

}  // namespace
}  // namespace pal_test
