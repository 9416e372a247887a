// The controller commands (BMIC) as a storage management tool sends them:
// a BMIC read or write CDB to the controller's LUN through the big
// pass-through ioctl of the control device (or any CDB to any LUN the same
// way), and the firmware's console lines read back from the kernel log.
// Used by the volume commands of zknrd-sim and by system tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct Scsi_Host;

namespace zkhost {

class Simulator;

struct BmicResult {
  long rc = 0;                  // the ioctl's result
  unsigned command_status = 0;  // CISS command status
  uint8_t scsi_status = 0;
  std::vector<uint8_t> sense;
  std::vector<uint8_t> data;    // what a command to the host returned
  // Done: success, or a reply shorter than the buffer (data underrun).
  bool ok() const { return rc == 0 && (command_status == 0 || command_status == 2); }
};

struct BmicCommand {
  uint8_t command = 0;
  uint8_t unit = 0;
  uint32_t block = 0;           // CDB bytes 2-5 (byte 2 holds a drive number's low byte)
  uint8_t drive_high = 0;       // CDB byte 9
  std::vector<uint8_t> out;     // data to the controller
  size_t in = 0;                // bytes to read back
};

// Any command through the same ioctl, to the device at an 8-byte LUN
// address (all zero: the controller; a volume: its unit in byte 0 and 0x40
// in byte 3), as a tool reaches a volume the host's scan did not take.
struct PassthruCommand {
  std::array<uint8_t, 8> lun{};
  std::vector<uint8_t> cdb;     // 1 to 16 bytes
  std::vector<uint8_t> out;     // data to the device
  size_t in = 0;                // bytes to read back
  uint16_t timeout = 0;         // seconds; 0: none
  bool both = false;            // with `in` and `out`: one buffer sent and read back
};
// Waits at most 600 s of firmware time for the answer; a command not
// answered by then returns rc -ETIMEDOUT (and the command that sent it
// says "error: the controller does not answer").
BmicResult passthru_command(Simulator& sim, const PassthruCommand& c);
// Pass-throughs given up on so far.
uint64_t passthroughs_given_up();
// The control device's pass-through ioctl `cmd` (any of the four forms)
// with `record` and the data buffer it names (both from zkplat::UserSpace),
// waited for as passthru_command waits. Given up on: -ETIMEDOUT, and both
// buffers are the call's from then on, freed when it returns.
long passthru_ioctl(Simulator& sim, unsigned cmd, void* record, void* data, bool compat);

// Sends one command (CDB 0x27 when it carries data to the controller, else
// 0x26) and returns its outcome.
BmicResult bmic_command(Simulator& sim, const BmicCommand& c);

// Runs f with the firmware's console lines copied to the kernel log, as a
// host reads the console, and returns every line written to the kernel log
// meanwhile (the last one maybe not ended yet), however many (the
// firmware's own console buffer and the kernel log keep only part of a long
// reply).
std::vector<std::string> console_lines_during(Simulator& sim, const std::function<void()>& f);
// The same with the lines' time prefixes taken off and empty lines dropped.
std::vector<std::string> firmware_lines_during(Simulator& sim, const std::function<void()>& f);
// The firmware's lines, seen by firmware_lines_during since the last call,
// that say a change was made and its save waits for the drives.
std::vector<std::string> take_saved_later_lines();

// A device as the host's SCSI midlayer addresses it.
struct Target {
  Scsi_Host* host = nullptr;
  unsigned channel = 0, id = 0, lun = 0;
};

// H:C:T:L. False for another form; a host that is not there is reported
// and leaves t->host null.
bool parse_target(Simulator& sim, const std::string& s, Target* t, std::ostream& out);

// A host's READ or WRITE: of 10 bytes, or 16 where the range needs it.
std::vector<uint8_t> rw_cdb(bool write, uint64_t lba, uint32_t blocks);

}  // namespace zkhost
