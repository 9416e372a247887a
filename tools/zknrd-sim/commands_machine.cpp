// Simulator commands that break the machine's drives: media errors, blocks
// that read back wrong, a drive that stops answering, and clearing them. A
// drive is named by its number, as `drives` lists it (drive_names.h).
#include <cstdlib>
#include <ostream>
#include <string>

#include "drive_names.h"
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

// The drive's port or bay from the command's word (a drive number), or -1
// after printing why not.
int drive_port(Simulator& sim, const std::string& word, std::ostream& out) {
  auto place = present_drive_place(sim, word, out);
  return place ? *place : -1;
}

// The medium of the drive in a port or bay now.
zksim::Medium* medium_at(Simulator& sim, int place) {
  if (zksim::SasIoc* ioc = sim.machine().sas()) {
    auto t = ioc->target(place);
    return t ? t->medium() : nullptr;
  }
  return sim.machine().medium_on_port(place);
}

// The medium of the drive the command's word names, with the block `lba`
// (and `count` blocks from it) on it; null after printing why not.
zksim::Medium* drive_medium(Simulator& sim, const std::string& word, uint64_t lba, uint64_t count,
                            std::ostream& out) {
  int port = drive_port(sim, word, out);
  if (port < 0) return nullptr;
  zksim::Medium* m = medium_at(sim, port);
  if (!m) {
    out << "error: the drive on " << place_name(sim.machine(), port) << " has no medium\n";
    return nullptr;
  }
  if (lba >= m->blocks() || count > m->blocks() - lba) {
    out << "error: the drive on " << place_name(sim.machine(), port) << " has " << m->blocks() << " blocks\n";
    return nullptr;
  }
  return m;
}

const SimCommand inject_cmd(
    "inject", "inject DRIVE LBA COUNT read|write|both: make COUNT blocks of the drive fail (DRIVE: its number as drives "
    "lists it)",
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
    "corrupt", "corrupt DRIVE LBA: the block of the drive reads back with one bit flipped, status good",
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
    "hang", "hang DRIVE: the drive stops answering from its next command until a COMRESET (SAS: an abort or reset)",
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
          out << "error: drive " << a[1] << " is not in place\n";
          return;
        }
        out << "ok\n";
        return;
      }
      zksim::SataDevice* dev = sim.machine().sata_device(port);
      if (!dev) {
        out << "error: drive " << a[1] << " has no drive model on this board\n";
        return;
      }
      dev->hang();
      out << "ok\n";
    });

const SimCommand clear_cmd("clear", "clear DRIVE: remove the faults set on the drive",
                           [](Simulator& sim, const SimArgs& a, std::ostream& out) {
                             if (a.size() != 2) {
                               out << "error: usage: clear DRIVE\n";
                               return;
                             }
                             int port = drive_port(sim, a[1], out);
                             if (port < 0) return;
                             if (zksim::Medium* m = medium_at(sim, port)) m->clear_faults();
                             if (zksim::SasIoc* ioc = sim.machine().sas())
                               ioc->clear(port);
                             else if (zksim::SataDevice* dev = sim.machine().sata_device(port))
                               dev->clear_faults();
                             out << "ok\n";
                           });

}  // namespace

}  // namespace zkhost
