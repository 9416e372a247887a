// A drive adapter for tests of the RAID engine: it sits in adapter record 0
// with an operation table of its own, puts drives in the device table, and
// answers the commands it is sent as the test says: never, at once, or from a
// completion thread of its own after random delays and in random order. It
// hands completions back through the drive-adapter layer's completion entry
// (PAL_HISR), drops a frame whose request was completed without it, and
// answers aborts and device resets as an adapter does (a reset is reported
// complete at once).
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "core/drive_params.h"
#include "kernel/completion.h"
#include "kernel/sched.h"
#include "pal/palapi.h"
#include "raid/drive_queue.h"
#include "resource/physical_request.h"

namespace zktest {

class TestAdapter {
 public:
  enum class Mode { Hold, Immediate, Background };

  struct Frame {
    physical_request* request = nullptr;
    bool busy = false;  // handed out by AllocRequest
    bool sent = false;  // its command was sent and may be answered
  };

  // What the adapter saw sent, in order.
  struct Sent {
    physical_request* request;
    u32 drive;
    u64 block;
    u8 driver_status;
    u8 retry_count;
    u8 opcode;
  };

  explicit TestAdapter(u32 frames = 512, u32 kind = PAL_ADAPTER_SAS) : frames_(frames) {
    instance() = this;
    if (!drive_params) {
      owned_params_.resize(MAX_DRIVES);
      drive_params = owned_params_.data();
      schedule_drive_request_init();
    }
    if (!PALMGR.PALDeviceInfo) {
      owned_table_.resize(PAL_DEVICE_TABLE_ENTRIES);
      PALMGR.PALDeviceInfo = owned_table_.data();
    }
    PALRootRecord& root = PALRoot[0];
    root.adapter_number = 0;
    root.kind = kind;
    root.state = 0;
    PALMGR.PALRootPtr[0] = &root;
    PALMGR.PALRootCount = 1;
    PALAdapterOps_t& ops = root.PALAdapterOps;
    ops.AllocRequest = alloc_request;
    ops.SendRequest = send_request;
    ops.AbortTask = abort_task;
    ops.ResetDevice = reset_device;
    ops.ResetAllPorts = reset_all_ports;
    ops.DumpAdapterInfo = dump_adapter_info;
    ops.ScanDevice = scan_device;
    ops.ScanUpdateSGPIO = scan_update_sgpio;
  }

  ~TestAdapter() {
    stop_completer();
    PALAdapterOps_t& ops = PALRoot[0].PALAdapterOps;
    ops.AllocRequest = nullptr;
    ops.SendRequest = nullptr;
    instance() = nullptr;
  }

  // A drive on path 0 of this adapter, present, with the queue-depth limit given (0: none).
  void add_drive(u32 drive, u8 type = PAL_DEVICE_SAS, u16 qdepth = 0) {
    PALDeviceInfo_t& d = PALMGR.PALDeviceInfo[drive];
    std::memset(&d, 0, sizeof d);
    d.InUse = 1;
    d.PALDeviceType = type;
    d.DevFlags = PAL_DEVFLAG_END_DEVICE;
    d.NumPaths = 1;
    d.PathMap = 1;
    d.Path[0].PALRootPtr = &PALRoot[0];
    d.Path[0].Adapter = 0;
    d.Path[0].Handle = 0x100 + drive;
    d.Path[0].ParentIndex = PAL_PARENT_CONTROLLER;
    drive_params[drive].drive_present = 1;
    drive_params[drive].inquiry_data[0] = 0;
    drive_params[drive].qdepth_limit = qdepth;
  }

  void set_mode(Mode m) {
    mode_ = m;
    if (m == Mode::Background) start_completer();
  }
  // Background completions wait 0 to max_delay_ms before each answer.
  void set_delays(u32 max_delay_ms) { max_delay_ms_ = max_delay_ms; }

  // Answers one outstanding command (the first sent, when null) with the
  // status given; false when none is outstanding, or when its frame was
  // stale and dropped.
  bool complete(physical_request* request = nullptr, u8 driver_status = 0, u8 iop_error = 0) {
    Taken t = take(request);
    return t.request && answer(t, driver_status, iop_error);
  }
  u32 outstanding() {
    std::lock_guard lk(mu_);
    u32 n = 0;
    for (const Frame& f : frames_) n += f.sent ? 1 : 0;
    return n;
  }
  std::vector<Sent> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  u32 sent_count() {
    std::lock_guard lk(mu_);
    return static_cast<u32>(sent_.size());
  }
  Sent last_sent() {
    std::lock_guard lk(mu_);
    return sent_.empty() ? Sent{} : sent_.back();
  }

  // Stops the adapter's own completion thread (Background mode): nothing is
  // answered from it any more.
  void stop_completions() { stop_completer(); }

  // Frames handed out; none left makes AllocRequest refuse.
  void set_frames_available(u32 n) { frame_limit_ = n; }
  // Called with each request as it is sent, under the global lock.
  std::function<void(physical_request*)> on_send;
  // When set, answers each command in place of the status the completion
  // names (its data, driver status, adapter error and sense).
  std::function<void(physical_request*)> responder;
  // The driver status Immediate mode answers with.
  std::atomic<u8> immediate_status{0};

  std::atomic<u32> aborts{0}, resets{0}, stale_frames_dropped{0};
  std::atomic<bool> abort_fails{false}, reset_fails{false};
  std::atomic<bool> abort_completes{false};  // an abort also answers the command (driver status 4)
  std::atomic<bool> reset_completes{true};   // a device reset is reported done at once

 private:
  static TestAdapter*& instance() {
    static TestAdapter* a = nullptr;
    return a;
  }

  static void* alloc_request(PALRootRecord*, PALPhyReq_t* request) {
    TestAdapter* a = instance();
    std::lock_guard lk(a->mu_);
    u32 used = 0;
    for (Frame& f : a->frames_) used += f.busy ? 1 : 0;
    if (used >= a->frame_limit_) return nullptr;
    for (Frame& f : a->frames_)
      if (!f.busy) {
        f.busy = true;
        f.request = request->UserCmdPtr;
        return &f;
      }
    return nullptr;
  }

  static u32 send_request(PALRootRecord*, PALPhyReq_t* request) {
    TestAdapter* a = instance();
    physical_request* r = request->UserCmdPtr;
    if (a->on_send) a->on_send(r);
    {
      std::lock_guard lk(a->mu_);
      a->sent_.push_back({r, r->actual_drive, r->block, r->driver_status, r->retry_count, r->cdb[0]});
      static_cast<Frame*>(r->iop)->sent = true;
    }
    if (a->mode_ == Mode::Immediate) a->complete(r, a->immediate_status);
    return 0;
  }

  static u32 abort_task(u8, u64, u32, PALPhyReq_t* request) {
    TestAdapter* a = instance();
    ++a->aborts;
    if (a->abort_fails) return 1;
    if (a->abort_completes) a->complete(request->UserCmdPtr, 4, 8);
    return 0;
  }

  static u32 reset_device(u8 adapter, u64 handle) {
    TestAdapter* a = instance();
    ++a->resets;
    if (a->reset_fails) return 1;
    if (a->reset_completes) PAL_API_CompleteDeviceTaskMgmt(adapter, handle, 0xFFFF, PAL_DSC_RESET_DONE);
    return 0;
  }
  static u32 reset_all_ports(u8) { return 0; }
  // Its drives are in the device table from the start.
  static u32 scan_device(PALRootRecord*) { return 0; }
  static u32 scan_update_sgpio(PALRootRecord*, u64) { return 0; }
  static u32 dump_adapter_info(u8) { return 0; }

  // A frame taken back from the adapter: which it was and whose request it carried.
  struct Taken {
    physical_request* request;
    const Frame* frame;
  };

  // The frame of the request given, or of the oldest command sent.
  Taken take(physical_request* request) {
    std::lock_guard lk(mu_);
    for (const Sent& s : sent_) {
      if (request && s.request != request) continue;
      for (Frame& f : frames_)
        if (f.sent && f.request == s.request) return claim(&f);
    }
    return {nullptr, nullptr};
  }

  Taken claim(Frame* f) {
    Taken t{f->request, f};
    f->busy = f->sent = false;
    f->request = nullptr;
    return t;
  }

  bool answer(const Taken& t, u8 driver_status, u8 iop_error) {
    physical_request* r = t.request;
    if (adapter_frame_stale(r, t.frame)) {
      ++stale_frames_dropped;
      return false;
    }
    if (responder) {
      responder(r);
    } else {
      r->driver_status = driver_status;
      r->iop_error = iop_error;
    }
    PAL_HISR(&PALRoot[0], &r->PALPhyReq);
    return true;
  }

  static int completer(void* arg) {
    auto* a = static_cast<TestAdapter*>(arg);
    std::mt19937 random(12345);
    while (!a->stopping_) {
      Taken t{nullptr, nullptr};
      {
        std::lock_guard lk(a->mu_);
        std::vector<Frame*> sent;
        for (Frame& x : a->frames_)
          if (x.sent) sent.push_back(&x);
        if (!sent.empty()) t = a->claim(sent[random() % sent.size()]);
      }
      if (t.request) {
        if (a->max_delay_ms_) msleep(random() % (a->max_delay_ms_ + 1));
        a->answer(t, 0, 0);
      } else {
        msleep(1);
      }
    }
    ::complete(&a->completer_done_);
    return 0;
  }

  void start_completer() {
    if (completer_running_) return;
    completer_running_ = true;
    init_completion(&completer_done_);
    wake_up_process(kthread_create(completer, this, "test-adapter"));
  }
  void stop_completer() {
    if (!completer_running_) return;
    stopping_ = true;
    wait_for_completion(&completer_done_);
    completer_running_ = false;
  }

  std::mutex mu_;
  std::vector<Frame> frames_;
  std::vector<Sent> sent_;
  u32 frame_limit_ = 0xFFFFFFFF;
  Mode mode_ = Mode::Hold;
  u32 max_delay_ms_ = 2;
  std::atomic<bool> stopping_{false};
  bool completer_running_ = false;
  completion completer_done_{};
  std::vector<drive_parms> owned_params_;
  std::vector<PALDeviceInfo_t> owned_table_;
};

// Keeps an object that a stopped machine's threads may still reach for the
// rest of the process, where the leak check still finds it (the module's
// pointer to it goes when the next test's machine boots): the owning
// pointer is moved into a list that is never freed.
template <class Owner>
void keep_for_good(Owner& owner) {
  static auto* kept = new std::vector<Owner>();
  if (owner) kept->push_back(std::move(owner));
}

// Ends a test whose machine runs firmware tasks: any of them (the background
// task's drive refresh, a save) may send the adapter a command up to the
// moment the machine stops, so the adapter's completion thread stops first,
// the machine next and the adapter last. After a lockup or a fatal error the
// adapter stays behind: threads stuck in the firmware may still use it.
template <class Adapter, class StopMachine>
void stop_machine_then(std::unique_ptr<Adapter>& adapter, bool locked_up, StopMachine stop_machine) {
  if (locked_up) {
    keep_for_good(adapter);
  } else if (adapter) {
    adapter->stop_completions();
  }
  stop_machine();
  adapter.reset();
}

}  // namespace zktest
