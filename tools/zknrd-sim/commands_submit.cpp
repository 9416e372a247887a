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
#include <sstream>
#include <string>
#include <vector>

#include "halapi/ciss.h"
#include "kernel/completion.h"
#include "kernel/scsi.h"
#include "kernel/timer.h"
#include "code_names.h"
#include "driver_command.h"
#include "management_client.h"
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

// A READ or WRITE of the host, its data buffer filled from `seed` for a write.
class Outstanding : public DriverCommand {
 public:
  Outstanding(const uint8_t* lun, bool write, uint64_t lba, uint32_t blocks, uint32_t seed)
      : DriverCommand(blocks * kBlock) {
    const uint32_t bytes = blocks * kBlock;
    for (uint32_t i = 0; i < bytes && write; ++i) data()[i] = static_cast<uint8_t>(seed + i / kBlock + i);
    CommandList_struct& cl = cmd();
    std::memcpy(cl.LUN, lun, sizeof cl.LUN);
    cl.Type = ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, write ? CISS_XFER_WRITE : CISS_XFER_READ);
    const std::vector<uint8_t> cdb = rw_cdb(write, lba, blocks);
    cl.CDBLen = static_cast<u8>(cdb.size());
    std::memcpy(cl.CDB, cdb.data(), cdb.size());
    describe_data();
  }
};

// The commands submitted and not yet drained, per simulator.
std::map<const Simulator*, std::vector<std::unique_ptr<Outstanding>>>& outstanding() {
  static std::map<const Simulator*, std::vector<std::unique_ptr<Outstanding>>> m;
  return m;
}

void submit(Simulator& sim, const SimArgs& a, std::ostream& out) {
  const char* usage = "error: usage: submit H:C:T:L read|write LBA COUNT [N]\n";
  Target t;
  std::ostringstream no_host;  // a missing host is reported below, as the controller's refusal
  if (a.size() < 5 || a.size() > 6 || !parse_target(sim, a[1], &t, no_host) || (a[2] != "read" && a[2] != "write")) {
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
  ctlr_info* h = disk_h_ptr;
  if (!t.host || !h || !parse_ready_to_accept_cmd) {
    out << "error: the controller does not accept commands\n";
    return;
  }
  u8 address[8];
  if (lookup_scsi3addr(h, static_cast<int>(t.channel), static_cast<int>(t.id), static_cast<int>(t.lun), address) != 0) {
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
  size_t k = 0, failed = 0;
  for (auto& c : it->second) {
    if (c->wait(kDrainMs)) {
      const unsigned status = c->command_status();
      out << "command " << k << ": status " << status;
      // A failure says what it was, and fails the drain.
      if (status != 0) {
        out << " " << command_status_meaning(status) << sense_meaning(c->sense());
        ++failed;
      }
      out << "\n";
    } else {
      out << "command " << k << ": no answer\n";
      ++failed;
    }
    ++k;
  }
  it->second.clear();
  if (failed) out << "error: " << failed << " of " << k << " commands failed\n";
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
