// Simulator commands that break the machine's drives: media errors, blocks
// that read back wrong, a drive that stops answering, and clearing them. A
// drive is named by its port (the firmware's drive number on an AHCI board).
#include <cstdlib>
#include <ostream>
#include <string>

#include "sas/sas_ioc.h"
#include "sata/sata_device.h"
#include "simulator.h"

namespace zkhost {

namespace {

bool parse_number(const std::string& s, uint64_t* out) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (*end) return false;
  *out = v;
  return true;
}

// The drive's port from the command's word, or -1 after printing why not.
int drive_port(Simulator& sim, const std::string& word, std::ostream& out) {
  uint64_t n;
  int port = parse_number(word, &n) && n < 32 ? static_cast<int>(n) : -1;
  if (port < 0 || (!sim.machine().medium_on_port(port) && !sim.machine().sata_device(port))) {
    out << "error: no drive on port " << word << "\n";
    return -1;
  }
  return port;
}

// The medium of the drive the command's word names, with the block `lba`
// (and `count` blocks from it) on it; null after printing why not.
zksim::Medium* drive_medium(Simulator& sim, const std::string& word, uint64_t lba, uint64_t count,
                            std::ostream& out) {
  int port = drive_port(sim, word, out);
  if (port < 0) return nullptr;
  zksim::Medium* m = sim.machine().medium_on_port(port);
  if (!m) {
    out << "error: the drive on port " << port << " has no medium\n";
    return nullptr;
  }
  if (lba >= m->blocks() || count > m->blocks() - lba) {
    out << "error: the drive on port " << port << " has " << m->blocks() << " blocks\n";
    return nullptr;
  }
  return m;
}

const SimCommand inject_cmd(
    "inject", "inject DRIVE LBA COUNT read|write|both: make COUNT blocks of the drive on port DRIVE fail",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      uint64_t lba, count;
      if (a.size() != 5 || !parse_number(a[2], &lba) || !parse_number(a[3], &count) || !count ||
          (a[4] != "read" && a[4] != "write" && a[4] != "both")) {
        out << "error: usage: inject DRIVE LBA COUNT read|write|both\n";
        return;
      }
      zksim::Medium* m = drive_medium(sim, a[1], lba, count, out);
      if (!m) return;
      using Fault = zksim::Medium::Fault;
      m->inject(lba, count, a[4] == "read" ? Fault::ReadError : a[4] == "write" ? Fault::WriteError : Fault::Both);
      out << "ok\n";
    });

const SimCommand corrupt_cmd(
    "corrupt", "corrupt DRIVE LBA: the block of the drive on port DRIVE reads back with one bit flipped, status good",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      uint64_t lba;
      if (a.size() != 3 || !parse_number(a[2], &lba)) {
        out << "error: usage: corrupt DRIVE LBA\n";
        return;
      }
      zksim::Medium* m = drive_medium(sim, a[1], lba, 1, out);
      if (!m) return;
      m->corrupt(lba);
      out << "ok\n";
    });

const SimCommand hang_cmd(
    "hang", "hang DRIVE: the drive on port DRIVE stops answering from its next command until a COMRESET",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (a.size() != 2) {
        out << "error: usage: hang DRIVE\n";
        return;
      }
      int port = drive_port(sim, a[1], out);
      if (port < 0) return;
      // A SAS board's bay: the adapter holds the device's next command.
      if (zksim::SasIoc* ioc = sim.machine().sas()) {
        if (!ioc->hang(port)) {
          out << "error: bay " << port << " is empty\n";
          return;
        }
        out << "ok\n";
        return;
      }
      zksim::SataDevice* dev = sim.machine().sata_device(port);
      if (!dev) {
        out << "error: the drive on port " << port << " has no drive model on this board\n";
        return;
      }
      dev->hang();
      out << "ok\n";
    });

const SimCommand clear_cmd("clear", "clear DRIVE: remove the faults set on the drive on port DRIVE",
                           [](Simulator& sim, const SimArgs& a, std::ostream& out) {
                             if (a.size() != 2) {
                               out << "error: usage: clear DRIVE\n";
                               return;
                             }
                             int port = drive_port(sim, a[1], out);
                             if (port < 0) return;
                             if (zksim::Medium* m = sim.machine().medium_on_port(port)) m->clear_faults();
                             if (zksim::SataDevice* dev = sim.machine().sata_device(port)) dev->clear_faults();
                             if (zksim::SasIoc* ioc = sim.machine().sas()) ioc->clear(port);
                             out << "ok\n";
                           });

}  // namespace

}  // namespace zkhost
