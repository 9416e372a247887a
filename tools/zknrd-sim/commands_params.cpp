// The controller's parameters and descriptions as a storage tool reads and
// sets them: SENSE_CTLR_PARAMS / SET_CTLR_PARAMS (`params`, `params set`),
// SENSE_BUS_PARAMS (`bus`) and SENSE_SUBSYS (`subsystem`), sent through the
// big pass-through ioctl of the control device.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "code_names.h"
#include "management_client.h"
#include "simulator.h"
#include "zk_nrd/zknrd.h"

namespace zkhost {

namespace {

// Lets the user read and change controller parameters and read the box and subsystem descriptions,
// each as a fixed-size buffer picked apart at fixed offsets. Every command goes through send,
// which prints the firmware's lines and any failure, so a caller just stops when it returns false.
// Setting is read, change, write: the buffer is sensed, set_field patches the named fields in a
// copy, and the whole copy goes back, so bytes nobody named return as the controller gave them.
// kFields drives both the printing and the setting.
constexpr uint8_t kSetCtlrParams = 0x63, kSenseCtlrParams = 0x64, kSenseBusParams = 0x65, kSenseSubsys = 0x66;
constexpr size_t kParamsSize = 204, kBusSize = 1202, kSubsysSize = 1260;

// The fields of the 204-byte parameter buffer (little-endian numbers; the
// longer fields are bytes, shown and taken in hex).
struct Field {
  const char* name;
  size_t offset, width;
};
// Each entry must end within the 204 bytes; the last one, at 200 with width 4, ends exactly there.
// A width over 4 makes the field hex bytes, a smaller one a number. The gaps between entries are
// neither shown nor settable, but travel back unchanged on a set.
constexpr Field kFields[] = {
    {"controller_byte", 0, 1},
    {"validate_command_lists", 1, 1},
    {"misc_cfg_flags", 5, 1},
    {"max_drive_queue_depth", 6, 2},
    {"command_limit", 8, 2},
    {"disable_elevator", 10, 1},
    {"force_scan_complete", 11, 1},
    {"rebuild_priority", 14, 1},
    {"expand_priority", 15, 1},
    {"host_prefetch_disable", 17, 1},
    {"controller_text", 18, 64},
    {"controller_parameter", 114, 1},
    {"set_only_byte", 115, 1},
    {"controller_word", 116, 4},
    {"post_prompt_timeout", 120, 1},
    {"auto_drive_slamming", 121, 1},
    {"device_path_selection_method", 122, 1},
    {"nvram_flags", 123, 1},
    {"cache_nvram_flags", 124, 1},
    {"drive_cfg_flags", 125, 1},
    {"coalesce_max", 131, 1},
    {"coalesce_delay", 132, 1},
    {"controller_parameters", 140, 16},
    {"primary_boot_unit_id", 156, 16},
    {"secondary_boot_unit_id", 172, 16},
    {"length", 188, 1},
    {"more_cfg_flags", 196, 4},
    {"more_nvram_flags", 200, 4},
};

// High digit first and no separators, the same form set_field takes, so a printed value can be
// given back to `params set`.
std::string hex(const uint8_t* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// Walks from the last byte down to the first, so bytes 34 12 with width 2 give 0x1234. The caller
// makes sure that at + width lies within the buffer.
uint64_t number_at(const std::vector<uint8_t>& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}

// The status is the index into the list, so the order of the names matters: 2 is data_underrun, 11
// is timeout. Anything from 14 up is "unknown".
const char* status_name(unsigned s) {
  static const char* const names[] = {"success",        "target_status",  "data_underrun", "data_overrun",
                                      "invalid",        "protocol_error", "hardware_error", "connection_lost",
                                      "aborted",        "abort_failed",   "unsolicited_abort", "timeout",
                                      "unabortable",    "task_present"};
  return s < sizeof names / sizeof names[0] ? names[s] : "unknown";
}

// Sends a command; prints the firmware's lines, and the status when it failed.
bool send(Simulator& sim, const BmicCommand& c, BmicResult* r, std::ostream& out) {
  // The command runs inside the lambda, so the lines caught are those of this command, and they
  // are printed even when it then fails.
  auto lines = firmware_lines_during(sim, [&] { *r = bmic_command(sim, c); });
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  // A nonzero rc is the driver's own refusal and is reported first; command_status is looked at
  // when the driver raised no objection.
  if (r->rc) {
    out << "error: " << driver_refusal(r->rc) << "\n";
    return false;
  }
  if (!r->ok()) {
    out << "refused: command_status " << r->command_status << " " << status_name(r->command_status) << "\n";
    return false;
  }
  return true;
}

// The rows of a reply that hold anything, 16 bytes a row.
void dump_nonzero(std::ostream& out, const std::vector<uint8_t>& b) {
  for (size_t at = 0; at < b.size(); at += 16) {
    // The last row may be short: a 1202-byte buffer ends with a row at 1200 that holds 2 bytes.
    size_t n = std::min<size_t>(16, b.size() - at);
    bool any = false;
    for (size_t i = 0; i < n; ++i) any = any || b[at + i];
    if (!any) continue;
    char head[32];
    // The row's offset is decimal, like the offsets in this code, so a byte in the dump can be
    // matched to them directly.
    snprintf(head, sizeof head, "%04zu:", at);
    out << head;
    for (size_t i = 0; i < n; ++i) {
      char byte[4];
      snprintf(byte, sizeof byte, " %02x", b[at + i]);
      out << byte;
    }
    out << "\n";
  }
}

// Always gives n characters: a byte outside printable ASCII becomes a dot, so zero padding shows
// as dots and the columns keep their width.
std::string chars(const std::vector<uint8_t>& b, size_t at, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += b[at + i] >= 0x20 && b[at + i] < 0x7F ? char(b[at + i]) : '.';
  return s;
}

void print_params(const std::vector<uint8_t>& b, std::ostream& out) {
  for (const Field& f : kFields) {
    out << f.name << " ";
    if (f.width > 4)
      out << hex(b.data() + f.offset, f.width);
    else
      out << number_at(b, f.offset, f.width);
    out << "\n";
  }
}

// Changes the buffer only for a name in kFields and otherwise fills *error. A bad hex digit may be
// found after earlier bytes of the field were stored, so after false the buffer must be dropped,
// as params does.
bool set_field(std::vector<uint8_t>& b, const std::string& name, const std::string& value, std::string* error) {
  for (const Field& f : kFields) {
    if (name != f.name) continue;
    if (f.width > 4) {
      // The length must match exactly, with no padding of short values: a 16-byte field takes 32
      // digits.
      if (value.size() != 2 * f.width) {
        *error = name + " takes " + std::to_string(f.width) + " bytes in hex";
        return false;
      }
      for (size_t i = 0; i < f.width; ++i) {
        auto v = parse_count(value.substr(2 * i, 2), 255, 16);
        if (!v) {
          *error = name + " takes bytes in hex";
          return false;
        }
        b[f.offset + i] = uint8_t(*v);
      }
      return true;
    }
    // The largest value the width can hold, 255 for one byte and 65535 for two, so that the byte
    // loop below never cuts off high bits.
    uint64_t max = f.width == 4 ? 0xFFFFFFFFull : (1ull << (8 * f.width)) - 1;
    auto v = parse_count(value, max, 0);
    if (!v) {
      *error = name + " takes a number from 0 to " + std::to_string(max);
      return false;
    }
    // Lowest byte first, the reverse of number_at: 300 in a two-byte field is stored as 2C 01.
    for (size_t i = 0; i < f.width; ++i) b[f.offset + i] = uint8_t(*v >> (8 * i));
    return true;
  }
  *error = "no parameter '" + name + "' (params lists them)";
  return false;
}

void params(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (!disk_h_ptr) {
    out << "error: no controller\n";
    return;
  }
  bool set = a.size() > 1 && a[1] == "set";
  // The words `params` and `set` plus whole pairs make an even count. `params set` alone passes
  // too, and sends the sensed buffer back unchanged.
  if ((!set && a.size() != 1) || (set && a.size() % 2 != 0)) {
    out << "error: usage: params | params set [NAME VALUE ...]\n";
    return;
  }
  BmicResult r;
  if (!send(sim, {kSenseCtlrParams, 0, 0, 0, {}, kParamsSize}, &r, out)) return;
  // A copy, because r is used again for the reply to the set command.
  std::vector<uint8_t> b = r.data;
  if (!set) {
    print_params(b, out);
    return;
  }
  std::string error;
  // All pairs are applied before anything is sent, so one bad name or value leaves the controller
  // untouched. When a name comes twice, the later value wins.
  for (size_t i = 2; i + 1 < a.size(); i += 2)
    if (!set_field(b, a[i], a[i + 1], &error)) {
      out << "error: " << error << "\n";
      return;
    }
  if (send(sim, {kSetCtlrParams, 0, 0, 0, b, 0}, &r, out)) out << "ok\n";
}

void bus(Simulator& sim, const SimArgs& a, std::ostream& out) {
  // A missing word and a number out of range both end up as nullopt, so one usage line answers
  // both.
  auto box = a.size() == 2 ? parse_count(a[1], 255, 0) : std::nullopt;
  if (!box) {
    out << "error: usage: bus BOX (0-255; the controller knows boxes 0-15)\n";
    return;
  }
  if (!disk_h_ptr) {
    out << "error: no controller\n";
    return;
  }
  BmicResult r;
  if (!send(sim, {kSenseBusParams, 0, uint32_t(*box), 0, {}, kBusSize}, &r, out)) return;
  const auto& b = r.data;
  out << "length " << number_at(b, 412, 2) << "\n";
  out << "connector " << chars(b, 214, 2) << "\n";
  out << "box_on_port " << unsigned(b[105]) << "\n";
  char w[16];
  snprintf(w, sizeof w, "0x%04x", unsigned(number_at(b, 128, 2)));
  out << "box_status " << w << "\n";
  out << "management_kind " << unsigned(b[325]) << "\n";
  out << "bay_count " << unsigned(b[266]) << "\n";
  out << "drive_map " << hex(b.data() + 216, 4) << "\n";
  dump_nonzero(out, b);
}

void subsystem(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() != 1) {
    out << "error: usage: subsystem\n";
    return;
  }
  if (!disk_h_ptr) {
    out << "error: no controller\n";
    return;
  }
  BmicResult r;
  if (!send(sim, {kSenseSubsys, 0, 0, 0, {}, kSubsysSize}, &r, out)) return;
  const auto& b = r.data;
  out << "record_length " << number_at(b, 704, 4) << "\n";
  out << "server_serial " << chars(b, 4, 16) << "\n";
  out << "sas_address " << hex(b.data() + 36, 8) << "\n";
  out << "board_serial " << chars(b, 44, 16) << "\n";
  out << "cache_serial " << chars(b, 76, 16) << "\n";
  // Side 0 is the internal connectors and side 1 the external ones, with their counts in bytes 492
  // and 493.
  for (int side = 0; side < 2; ++side) {
    unsigned count = b[492 + side];
    out << (side ? "external_connectors " : "internal_connectors ") << count << "\n";
    // The count is printed as reported, but at most 8 records are read, since that is the room
    // there is: 8 internal records of 12 bytes from 496 reach 592, where the external ones begin,
    // and 8 addresses 32 bytes apart from 708 reach 964.
    for (unsigned i = 0; i < count && i < 8; ++i) {
      // The third external connector (i = 2) has its record at 592 + 24 = 616 and its address at
      // 964 + 64 = 1028. In a record the phy bytes come first and the two-character name follows
      // at 8.
      size_t rec = (side ? 592 : 496) + 12 * i, addr = (side ? 964 : 708) + 32 * i;
      out << "  " << chars(b, rec + 8, 2) << " phys " << hex(b.data() + rec, 8) << " sas_address "
          << hex(b.data() + addr, 8) << "\n";
    }
  }
  out << "adapter_revision " << chars(b, 1224, 32) << "\n";
}

const SimCommand params_cmd("params",
                            "params | params set [NAME VALUE ...]: the controller's parameters, one \"name value\" "
                            "line each; set senses them, changes the named ones and sends them back",
                            params);
const SimCommand bus_cmd("bus", "bus BOX: the description of one box (enclosure) the controller gives", bus);
const SimCommand subsystem_cmd("subsystem",
                               "subsystem: the controller subsystem (serial numbers, SAS address, connectors)",
                               subsystem);

}  // namespace

}  // namespace zkhost
