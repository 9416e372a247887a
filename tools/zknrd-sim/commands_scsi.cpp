// The simulator's SCSI commands: the devices the host sees, one SCSI command
// sent through the midlayer, a device's attributes, and a rescan.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "code_names.h"
#include "kernel/errno.h"
#include "kernel/scsi.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Turns console words into SCSI midlayer calls and prints the outcome as text lines. Each command
// is a SimCommand object holding a name, a help text and a handler. A handler checks its words
// first, resolves the host number to a Scsi_Host, then works through sim.kernel().scsi(). Problems
// are reported on the output stream in lines starting with "error:", not by a return value. No
// state is kept here between commands: hosts and devices are looked up anew each time.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Prints at most n bytes and stops at the end of the vector, so a count larger than the buffer
// does no harm.
std::string hex(const std::vector<uint8_t>& bytes, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n && i < bytes.size(); ++i) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

// Two digits make one byte: "12ab" gives 0x12, 0xab. Empty text and an odd number of digits are
// refused, so an "out" transfer has at least one byte.
std::optional<std::vector<uint8_t>> parse_hex(const std::string& s) {
  if (s.empty() || s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string pair = s.substr(i, 2);
    unsigned long v = strtoul(pair.c_str(), &end, 16);
    // strtoul stops at the first character that is no hex digit, so for "1g" end points at the g
    // and the whole text is refused.
    if (*end) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// H:C:T:L
bool parse_address(const std::string& s, unsigned out[4]) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    // The first three fields end at a colon and the fourth runs to the end of the text. For
    // "0:1:2:3" the fields start at 0, 2, 4 and 6; a missing colon gives npos and refuses the
    // address.
    size_t colon = i < 3 ? s.find(':', at) : s.size();
    if (colon == std::string::npos) return false;
    auto v = parse_count(s.substr(at, colon - at), UINT32_MAX);
    if (!v) return false;
    out[i] = static_cast<unsigned>(*v);
    at = colon + 1;
  }
  return true;
}

// Matches on host_no, not on the position in the list. Gives nullptr when no host has the number,
// which callers must check before using the result.
Scsi_Host* find_host(Simulator& sim, unsigned host_no) {
  for (Scsi_Host* h : sim.kernel().scsi().hosts())
    if (h->host_no == host_no) return h;
  return nullptr;
}

void list_devices(Simulator& sim, std::ostream& out) {
  // Counted over all hosts, so "no devices" appears once, also when there is no host at all.
  size_t n = 0;
  for (Scsi_Host* h : sim.kernel().scsi().hosts()) {
    for (const auto& d : sim.kernel().scsi().device_list(h)) {
      out << d.host << ":" << d.channel << ":" << d.id << ":" << d.lun << " type " << d.type << " vendor \""
          << trimmed(d.vendor) << "\" product \"" << trimmed(d.model) << "\" rev \"" << trimmed(d.rev) << "\"";
      if (d.offline) out << " offline";
      out << "\n";
      ++n;
    }
  }
  if (n == 0) out << "no devices\n";
}

const SimCommand devices_cmd("devices", "devices: the SCSI devices the host sees (host:channel:target:lun, type, ids)",
                             [](Simulator& sim, const SimArgs&, std::ostream& out) { list_devices(sim, out); });

const SimCommand scsi_cmd(
    "scsi", "scsi H:C:T:L CDBHEX [in LEN | out DATAHEX]: send one SCSI command through the midlayer",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      const char* usage = "error: usage: scsi H:C:T:L CDBHEX [in LEN | out DATAHEX]\n";
      unsigned addr[4];
      // a[2] is read only when the line has that many words; otherwise cdb stays empty and the
      // check below prints the usage.
      auto cdb = a.size() >= 3 ? parse_hex(a[2]) : std::nullopt;
      if ((a.size() != 3 && a.size() != 5) || !parse_address(a[1], addr) || !cdb || cdb->size() > 16) {
        out << usage;
        return;
      }
      dma_data_direction dir = DMA_NONE;
      std::vector<uint8_t> data_out;
      unsigned in_len = 0;
      if (a.size() == 5) {
        if (a[3] == "in") {
          // A read needs a length from 1 to 1048576 bytes; 0 is refused because a command without
          // data is written without "in".
          auto v = parse_count(a[4], 1u << 20);
          if (!v || *v == 0) {
            out << usage;
            return;
          }
          dir = DMA_FROM_DEVICE;
          in_len = static_cast<unsigned>(*v);
        } else if (a[3] == "out") {
          auto d = parse_hex(a[4]);
          if (!d) {
            out << usage;
            return;
          }
          dir = DMA_TO_DEVICE;
          data_out = *d;
        } else {
          out << usage;
          return;
        }
      }
      Scsi_Host* shost = find_host(sim, addr[0]);
      if (!shost) {
        out << "error: no host " << addr[0] << "\n";
        return;
      }
      auto r = sim.kernel().scsi().execute(shost, addr[1], addr[2], addr[3], *cdb, dir, data_out, in_len);
      if (r.timed_out) {
        out << "timed out\n";
        // A timed-out command also shows each step the error handler took with its return code, in
        // hex because those codes are bit patterns (SUCCESS is 0x2002).
        for (const auto& [step, rc] : r.eh) {
          char b[16];
          snprintf(b, sizeof b, "%#x", static_cast<unsigned>(rc));
          out << "eh " << step << " " << b << "\n";
        }
      }
      if (r.offline) out << "offline\n";
      // With none of the three outcomes set the command never got past queuecommand, so there is
      // no status or sense to show and the handler stops here.
      if (!r.completed && !r.timed_out && !r.offline) {
        out << "error: not sent (queuecommand " << r.queue_rc << ")\n";
        return;
      }
      char b[32];
      // The low byte of the result is the device's SCSI status (0x02 is CHECK CONDITION); the host
      // byte sits in bits 16-23 and is printed only when it is not 0.
      snprintf(b, sizeof b, "status 0x%02x\n", static_cast<unsigned>(r.result & 0xFF));
      out << b;
      if (host_byte(r.result)) {
        snprintf(b, sizeof b, "host 0x%02x\n", static_cast<unsigned>(host_byte(r.result)));
        out << b;
      }
      if (!r.sense.empty()) {
        // Starts from the whole buffer and only ever shrinks. The 0x7E mask ignores bits 7 and 0,
        // so 0x70, 0x71, 0xF0 and 0xF1 all count as fixed format; an additional length of 10 in a
        // 96-byte buffer prints 18 bytes.
        size_t n = r.sense.size();
        // Fixed-format sense: 8 bytes and the additional length.
        if ((r.sense[0] & 0x7E) == 0x70 && 8u + r.sense[7] < n) n = 8u + r.sense[7];
        out << "sense " << hex(r.sense, n) << sense_meaning(r.sense.data(), n) << "\n";
      }
      if (dir == DMA_FROM_DEVICE && r.completed && host_byte(r.result) == 0) {
        size_t n = r.data.size();
        // Leaves out the bytes the device did not deliver: 512 asked with a residual of 476 prints
        // 36. The comparison with n keeps the unsigned subtraction from wrapping.
        if (r.resid > 0 && static_cast<size_t>(r.resid) <= n) n -= static_cast<size_t>(r.resid);
        out << "data " << hex(r.data, n) << "\n";
      }
      // A command the device never answered (the host byte says why, or
      // the error handler gave up on it) failed: said in words.
      if (host_byte(r.result) || r.offline)
        out << "error: the command failed: "
            << (host_byte(r.result) ? host_byte_meaning(host_byte(r.result)) : std::string("not answered"))
            << (r.offline ? "; the device is offline" : "") << "\n";
    });

const SimCommand attr_cmd(
    "attr",
    "attr H:C:T:L NAME [VALUE]: show a SCSI device's attribute, or write VALUE to it: the midlayer's timeout "
    "(seconds a command may take before the error handler acts, 30 until set) and state (running, or offline "
    "after a recovery that failed; write running to use the device again), or the driver's own",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      unsigned addr[4];
      if ((a.size() != 3 && a.size() != 4) || !parse_address(a[1], addr)) {
        out << "error: usage: attr H:C:T:L NAME [VALUE]\n";
        return;
      }
      Scsi_Host* shost = find_host(sim, addr[0]);
      // The lookup takes a reference on the device, which scsi_device_put at the end gives back. A
      // return added between the two must release it as well.
      scsi_device* sdev = shost ? scsi_device_lookup(shost, addr[1], addr[2], addr[3]) : nullptr;
      if (!sdev) {
        out << "error: no device " << a[1] << "\n";
        return;
      }
      zkplat::ScsiMidlayer& scsi = sim.kernel().scsi();
      if (a.size() == 4) {
        long rc = scsi.store_device_attribute(sdev, a[2], a[3]);
        // The midlayer refuses a value its attribute does not take, and any
        // value of an attribute that cannot be written or does not exist.
        if (rc == -EINVAL) {
          out << "error: " << a[2] << " takes no value " << a[3]
              << (a[2] == "timeout" ? " (seconds, 1-86400)" : a[2] == "state" ? " (running or offline)" : "") << "\n";
        } else if (rc < 0 && scsi.device_attribute(sdev, a[2])) {
          // Reached only for an attribute that exists; an unknown name is left to the "no
          // attribute" message below, so that it is reported once.
          out << "error: " << a[2] << " cannot be written\n";
        }
      }
      // Runs after a write too, refused or not, so the output ends with the value in effect. A
      // newline is added only when the value does not bring its own.
      if (auto v = scsi.device_attribute(sdev, a[2]))
        out << a[2] << " " << *v << (v->empty() || v->back() != '\n' ? "\n" : "");
      else
        out << "error: no attribute " << a[2] << "\n";
      scsi_device_put(sdev);
    });

const SimCommand scan_cmd("scan", "scan: rescan every SCSI host and list what each holds",
                          [](Simulator& sim, const SimArgs&, std::ostream& out) {
                            // A copy of the host list, so the loop does not depend on the
                            // midlayer's own list while the hosts are scanned.
                            auto hosts = sim.kernel().scsi().hosts();
                            if (hosts.empty()) {
                              out << "no hosts\n";
                              return;
                            }
                            for (Scsi_Host* h : hosts) {
                              // The scan comes before the count, so the number printed includes
                              // what it found.
                              scsi_scan_host(h);
                              out << "host " << h->host_no << ": " << sim.kernel().scsi().device_list(h).size()
                                  << " devices\n";
                            }
                          });

}  // namespace

}  // namespace zkhost
