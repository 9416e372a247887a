// One command of the host driver's own, as the simulator's management
// commands send it: a command block outside the driver's pool (tagged by
// its address), its error record and a data buffer in host memory, and the
// completion the driver waits on. The caller fills in the command (address,
// type, CDB, and the data when it has a buffer).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "halapi/ciss.h"
#include "kernel/completion.h"
#include "zk_nrd/zknrd.h"

namespace zkhost {

class DriverCommand {
 public:
  // data_bytes 0: no data buffer.
  explicit DriverCommand(uint32_t data_bytes);
  // A command the firmware still holds keeps its memory: its completion
  // stays on a list that is never freed, where the firmware may still
  // complete it.
  ~DriverCommand();
  DriverCommand(const DriverCommand&) = delete;
  DriverCommand& operator=(const DriverCommand&) = delete;

  CommandList_struct& cmd() { return block_->cmd; }
  uint8_t* data() const { return data_; }
  // The data buffer as the command's one descriptor.
  void describe_data();
  void submit(ctlr_info* h);
  // Waits at most `ms` of firmware time for the answer.
  bool wait(uint32_t ms);
  u16 command_status() const { return block_->err_info->CommandStatus; }
  // The sense data the answer carried (empty: none).
  std::vector<uint8_t> sense() const {
    const auto* e = block_->err_info;
    size_t n = std::min<size_t>(e->SenseLen, sizeof e->SenseInfo);
    return std::vector<uint8_t>(e->SenseInfo, e->SenseInfo + n);
  }

 private:
  uint32_t bytes_;
  uint64_t block_phys_ = 0, err_phys_ = 0, data_phys_ = 0;
  zknrd_command_block* block_;
  uint8_t* data_ = nullptr;
  std::unique_ptr<struct completion> done_ = std::make_unique<struct completion>();
  bool submitted_ = false;
  bool answered_ = false;
};

// Runs `call` (a host call into the kernel that may wait there without
// limit, like the control device's pass-through) on a thread of its own and
// waits for it at most `firmware_ms` of firmware time. False: it has not
// returned; it goes on alone, so it must own everything it touches, and
// returns once the kernel lets it go (the driver's removal ends every
// pass-through the controller still holds).
bool call_bounded(const std::function<void()>& call, uint32_t firmware_ms);

}  // namespace zkhost
