// A device on a SATA link, as the host port sees it: it answers a reset with
// its signature, says how each command moves data, runs commands, and keeps
// the faults a test sets on it. Disks (SataDrive) and ATAPI devices
// (AtapiDevice) derive from it.
//
// Commands run on the host port's thread; fault settings and the accessors
// may be called from any thread (one lock guards the device).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "media/medium.h"
#include "sata/ata.h"

namespace zksim {

// A command as it reaches the device: the task file and, for PACKET, the
// SCSI command block from the command table.
struct SataCommand {
  ata::Taskfile tf;
  uint8_t packet[16] = {};
};

enum class Transfer : uint8_t { None, PioIn, PioOut, DmaIn, DmaOut };

// How a command moves: the data phase and whether it is a first-party DMA
// queued command (tag in count 7:3) or an ATAPI PACKET command (which always
// ends with a register FIS).
struct Plan {
  Transfer transfer = Transfer::None;
  bool queued = false;
  bool packet = false;
  bool data_in() const { return transfer == Transfer::PioIn || transfer == Transfer::DmaIn; }
  bool data_out() const { return transfer == Transfer::PioOut || transfer == Transfer::DmaOut; }
  bool pio() const { return transfer == Transfer::PioIn || transfer == Transfer::PioOut; }
};

struct Result {
  ata::Registers regs;
  bool short_data = false;  // the host offered fewer bytes than the command writes
};

// Fails the commands it matches with the given registers instead of running
// them: ABRT by default; any status and error a test wants (DF, ICRC, NM,
// MC, MCR, UNC ...).
struct FailRule {
  int command = -1;  // an ATA command code, or -1 for any
  uint8_t status = ata::kStatusError;
  uint8_t error = ata::kAbrt;
  int count = 1;  // how many commands it fails; -1 for every one
  // Only reads, verifies and writes of the medium whose first block lies in
  // [lba, lba + lba_count) (0: any command), and only commands that move
  // data the given way (0 any, 1 to the host, 2 from the host).
  uint64_t lba = 0;
  uint64_t lba_count = 0;
  int direction = 0;
  int skip = 0;  // matching commands it lets through first
  // Only PACKET commands whose SCSI command starts with this opcode (-1:
  // any command): an ATAPI device failing one command of its packets.
  int packet_opcode = -1;
};

class SataDevice {
 public:
  enum class Kind { Disk, Atapi };

  virtual ~SataDevice() = default;
  virtual Kind kind() const = 0;
  // The registers of the register FIS a device sends after a reset.
  virtual ata::Registers signature() const = 0;
  // How the command moves data (ATAPI: from the packet).
  virtual Plan plan(const SataCommand& c) const = 0;
  // NCQ queue depth; 0 when the device has no NCQ.
  virtual int queue_depth() const { return 0; }
  // SATA generation (1 1.5 Gb/s, 2 3 Gb/s, 3 6 Gb/s).
  virtual int speed() const = 0;

  // A queued command arriving: good status to take it into the queue, else
  // the registers of its refusal.
  ata::Registers accept_queued(const SataCommand& c);
  // Runs a command. `out` holds every byte the host offered for a data-out
  // command; data for the host goes into `in` (what was read before an
  // error too).
  Result execute(const SataCommand& c, std::span<const uint8_t> out, std::vector<uint8_t>& in);
  // The bytes a command moves straight between the medium and the host's
  // memory (execute_in_place), or 0 when it takes the copying path
  // (execute) instead.
  virtual uint64_t in_place_bytes(const SataCommand&) const { return 0; }
  // Runs such a command with `data`, the host's memory, holding at least
  // in_place_bytes: the data out comes from it, the data in fills it from
  // its start (*in_bytes: how much, what was read before an error too).
  Result execute_in_place(const SataCommand& c, Pieces data, uint64_t* in_bytes);
  // A queued command failed (or a non-queued command arrived while queued
  // ones were outstanding, `non_queued`): the device has aborted them all and
  // takes nothing but the NCQ error log until it is read or it is reset.
  void queue_failed(int tag, const ata::Registers& regs, bool non_queued);
  // COMRESET: ends a hang and the NCQ error state.
  void reset();

  // Faults.
  // The next command the device receives hangs it: that command and every
  // later one go unanswered, with BSY set, until a COMRESET.
  void hang();
  // The port asks, for each command it delivers: true when the device hangs
  // (or already hangs) on it.
  bool hangs_on_receipt();
  bool hung() const;
  bool hang_armed() const;
  void fail(const FailRule& rule);
  // Clears every fault setting of the device and its medium. A device that
  // already hangs stays hung until a COMRESET.
  void clear_faults();
  // Firmware time each command takes (0: at once), on top of the time
  // the drive needs to move its blocks.
  void set_latency(int64_t firmware_ns);
  int64_t latency() const;
  // The firmware time at which a command handed to the device at `now` is
  // answered: once its blocks have moved at the drive's speed (after those
  // of the commands before it), plus the latency.
  int64_t due_ns(int64_t now, const SataCommand& c);
  // True when commands take firmware time: a latency or a drive speed.
  bool timed() const;

 protected:
  // With mu_ held.
  virtual Result run(const SataCommand& c, std::span<const uint8_t> out, std::vector<uint8_t>& in) = 0;
  virtual Result run_in_place(const SataCommand& c, Pieces, uint64_t*) {
    return {{ata::kStatusError, ata::kAbrt, c.tf.lba, c.tf.count, 0x40}, false};
  }
  virtual ata::Registers accept_queued_locked(const SataCommand&) {
    return {ata::kStatusError, ata::kAbrt, 0, 0, 0};
  }
  virtual void queue_failed_locked(int, const ata::Registers&, bool) {}
  virtual void reset_locked() {}
  virtual void clear_faults_locked() {}
  // The drive's mechanism and the blocks a command moves (false for a
  // command that moves none, and a device without a medium).
  virtual DriveMechanism* mechanism() { return nullptr; }
  virtual bool blocks_moved(const SataCommand&, uint64_t* lba, uint64_t* count, uint32_t* block_size) const {
    (void)lba, (void)count, (void)block_size;
    return false;
  }
  // The first block of a command that reads, verifies or writes the medium
  // (false for any other command, and a device without a medium).
  virtual bool medium_block(const SataCommand&, uint64_t* lba) const {
    (void)lba;
    return false;
  }

  mutable std::mutex mu_;

 private:
  // With mu_ held: fails the command by the first rule that matches it.
  bool take_rule_locked(const SataCommand& c, ata::Registers* regs);

  bool hang_armed_ = false;
  bool hung_ = false;
  std::vector<FailRule> rules_;
  int64_t latency_ns_ = 0;
};

}  // namespace zksim
