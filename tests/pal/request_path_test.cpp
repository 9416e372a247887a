// A drive command's way through the layer: out on the device's active path
// to the test adapter, back through PAL_HISR with each class of outcome,
// the completion-path fault injection, and the console report of failures.
#include "bkgnd/bkgnd.h"
#include "cli/console_settings.h"
#include "pal_fixture.h"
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

  // A request of drive 3, sent: the adapter holds it.
  physical_request* send(logical_request* l) {
    physical_request* p = physical(l);
    p->originator_code = ORIG_PASS_THROUGH;
    p->outstanding = 1;
    IoPathVars.adapter_outstanding[0] = 1;
    IoPathVars.physicals_outstanding = 1;
    pdd[3].outstanding = 1;
    OS_global_lock_guard g;
    EXPECT_EQ(pal_send_request(p, 0), 0u);
    return p;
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
  {
    OS_global_lock_guard g;
    pal_send_request(p, 0);
  }
  EXPECT_EQ(taken()->Handle, kSecondHandle);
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
    OS_global_lock_guard g;
    pal_send_request(p, 0);
    EXPECT_EQ(taken()->RequestType, expected) << int(type);
  }

  // Without a free frame nothing is sent.
  adapter_.no_frames = true;
  {
    OS_global_lock_guard g;
    EXPECT_EQ(pal_send_request(p, 0), 1u);
  }
  EXPECT_EQ(taken(), nullptr);
}

struct OutcomeCase {
  const char* name;
  u8 driver_status;
  u8 retry_count;
  u32 logical_flags;
  bool logged, media_logged, printed, retried, failed;
};

const OutcomeCase kOutcomes[] = {
    {"good", 0, 2, 0, false, false, false, false, false},
    {"recovered", 2, 2, 0, true, true, false, false, false},
    {"logged only", 3, 2, 0, true, true, false, false, false},
    {"kept out of the media-error log", 3, 2, 0x100000, true, false, false, false, false},
    {"failed, retried", 4, 2, 0, true, true, true, true, true},
    {"failed, no retry left", 4, 0, 0, true, true, true, false, true},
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
    const u32 logged = engine_standin_errors_logged, media = standin_media_errors_logged;
    const u32 cancelled = engine_standin_timeouts_cancelled, sent = standin_drive_requests_sent;
    const size_t printed = klog_count("Fatal PR=");

    EXPECT_EQ(PAL_HISR(r->PALRootPtr, r), 0u);
    EXPECT_EQ(IoPathVars.adapter_outstanding[0], 0u);
    EXPECT_EQ(IoPathVars.physicals_outstanding, 0u);
    EXPECT_EQ(pdd[3].outstanding, 0u);
    EXPECT_EQ(engine_standin_timeouts_cancelled, cancelled + 1);
    EXPECT_EQ(engine_standin_errors_logged - logged, t.logged ? 1u : 0u);
    EXPECT_EQ(standin_media_errors_logged - media, t.media_logged ? 1u : 0u);
    EXPECT_EQ(klog_count("Fatal PR=") - printed, t.printed ? 1u : 0u);
    EXPECT_EQ(standin_drive_requests_sent - sent, t.retried ? 1u : 0u);
    ASSERT_TRUE(eventually([&] { return probe.calls == 1; }));
    EXPECT_EQ((probe.status & LSTATUS_FAILED) != 0, t.failed) << int(probe.status);
  }
}

TEST_F(RequestPath, AdapterQueueFullHoldReleasesAWaitingDrive) {
  start_cmplt();
  engine_standin_aqf[0] = 1;
  physical_request* p = send(logical());
  PALPhyReq_t* r = taken();
  const u32 dequeued = engine_standin_aqf_dequeues;
  PAL_HISR(r->PALRootPtr, r);
  EXPECT_EQ(engine_standin_aqf_dequeues, dequeued + 1);
  engine_standin_aqf[0] = 0;
  p = send(logical());
  r = taken();
  p->iop_scsi_status = 20;
  PAL_HISR(r->PALRootPtr, r);
  EXPECT_EQ(engine_standin_aqf_dequeues, dequeued + 1);
}

TEST_F(RequestPath, InjectedFaultChangesTheFirstGoodCompletionOnItsDriveOnly) {
  start_cmplt();
  const u8 injected[10] = {4, 1, 3, 0x11, 0x00, 0xF0, 0x00, 0x00, 0x12, 0x34};
  std::memcpy(fault_injection_buffer + 38, injected, sizeof injected);
  fault_injection_buffer[12] = 0x04;
  fault_injection_drives = (1u << 3) | (1u << 5);
  const u32 logged = engine_standin_errors_logged;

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
  EXPECT_EQ(engine_standin_errors_logged, logged) << "an injected outcome is not logged";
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
     {" LBA=0x10000000 Cnt=0x10 DrvCap=0x1000000 MetaLBA=0xFF0000", " Bad CDB:"},
     {}},
    {"illegal request of an unknown opcode", {0xC5, 0, 0, 0, 0, 0}, 1, 4, 5, 0x20, 0, 0, {" KCQ=5:20:00", " Bad CDB:"}, {" LBA="}},
    {"asking for SANITIZE support", {0xA3, 0x0C, 0, 0x48}, 1, 4, 5, 0x24, 0, 0, {}, {"Fatal PR=", "CC Sense Data--"}},
    {"TEST UNIT READY while not ready", {0x00, 0, 0, 0, 0, 0}, 1, 4, 2, 0x04, 0x01, 0, {}, {"Fatal PR=", "CC Sense Data--"}},
    {"routine INQUIRY", {0x12, 0, 0, 0, 0x60, 0}, 1, 4, 5, 0x24, 0, 1, {"CC Sense Data--"}, {"Fatal PR="}},
    {"MODE SENSE(6)", {0x1A, 0, 0x3F, 0, 0xFF, 0}, 1, 4, 5, 0x24, 0, 0, {"CC Sense Data--"}, {"Fatal PR="}},
    {"selection timeout", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 10, 0, 0, 0, 0, {"Fatal PR=", "IopErr=0a"}, {"KCQ=", "CC Sense Data--"}},
};

TEST_F(RequestPath, FailureReportTable) {
  engine_standin_drives[3].capacity = 0x1000000;
  engine_standin_drives[3].reserved_area = 0xFF0000;
  std::memcpy(engine_standin_drives[3].serial, "SER-3", 5);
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
  engine_standin_drives[3].after_reset = 1;
  print_drive_error(p);
  EXPECT_FALSE(logged_since(m, "Fatal PR="));
  engine_standin_drives[3].after_reset = 0;
  bus_reset_occurred = 1;
  p->iop_error = 14;
  print_drive_error(p);
  EXPECT_FALSE(logged_since(m, "Fatal PR="));
}

}  // namespace
}  // namespace pal_test
