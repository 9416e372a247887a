// Host I/O that stays outstanding: `submit` hands READ or WRITE commands to
// the controller as the host driver hands it its own, without waiting for
// them, so that what they leave queued in the firmware can be looked at
// (the console's queue sections); `drain` waits for them in firmware time
// and prints each one's command status.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "halapi/ciss.h"
#include "kernel/completion.h"
#include "kernel/scsi.h"
#include "kernel/timer.h"
#include "simulator.h"
#include "tasks/task.h"
#include "zk_nrd/zknrd.h"
#include "zkplat/kernel.h"

namespace zkhost {

namespace {

constexpr uint32_t kMostBlocks = 256;    // a command's blocks (its one descriptor)
constexpr uint32_t kMostCommands = 64;   // outstanding at once
constexpr uint32_t kDrainMs = 600000;    // how long drain waits for one command
constexpr uint32_t kBlock = 512;

// One command with its block, error record and data buffer in host memory.
class Outstanding {
 public:
  Outstanding(const uint8_t* lun, bool write, uint64_t lba, uint32_t blocks, uint32_t seed) {
    auto& arena = zkplat::Kernel::get().arena();
    bytes_ = blocks * kBlock;
    block_phys_ = *arena.host_pool().alloc(sizeof(zknrd_command_block), 32);
    err_phys_ = *arena.host_pool().alloc(CISS_ERROR_INFO_SIZE, 16);
    data_phys_ = *arena.host_pool().alloc(bytes_, 16);
    block_ = static_cast<zknrd_command_block*>(arena.ptr(block_phys_));
    std::memset(block_, 0, sizeof *block_);
    std::memset(arena.ptr(err_phys_), 0, CISS_ERROR_INFO_SIZE);
    auto* data = static_cast<uint8_t*>(arena.ptr(data_phys_));
    for (uint32_t i = 0; i < bytes_; ++i) data[i] = write ? static_cast<uint8_t>(seed + i / kBlock + i) : 0;
    init_completion(done_.get());

    CommandList_struct& cl = block_->cmd;
    auto tag = reinterpret_cast<uint64_t>(block_);
    cl.TagLower = static_cast<u32>(tag);
    cl.TagUpper = static_cast<u32>(tag >> 32);
    std::memcpy(cl.LUN, lun, sizeof cl.LUN);
    cl.Type = ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, write ? CISS_XFER_WRITE : CISS_XFER_READ);
    if (lba + blocks <= 0xFFFFFFFFull) {
      cl.CDBLen = 10;
      cl.CDB[0] = write ? 0x2A : 0x28;
      for (int b = 0; b < 4; ++b) cl.CDB[2 + b] = static_cast<u8>(lba >> (24 - 8 * b));
      cl.CDB[7] = static_cast<u8>(blocks >> 8);
      cl.CDB[8] = static_cast<u8>(blocks);
    } else {
      cl.CDBLen = 16;
      cl.CDB[0] = write ? 0x8A : 0x88;
      for (int b = 0; b < 8; ++b) cl.CDB[2 + b] = static_cast<u8>(lba >> (56 - 8 * b));
      for (int b = 0; b < 4; ++b) cl.CDB[10 + b] = static_cast<u8>(blocks >> (24 - 8 * b));
    }
    cl.ErrDescAddr = err_phys_;
    cl.ErrDescLen = CISS_ERROR_INFO_SIZE;
    cl.SGList = 1;
    cl.SGTotal = 1;
    cl.SG[0] = {data_phys_, bytes_, 0};
    block_->buf_vaddr[0] = data;
    block_->err_info = static_cast<ErrorInfo_struct*>(arena.ptr(err_phys_));
    block_->cmdindex = ZKNRD_NOT_IN_POOL;
    block_->cmd_type = ZKNRD_CMD_INTERNAL;
    block_->waiting = done_.get();
  }
  ~Outstanding() {
    // A command the firmware still holds keeps its memory and completion.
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
    k->arena().host_pool().free(data_phys_);
  }
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;

  void submit(ctlr_info* h) {
    block_->h = h;
    submitted_ = true;
    zknrd_submit_command(h, block_);
  }
  bool wait(uint32_t ms) {
    if (!answered_) answered_ = wait_for_completion_timeout(done_.get(), msecs_to_jiffies(ms)) > 0;
    return answered_;
  }
  u16 command_status() const { return block_->err_info->CommandStatus; }

 private:
  uint32_t bytes_;
  uint64_t block_phys_, err_phys_, data_phys_;
  zknrd_command_block* block_;
  std::unique_ptr<struct completion> done_ = std::make_unique<struct completion>();
  bool submitted_ = false;
  bool answered_ = false;
};

// The commands submitted and not yet drained, per simulator.
std::map<const Simulator*, std::vector<std::unique_ptr<Outstanding>>>& outstanding() {
  static std::map<const Simulator*, std::vector<std::unique_ptr<Outstanding>>> m;
  return m;
}

void submit(Simulator& sim, const SimArgs& a, std::ostream& out) {
  const char* usage = "error: usage: submit H:C:T:L read|write LBA COUNT [N]\n";
  unsigned host, channel, id, lun;
  char tail;
  if (a.size() < 5 || a.size() > 6 || sscanf(a[1].c_str(), "%u:%u:%u:%u%c", &host, &channel, &id, &lun, &tail) != 4 ||
      (a[2] != "read" && a[2] != "write")) {
    out << usage;
    return;
  }
  std::optional<uint64_t> lba = parse_count(a[3], 0xFFFFFFFFFFFFull, 0);
  std::optional<uint64_t> blocks = parse_count(a[4], kMostBlocks, 0);
  std::optional<uint64_t> n = a.size() == 6 ? parse_count(a[5], kMostCommands, 0) : std::optional<uint64_t>(1);
  if (!lba || !blocks || !*blocks || !n || !*n) {
    out << usage;
    return;
  }
  auto& mine = outstanding()[&sim];
  if (mine.size() + *n > kMostCommands) {
    out << "error: at most " << kMostCommands << " commands outstanding (drain first)\n";
    return;
  }
  bool found = false;
  for (Scsi_Host* x : sim.kernel().scsi().hosts()) found = found || x->host_no == host;
  ctlr_info* h = disk_h_ptr;
  if (!found || !h || !parse_ready_to_accept_cmd) {
    out << "error: the controller does not accept commands\n";
    return;
  }
  u8 address[8];
  if (lookup_scsi3addr(h, static_cast<int>(channel), static_cast<int>(id), static_cast<int>(lun), address) != 0) {
    out << "error: no device " << a[1] << "\n";
    return;
  }
  bool write = a[2] == "write";
  for (uint64_t i = 0; i < *n; ++i) {
    mine.push_back(std::make_unique<Outstanding>(address, write, *lba, static_cast<uint32_t>(*blocks),
                                                 static_cast<uint32_t>(mine.size())));
    mine.back()->submit(h);
  }
  out << "submitted " << *n << "\n";
}

void drain(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() != 1) {
    out << "error: usage: drain\n";
    return;
  }
  auto it = outstanding().find(&sim);
  if (it == outstanding().end() || it->second.empty()) {
    out << "nothing outstanding\n";
    return;
  }
  size_t k = 0;
  for (auto& c : it->second) {
    if (c->wait(kDrainMs))
      out << "command " << k << ": status " << c->command_status() << "\n";
    else
      out << "command " << k << ": no answer\n";
    ++k;
  }
  it->second.clear();
}

const SimCommand submit_cmd("submit",
                            "submit H:C:T:L read|write LBA COUNT [N]: send N (1-64) READ or WRITE commands of COUNT "
                            "(1-256) blocks at LBA and return without waiting for them",
                            submit);
const SimCommand drain_cmd("drain",
                           "drain: wait (in firmware time) for the commands `submit` sent and print each one's "
                           "command status",
                           drain);

}  // namespace

}  // namespace zkhost
