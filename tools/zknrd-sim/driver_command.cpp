#include "driver_command.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/timer.h"
#include "zkplat/kernel.h"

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

}  // namespace zkhost
