#include "driver_command.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/timer.h"
#include "zkplat/kernel.h"
#include "zkplat/threads.h"

namespace zkhost {

DriverCommand::DriverCommand(uint32_t data_bytes) : bytes_(data_bytes) {
  auto& arena = zkplat::Kernel::get().arena();
  block_phys_ = *arena.host_pool().alloc(sizeof(zknrd_command_block), 32);
  err_phys_ = *arena.host_pool().alloc(CISS_ERROR_INFO_SIZE, 16);
  block_ = static_cast<zknrd_command_block*>(arena.ptr(block_phys_));
  std::memset(block_, 0, sizeof *block_);
  std::memset(arena.ptr(err_phys_), 0, CISS_ERROR_INFO_SIZE);
  if (bytes_) {
    data_phys_ = *arena.host_pool().alloc(bytes_, 16);
    data_ = static_cast<uint8_t*>(arena.ptr(data_phys_));
    std::memset(data_, 0, bytes_);
  }
  init_completion(done_.get());

  CommandList_struct& cl = block_->cmd;
  auto tag = reinterpret_cast<uint64_t>(block_);
  cl.TagLower = static_cast<u32>(tag);
  cl.TagUpper = static_cast<u32>(tag >> 32);
  cl.ErrDescAddr = err_phys_;
  cl.ErrDescLen = CISS_ERROR_INFO_SIZE;
  block_->err_info = static_cast<ErrorInfo_struct*>(arena.ptr(err_phys_));
  block_->cmdindex = ZKNRD_NOT_IN_POOL;
  block_->cmd_type = ZKNRD_CMD_INTERNAL;
  block_->waiting = done_.get();
}

DriverCommand::~DriverCommand() {
  zkplat::Kernel* k = zkplat::Kernel::running();
  if (!k || (submitted_ && !answered_ && !completion_done(done_.get()))) {
    static auto* held_by_firmware = new std::vector<std::unique_ptr<struct completion>>;
    static std::mutex held_lock;
    std::lock_guard<std::mutex> g(held_lock);
    held_by_firmware->push_back(std::move(done_));
    return;
  }
  k->arena().host_pool().free(block_phys_);
  k->arena().host_pool().free(err_phys_);
  if (bytes_) k->arena().host_pool().free(data_phys_);
}

void DriverCommand::describe_data() {
  CommandList_struct& cl = block_->cmd;
  cl.SGList = 1;
  cl.SGTotal = 1;
  cl.SG[0] = {data_phys_, bytes_, 0};
  block_->buf_vaddr[0] = data_;
}

void DriverCommand::submit(ctlr_info* h) {
  block_->h = h;
  submitted_ = true;
  zknrd_submit_command(h, block_);
}

bool DriverCommand::wait(uint32_t ms) {
  if (!answered_) answered_ = wait_for_completion_timeout(done_.get(), msecs_to_jiffies(ms)) > 0;
  return answered_;
}

bool call_bounded(const std::function<void()>& call, uint32_t firmware_ms) {
  zkplat::Kernel& k = zkplat::Kernel::get();
  // The caller keeps the machine until the call's thread waits at its door,
  // so that firmware time cannot move on before the call is made (which
  // the host's scheduling of the new thread would decide otherwise). The
  // completion is signalled from inside the call's entry, so that the
  // waiter is woken before firmware time can move on after it either.
  zkplat::KernelEntry in;
  auto done = std::make_shared<struct completion>();
  auto entering = std::make_shared<std::atomic<bool>>(false);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto actor = std::make_shared<std::atomic<zkplat::Actor*>>(nullptr);
  init_completion(done.get());
  std::thread t([call, done, entering, returned, actor, &k] {
    *actor = k.sched().host_self();
    *entering = true;
    {
      zkplat::KernelEntry call_in;
      call();
      complete(done.get());
    }
    *returned = true;
  });
  while (!(*entering && k.sched().arrival_waiting()) && !*returned) std::this_thread::yield();
  if (wait_for_completion_timeout(done.get(), msecs_to_jiffies(firmware_ms)) > 0 || completion_done(done.get())) {
    t.join();
    return true;
  }
  // The call goes on alone, and nobody waits for it any more: its waits
  // must not move firmware time on their own between the host's next calls
  // (the host's scheduling would decide how far).
  k.sched().give_up(actor->load());
  t.detach();
  return false;
}

}  // namespace zkhost
