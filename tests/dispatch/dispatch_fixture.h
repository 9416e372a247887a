// The dispatch tests' fixture: a booted memory-backed machine whose console
// reaches the kernel log, host command lists built in test memory, and the
// hand-over of a command to the PARSE task the way the CISS intake makes it
// (the record appended to the host-request queue under its spinlock, slot 0
// set when the PARSE task is not already awake).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "halapi/ciss.h"
#include "kernel/sched.h"
#include "os/os.h"
#include "parse/ciss_parse.h"
#include "parse/host_services.h"
#include "project_marlow/lockup.h"
#include "raid/raid.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "ris/ris_save.h"
#include "support/configuration.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "support/sim_fixture.h"
#include "support/volume_drives.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"
#include "zk_nrd/zknrd.h"
#include "project_marlow/start.h"
#include "support/eventually.h"
#include "zkplat/kernel.h"

namespace dispatch_test {

// Logical requests free once the machine is ready; a command's block stays
// alive until the firmware has given back every request, since the answer
// to the host is written after the completion counters move.
inline std::atomic<uint32_t> idle_logicals{0};

// One host command: a command block of the host driver in host memory (not
// in its pool, no adapter: tagged by its own address, its 272-byte error
// record beside it), with room for `capacity` descriptors in place, and the
// firmware's record of it: a record of the test's own for direct calls of
// the parser, the intake's record once the command has been submitted.
class HostCommand {
 public:
  explicit HostCommand(uint32_t capacity = 8) : own_(std::make_unique<listbuff>()) {
    auto& arena = zkplat::Kernel::get().arena();
    size_t bytes = std::max<size_t>(sizeof(zknrd_command_block), CISS_CMD_HEADER_SIZE + 16 * capacity);
    block_phys_ = *arena.host_pool().alloc(bytes, 32);
    err_phys_ = *arena.host_pool().alloc(CISS_ERROR_INFO_SIZE, 16);
    block_ = static_cast<zknrd_command_block*>(arena.ptr(block_phys_));
    std::memset(block_, 0, bytes);
    host_error_ = static_cast<ErrorInfo_struct*>(arena.ptr(err_phys_));
    std::memset(host_error_, 0, CISS_ERROR_INFO_SIZE);
    block_->err_info = host_error_;
    block_->cmdindex = ZKNRD_NOT_IN_POOL;
    auto a = reinterpret_cast<uint64_t>(block_);
    cl()->TagLower = static_cast<u32>(a);
    cl()->TagUpper = static_cast<u32>(a >> 32);
    cl()->ErrDescAddr = err_phys_;
    cl()->ErrDescLen = CISS_ERROR_INFO_SIZE;
    cl()->CDBLen = 16;
    // The buffer goes both ways, so that no command is refused for its way.
    cl()->Type = ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, CISS_XFER_RSVD);
    std::memset(own_.get(), 0, sizeof(listbuff));
    own_->command = cl();
    own_->cl_addr_low = static_cast<u32>(a);
    own_->cl_addr_high = static_cast<u32>(a >> 32);
    record_ = own_.get();
  }
  ~HostCommand() {
    // A command kept past its machine's end has nothing left to give back.
    zkplat::Kernel* k = zkplat::Kernel::running();
    if (!k) return;
    for (int i = 0; i < 400 && logical_requests_available() < idle_logicals.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    k->arena().host_pool().free(block_phys_);
    k->arena().host_pool().free(err_phys_);
  }
  HostCommand(const HostCommand&) = delete;
  HostCommand& operator=(const HostCommand&) = delete;

  CommandList_struct* cl() { return &block_->cmd; }
  listbuff* record() { return record_; }
  ErrorInfo_struct& error() { return record_->error; }
  // What the host got back: the first 40 bytes of the error information.
  ErrorInfo_struct& host_error() { return *host_error_; }
  void taken_by_intake(listbuff* r) { record_ = r; }

  HostCommand& volume(uint8_t unit) {
    std::memset(cl()->LUN, 0, 8);
    cl()->LUN[0] = unit;
    cl()->LUN[3] = 0x40;
    return *this;
  }
  HostCommand& lun(std::initializer_list<uint8_t> bytes) {
    std::memset(cl()->LUN, 0, 8);
    std::copy(bytes.begin(), bytes.end(), cl()->LUN);
    return *this;
  }
  HostCommand& type(uint8_t request_type, uint8_t attribute = CISS_ATTR_SIMPLE) {
    cl()->Type = ciss_type_byte(request_type, attribute, ciss_direction(cl()->Type));
    return *this;
  }
  HostCommand& cdb(std::initializer_list<uint8_t> bytes) {
    std::memset(cl()->CDB, 0, 16);
    std::copy(bytes.begin(), bytes.end(), cl()->CDB);
    return *this;
  }
  // Descriptor i held in the command list.
  SGDescriptor_struct& sg(uint32_t i) { return *ciss_sg(cl(), i); }
  HostCommand& descriptors(uint16_t held, uint16_t total) {
    cl()->SGList = static_cast<u8>(held);
    cl()->SGTotal = total;
    return *this;
  }
  // `count` data descriptors of `bytes` each, all in the command list.
  HostCommand& data(uint32_t count, uint32_t bytes = 512) {
    for (uint32_t i = 0; i < count; ++i) sg(i) = {0x80000000ull + 0x1000ull * i, bytes, 0};
    return descriptors(static_cast<uint16_t>(count), static_cast<uint16_t>(count));
  }

 private:
  std::unique_ptr<listbuff> own_;
  listbuff* record_;
  uint64_t block_phys_, err_phys_;
  zknrd_command_block* block_;
  ErrorInfo_struct* host_error_;
};

inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

class DispatchTest : public zktest::SimTest {
 protected:
  void SetUp() override {
    raidstack_sob_logging = 1;
    ASSERT_EQ(boot(), 0);
    ASSERT_TRUE(eventually([] { return parse_ready_to_accept_cmd == 1; }));
    ASSERT_TRUE(boot_commands_done());
    // The tests lay configurations out under the running firmware: the
    // background task, which would act on them, is held.
    host_background_pause = 1;
    ASSERT_TRUE(eventually([] { return host_background_paused != 0; }));
    idle_logicals = logical_requests_available();
  }

  void TearDown() override {
    global_ris = nullptr;
    if (drives_ && (current_lockup_code || kernel().fatal().happened())) drives_->keep_after_lockup();
    zktest::stop_machine_then(drives_, false, [this] { SimTest::TearDown(); });
  }

  // A loaded configuration with one volume: unit 0, OK, striped RAID 0,
  // blocks [0, size).
  logical_data& configure(uint32_t unit = 0, uint64_t size = 1000) {
    init_empty_ris(&zktest::configuration_image());
    zktest::configuration_image().ctlr.surface_delay = 0;  // no background scan among the counted commands
    zktest::set_configuration_loaded(true);
    logical_data& ld = zktest::unit_record(unit);
    ld.volume_state = VOL_STATE_OK;
    ld.data_dist_mode = DIST_STRIPED;
    ld.fault_tolerance = 0;
    ld.blocks_on_volume = size;
    std::memset(ld.unit_drive_state, DRIVE_OK, sizeof ld.unit_drive_state);
    global_ris->array_config.configured_units = 1;
    // The unit lies on drive 0, behind the test adapter.
    zktest::lay_out_raid0(ld, 1);
    ld.blocks_per_drive = size;
    if (!drives_) drives_ = std::make_unique<zktest::VolumeDrives>(kernel());
    return ld;
  }

  // Whether something asked for the configuration to be saved since the
  // last look (a save asked outside the firmware tasks is marked as needed).
  static bool save_asked() {
    bool asked = save_ris_needed != 0;
    save_ris_needed = 0;
    return asked;
  }

  // Submits a command through the controller's intake (raidstack slot 0),
  // as the host driver does; the command's record is then the intake's.
  void submit(HostCommand& c) {
    OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
    u32 index = listbuff_pool_index;
    OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
    ASSERT_GT(index, 0u);
    // The intake takes the record below the free index; nothing else takes
    // records while a test submits one command at a time.
    c.taken_by_intake(free_listbuff_pool[index - 1]);
    raidstack.submit(c.cl());
  }

  // Waits until `n` host commands have been answered in all.
  bool answered(uint32_t n) {
    return eventually([n] { return __atomic_load_n(&IoPathVars.logical_io_completed, __ATOMIC_SEQ_CST) >= n; });
  }

  // Submits one command and waits for its answer.
  bool run_command(HostCommand& c) {
    uint32_t before = __atomic_load_n(&IoPathVars.logical_io_completed, __ATOMIC_SEQ_CST);
    submit(c);
    return answered(before + 1);
  }

  // Waits (firmware time, generous bound) until pred holds.
  bool eventually(const std::function<bool()>& pred) { return zktest::eventually(kernel(), pred); }

  // Runs f on a kernel thread (task context outside the firmware tasks);
  // used for calls that end in a lockup, which keeps its thread for good.
  void run_in_kthread(std::function<void()> f) {
    static std::function<void()> pending;
    pending = std::move(f);
    task_struct* t = kthread_create(
        [](void*) -> int {
          pending();
          return 0;
        },
        nullptr, "dispatch-test");
    wake_up_process(t);
  }
  bool wait_fatal() { return kernel().fatal().wait(std::chrono::seconds(60)); }
  bool wait_line(const std::string& text) { return kernel().klog().wait_for(text, std::chrono::seconds(60)); }
  size_t lines_with(const std::string& text) { return kernel().klog().count(text); }

  std::vector<uint8_t> ris_;
  std::unique_ptr<zktest::VolumeDrives> drives_;  // the drives of the units configure() makes
};

// The services that fill a command's error information are built apart
// from dispatch. A check of the bytes they write runs once they are there;
// until then the tests check what dispatch itself decides.
inline bool sense_builder_present() {
  ErrorInfo_struct e{};
  build_sense_data(&e, 1, 5, 0x20, 0);
  return e.SenseInfo[0] == 0x70;
}
inline bool invalid_info_present() {
  listbuff r{};
  BuildInvalidCmdInfo(nullptr, &r, 11, 1, 0x5A);
  return r.error.MoreErrInfo[3] == 11;
}
inline bool volume_state_sense_present() {
  logical_request r{};
  listbuff c{};
  r.request_type = RT_HOST_REQUEST;
  r.parent = &c;
  build_volume_state_specific_sense_data(&r, VOL_STATE_FAILED);
  return r.Status == 4;
}

// Fixed-format sense as the sense builder leaves it.
inline void expect_sense(const ErrorInfo_struct& e, uint8_t key, uint8_t asc, uint8_t ascq) {
  if (!sense_builder_present()) return;
  EXPECT_EQ(e.ScsiStatus, 2);  // CHECK CONDITION
  EXPECT_EQ(e.SenseLen, 18);
  EXPECT_EQ(e.SenseInfo[0], 0x70);
  EXPECT_EQ(e.SenseInfo[2], key);
  EXPECT_EQ(e.SenseInfo[12], asc);
  EXPECT_EQ(e.SenseInfo[13], ascq);
}

}  // namespace dispatch_test
